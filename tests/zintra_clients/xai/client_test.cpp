// The xAI client's gRPC foundation against the loopback fake: options, the channel (plain and
// TLS), per-call metadata and deadline, errors, cancellation of calls in flight, models and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/xai/chat.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_clients/xai/errors.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

#if ZINTRA_HAVE_XAI
#include <grpc/support/log.h>
#include <unistd.h>

#include <mutex>

#include "support/test_ca.hpp"
#include "support/xai_fake.hpp"
#include "zintra_clients/transport/errors.hpp"
#endif

namespace zintra_clients::xai {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::ScopedEnv;

constexpr const char* kXaiKey = "xai-canary-key-0123456789";

TEST(XaiClientOptions, KeywordsAndKey) {
  ScopedEnv no_key("XAI_API_KEY", nullptr);
  try {
    AsyncClient client(ClientOptions{});
    FAIL() << "built without a key";
  } catch (const zintra_core::ImportError& e) {
    EXPECT_FALSE(ZINTRA_HAVE_XAI) << e.what();
    EXPECT_NE(std::string(e.what()).find("-DZINTRA_WITH_XAI=ON"), std::string::npos) << e.what();
  } catch (const zintra_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Trying to read the xAI API key from the XAI_API_KEY environment variable but it doesn't exist.");
  }
  try {
    AsyncClient::from_kwargs(Kwargs{{"api_key", kXaiKey}, {"base_url", "x"}});
    FAIL() << "took an unknown keyword";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "AsyncClient.__init__() got an unexpected keyword argument 'base_url'");
  }
}

#if ZINTRA_HAVE_XAI

using zintra_test_support::XaiCall;
using zintra_test_support::XaiFake;
using zintra_test_support::XaiReply;

constexpr const char* kLanguageModel = "/xai_api.Models/GetLanguageModel";
constexpr const char* kFileContent = "/xai_api.Files/RetrieveFileContent";

ClientOptions plain_options(const XaiFake& fake) {
  ClientOptions o;
  o.api_key = SecretStr(kXaiKey);
  o.api_host = fake.target();
  o.use_insecure_channel = true;
  return o;
}

// Waits (at most 5 s) until the fake has seen `n` calls end.
bool fake_saw_end(const XaiFake& fake, int n) {
  for (int i = 0; i < 500 && fake.completed() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fake.completed() >= n && fake.in_flight() == 0;
}

ExternalError rpc_failure(AsyncClient& client) {
  try {
    syncify(client.models().get_language_model("grok-4"));
  } catch (const ExternalError& e) {
    return e;
  }
  throw std::runtime_error("the call did not fail");
}

TEST(XaiClient, KwargsTargetAndEnvironmentKey) {
  ScopedEnv key("XAI_API_KEY", "xai-from-environment-key");
  auto client = AsyncClient::from_kwargs(Kwargs{
      {"api_host", "api.example"},
      {"metadata", zintra_core::Json::array({zintra_core::Json::array({"x-team", "blue"})})},
      {"channel_options", zintra_core::Json::array({zintra_core::Json::array({"grpc.max_receive_message_length", 1024})})},
      {"timeout", 5},
      {"management_api_key", "m"}});
  EXPECT_EQ(client->target(), "api.example:443");
  EXPECT_EQ(client->options().api_key->get_secret_value(), "xai-from-environment-key");
  EXPECT_EQ(client->options().metadata.at(0), (std::pair<std::string, std::string>{"x-team", "blue"}));
  EXPECT_EQ(client->options().channel_options.at(0).second, 1024);
  EXPECT_EQ(*client->options().timeout, 5.0);
  ClientOptions o;
  o.api_key = SecretStr(kXaiKey);
  for (auto [host, target] : {std::pair{"h:8443", "h:8443"}, {"[::1]", "[::1]:443"}, {"[::1]:50", "[::1]:50"}}) {
    o.api_host = host;
    EXPECT_EQ(AsyncClient(o).target(), target);
  }
}

TEST(XaiClient, ModelsSendKeyAndMetadata) {
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4", "max_prompt_length": 131072,
      "prompt_text_token_price": "20000", "input_modalities": ["TEXT", "IMAGE"],
      "created": "2025-07-09T00:00:00Z"})")});
  fake.script("/xai_api.Models/GetImageGenerationModel",
              {XaiReply::message(R"({"name": "grok-2-image", "image_price": "700", "max_prompt_length": 1024})")});
  auto options = plain_options(fake);
  options.metadata = {{"x-team", "blue"}};
  AsyncClient client(options);
  auto model = syncify(client.models().get_language_model("grok-4"));
  EXPECT_EQ(model["name"], "grok-4");
  EXPECT_EQ(model["max_prompt_length"], 131072);
  EXPECT_EQ(model["prompt_text_token_price"], 20000);
  EXPECT_EQ(model["input_modalities"], zintra_core::Json::array({"TEXT", "IMAGE"}));
  EXPECT_EQ(model["created"], "2025-07-09T00:00:00Z");
  EXPECT_EQ(model["system_fingerprint"], "");
  auto image = syncify(client.models().get_image_generation_model("grok-2-image"));
  EXPECT_EQ(image["image_price"], 700);
  EXPECT_EQ(image["max_prompt_length"], 1024);

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request(), (zintra_core::Json{{"name", "grok-4"}}));
  EXPECT_EQ(calls[1].method, "/xai_api.Models/GetImageGenerationModel");
  for (const auto& call : calls) {
    auto auth = call.metadata.equal_range("authorization");
    ASSERT_NE(auth.first, auth.second);
    EXPECT_EQ(auth.first->second, std::string("Bearer ") + kXaiKey);
    EXPECT_EQ(call.metadata.find("x-team")->second, "blue");
    EXPECT_NE(call.metadata.find("user-agent")->second.find("zintra-ridizirad/"), std::string::npos);
  }
}

TEST(XaiClient, StatusCodesBecomeAioRpcErrors) {
  const std::pair<int, const char*> table[] = {
      {3, "INVALID_ARGUMENT"}, {5, "NOT_FOUND"},     {6, "ALREADY_EXISTS"},   {7, "PERMISSION_DENIED"},
      {8, "RESOURCE_EXHAUSTED"}, {9, "FAILED_PRECONDITION"}, {10, "ABORTED"}, {11, "OUT_OF_RANGE"},
      {12, "UNIMPLEMENTED"},   {13, "INTERNAL"},      {15, "DATA_LOSS"},       {16, "UNAUTHENTICATED"},
      {2, "UNKNOWN"},
  };
  XaiFake fake;
  AsyncClient client(plain_options(fake));
  for (auto [code, name] : table) {
    fake.script(kLanguageModel, {XaiReply::status(code, std::string("went ") + name)});
    auto error = rpc_failure(client);
    EXPECT_EQ(error.qualified_name(), errors::xai::kAioRpcError);
    EXPECT_TRUE(error.is_instance("grpc.RpcError"));
    EXPECT_EQ(error.call_method("code"), std::string("StatusCode.") + name);
    EXPECT_EQ(error.call_method("details"), std::string("went ") + name);
    EXPECT_EQ(std::string(error.what()).rfind(std::string("<AioRpcError of RPC that terminated with:\n\tstatus = StatusCode.") +
                                                  name + "\n\tdetails = \"went " + name + "\"\n\tdebug_error_string = \"",
                                              0),
              0u)
        << error.what();
  }
  // UNAVAILABLE is retried by the channel (5 attempts in all), the last status raised.
  fake.script(kLanguageModel, {XaiReply::status(14, "try later")});
  auto before = fake.calls().size();
  EXPECT_EQ(rpc_failure(client).call_method("code"), "StatusCode.UNAVAILABLE");
  EXPECT_EQ(fake.calls().size() - before, 5u);
  // ... and a retry that succeeds is invisible to the caller.
  fake.fail_every_other(kLanguageModel, XaiReply::status(14, "blip"),
                        [](const XaiCall&) { return XaiReply::message(R"({"name": "grok-4"})"); });
  EXPECT_EQ(syncify(client.models().get_language_model("grok-4"))["name"], "grok-4");
}

TEST(XaiClient, KeyBlankedFromErrorTexts) {
  XaiFake fake;
  fake.handle(kLanguageModel, [](const XaiCall& call) {
    return XaiReply::status(16, "bad credentials: " + call.metadata.find("authorization")->second);
  });
  AsyncClient client(plain_options(fake));
  auto error = rpc_failure(client);
  for (const std::string& text : {std::string(error.what()), error.call_method("details").get<std::string>(),
                                  error.call_method("debug_error_string").get<std::string>()}) {
    EXPECT_EQ(text.find(kXaiKey), std::string::npos) << text;
  }
  EXPECT_EQ(error.call_method("details"), "bad credentials: Bearer **********");
}

// Everything gRPC logs, at every level, while a test runs.
class GrpcLogCapture {
 public:
  GrpcLogCapture() {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    gpr_set_log_function(&GrpcLogCapture::record);
  }
  ~GrpcLogCapture() {
    gpr_set_log_function(nullptr);  // gRPC's own again
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  }
  static std::string text() {
    std::lock_guard lock(mutex());
    return log();
  }

 private:
  static void record(gpr_log_func_args* args) {
    std::lock_guard lock(mutex());
    log().append(args->message ? args->message : "").append("\n");
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& log() {
    static std::string text;
    return text;
  }
};

// A key or metadata gRPC would refuse never reaches it: grpc++ aborts the process on the refused
// batch, after gRPC core has logged the offending value (the key) in full. Each is refused when
// the client is made, with the transport's LocalProtocolError, which quotes no value.
TEST(XaiClient, UnsendableKeyAndMetadataAreRefusedBeforeGrpc) {
  GrpcLogCapture grpc_log;
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  const std::string key = kXaiKey;
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* label;
    std::string api_key;
    Metadata metadata;
    const char* says;
  };
  const Row refused[] = {
      {"key with a trailing line break", key + "\n", {}, "Illegal API key"},
      {"key with CR LF inside", "xai-\r\n" + key, {}, "Illegal API key"},
      {"key with a NUL", key + std::string(1, '\0') + "x", {}, "Illegal API key"},
      {"key with a non-ASCII byte", key + "\xc3\xa9", {}, "Illegal API key"},
      {"key with a DEL", key + "\x7f", {}, "Illegal API key"},
      {"upper-case name", key, {{"x-ok", "1"}, {"X-Team", key}}, "Illegal metadata name (metadata entry 2)"},
      {"name with a space", key, {{"x team", "blue"}}, "Illegal metadata name (metadata entry 1)"},
      {"empty name", key, {{"", "blue"}}, "Illegal metadata name (metadata entry 1)"},
      {"pseudo-header", key, {{":path", "/xai_api.Models/GetLanguageModel"}}, "Illegal metadata name (metadata entry 1)"},
      {"name with a line break", key, {{"x-a\r\nx-b", "1"}}, "Illegal metadata name (metadata entry 1)"},
      {"value with CR LF", key, {{"x-team", "blue\r\nx-injected: " + key}}, "Illegal metadata value in entry x-team"},
      {"value with a NUL", key, {{"x-team", std::string("bl\0ue", 5)}}, "Illegal metadata value in entry x-team"},
      {"value with a line break", key, {{"x-key", key + "\n"}}, "Illegal metadata value in entry x-key"},
      {"value with a non-ASCII byte", key, {{"x-team", "bl\xc3\xa4u"}}, "Illegal metadata value in entry x-team"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.label);
    auto options = plain_options(fake);
    options.api_key = SecretStr(row.api_key);
    options.metadata = row.metadata;
    try {
      AsyncClient client(options);
      FAIL() << "made a client that gRPC would abort on";
    } catch (const transport::LocalProtocolError& e) {
      EXPECT_EQ(e.qualified_name(), transport::error_names::kLocalProtocolError);
      EXPECT_EQ(std::string(e.what()).rfind(row.says, 0), 0u) << e.what();
      EXPECT_EQ((std::string(e.what()) + e.attributes().dump()).find(key), std::string::npos) << e.what();
    }
  }
  // The SDK's keyword form is checked alike.
  EXPECT_THROW(AsyncClient::from_kwargs(Kwargs{{"api_key", key},
                                               {"api_host", fake.target()},
                                               {"metadata", zintra_core::Json{{"X-Team", "blue"}}}}),
               transport::LocalProtocolError);
  EXPECT_TRUE(fake.calls().empty());

  // What gRPC takes goes out: binary metadata ("-bin") holds any bytes.
  auto options = plain_options(fake);
  const std::string binary("\0\xff\r\n", 4);
  options.metadata = {{"x-team", "blue green"}, {"x-trace-bin", binary}, {"x_a.b-1", "~"}};
  AsyncClient client(options);
  EXPECT_EQ(syncify(client.models().get_language_model("grok-4"))["name"], "grok-4");
  auto call = fake.calls().at(0);
  EXPECT_EQ(call.metadata.find("x-team")->second, "blue green");
  EXPECT_EQ(call.metadata.find("x-trace-bin")->second, binary);
  EXPECT_EQ(call.metadata.find("x_a.b-1")->second, "~");
  // A server that repeats the key in its status: blanked in the error, and never in gRPC's log.
  fake.handle(kLanguageModel, [](const XaiCall& c) {
    return XaiReply::status(16, "bad key " + c.metadata.find("authorization")->second);
  });
  EXPECT_EQ(rpc_failure(client).call_method("code"), "StatusCode.UNAUTHENTICATED");
  EXPECT_EQ(GrpcLogCapture::text().find(key), std::string::npos) << GrpcLogCapture::text();
}

// A reply gRPC cannot parse, or none at all, is the call's failure (StatusCode.INTERNAL, as grpcio
// raises it), never an empty successful reply.
TEST(XaiClient, UndecodableRepliesAreFailures) {
  struct Row {
    const char* label;
    XaiReply reply;
    const char* details;
  };
  const Row rows[] = {
      {"random bytes", XaiReply{}.bytes_at(0, "\xff\xfe\xfd\xfc\x00\x01"), "Exception deserializing response!"},
      {"a truncated field", XaiReply{}.bytes_at(0, "\x0a\x05gr"), "Exception deserializing response!"},
      {"a varint that never ends", XaiReply{}.bytes_at(0, "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
       "Exception deserializing response!"},
      {"a group never closed", XaiReply{}.bytes_at(0, "\x0b\x0a\x01x"), "Exception deserializing response!"},
      // The name of a model, the filename of a file (field 4): text that is not UTF-8.
      {"a text that is not UTF-8", XaiReply{}.bytes_at(0, "\x0a\x02\xc3\x28\x22\x02\xc3\x28"),
       "Exception deserializing response!"},
      {"no message, status OK", XaiReply{}, "No message returned for unary request"},
  };
  XaiFake fake;
  auto options = plain_options(fake);
  options.channel_options = {{"grpc.enable_retries", 0}};
  AsyncClient client(options);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fake.script(kLanguageModel, {row.reply});
    fake.script("/xai_api.Files/UploadFile", {row.reply});
    auto error = rpc_failure(client);
    EXPECT_EQ(error.qualified_name(), errors::xai::kAioRpcError);
    EXPECT_EQ(error.call_method("code"), "StatusCode.INTERNAL");
    EXPECT_EQ(error.call_method("details"), row.details);
    try {
      syncify(client.files().upload("hello", "a.txt"));
      FAIL() << "the upload's reply was taken";
    } catch (const ExternalError& e) {
      EXPECT_EQ(e.call_method("code"), "StatusCode.INTERNAL");
      EXPECT_EQ(e.call_method("details"), row.details);
    }
  }
}

// A stream ends at its first message that does not parse: the messages before it are read, then
// StatusCode.INTERNAL, and the call is ended at once, not when the server ends it. The server here
// stalls after its messages: a client that waited for it would fail with DEADLINE_EXCEEDED.
TEST(XaiFiles, StreamEndsAtAnUndecodableMessage) {
  const std::string good = R"({"data": "aGVsbG8="})";
  struct Row {
    const char* label;
    XaiReply reply;
  };
  const Row rows[] = {
      {"first message", XaiReply::stream({good}).bytes_at(0, "\xff\xff").stalled()},
      {"third message, more after it", XaiReply::stream({good, good, good, good, good}).bytes_at(2, "\x0a\x09" "ab").stalled()},
      {"last message", XaiReply::stream({good, good}).bytes_at(2, "\x0a").stalled()},
  };
  XaiFake fake;
  auto options = plain_options(fake);
  options.timeout = 3;
  AsyncClient client(options);
  int ended = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fake.script(kFileContent, {row.reply});
    try {
      syncify([&]() -> zintra_core::Task<void> {
        auto content = client.files().content("file-1");
        co_await std::move(content);
      }());
      FAIL() << "the stream ended as if whole";
    } catch (const ExternalError& e) {
      EXPECT_EQ(e.call_method("code"), "StatusCode.INTERNAL") << e.what();
      EXPECT_EQ(e.call_method("details"), "Exception deserializing response!");
    }
    EXPECT_TRUE(fake_saw_end(fake, ++ended)) << "the call was ended";
  }
}

TEST(XaiClient, DeadlineExceeded) {
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "late"})").after(5.0)});
  auto options = plain_options(fake);
  options.timeout = 0.2;
  AsyncClient client(options);
  EXPECT_EQ(rpc_failure(client).call_method("code"), "StatusCode.DEADLINE_EXCEEDED");
}

TEST(XaiClient, CancellingCallsInFlight) {
  using zintra_core::concurrency::with_timeout;
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "never"})").stalled()});
  // A stream that sends one piece and then stalls.
  fake.script(kFileContent, {XaiReply::stream({R"({"data": "aGVsbG8="})"}).stalled()});
  AsyncClient client(plain_options(fake));
  auto unary = [&]() -> zintra_core::Task<void> {
    auto call = client.models().get_language_model("grok-4");
    co_await std::move(call);
  };
  EXPECT_THROW(syncify(with_timeout(unary(), 0.3)), zintra_core::TimeoutError);
  EXPECT_TRUE(fake_saw_end(fake, 1)) << "the server saw the cancellation";
  auto download = [&]() -> zintra_core::Task<void> {
    auto call = client.files().content("file-1");
    co_await std::move(call);
  };
  EXPECT_THROW(syncify(with_timeout(download(), 0.3)), zintra_core::TimeoutError);
  EXPECT_TRUE(fake_saw_end(fake, 2));
  // An upload whose answer never comes: the writer's thread sees the cancellation and ends.
  fake.script("/xai_api.Files/UploadFile", {XaiReply::message(R"({"id": "never"})").stalled()});
  auto upload = [&]() -> zintra_core::Task<void> {
    auto call = client.files().upload(std::string(4 << 20, 'x'), "a.bin");
    co_await std::move(call);
  };
  EXPECT_THROW(syncify(with_timeout(upload(), 0.3)), zintra_core::TimeoutError);
  EXPECT_TRUE(fake_saw_end(fake, 3));
  // The client stays usable.
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  EXPECT_EQ(syncify(client.models().get_language_model("grok-4"))["name"], "grok-4");
}

// A task made through a service handle owns what it needs: the handle (a temporary) and even the
// client may be gone before it is first awaited.
TEST(XaiClient, TasksOutliveTheirHandleAndClient) {
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  fake.script(kFileContent, {XaiReply::stream({R"({"data": "aGVsbG8="})"})});
  fake.script("/xai_api.Files/RetrieveFile", {XaiReply::message(R"({"id": "file-1"})")});
  auto client = std::make_unique<AsyncClient>(plain_options(fake));
  auto model = client->models().get_language_model("grok-4");
  auto content = client->files().content("file-1");
  auto file = client->files().get("file-1");
  client.reset();
  EXPECT_EQ(syncify(std::move(model))["name"], "grok-4");
  EXPECT_EQ(syncify(std::move(content)), "hello");
  EXPECT_EQ(syncify(std::move(file)).id, "file-1");
}

// A client made for one call and dropped at once, over and over, with no other gRPC channel or
// server in the process (a refused connection, no fake): whichever thread drops the last reference
// to a call's context, and with it the channel, is never one of gRPC's callback threads, where
// destroying the last channel joins that thread itself and gRPC aborts.
// Sets the limits of the kept channels for a test, and restores them after it.
class ScopedChannelLimits {
 public:
  explicit ScopedChannelLimits(ChannelCacheLimits limits) : saved_(channel_cache_limits()) {
    set_channel_cache_limits(limits);
  }
  ~ScopedChannelLimits() { set_channel_cache_limits(saved_); }
  ScopedChannelLimits(const ScopedChannelLimits&) = delete;
  ScopedChannelLimits& operator=(const ScopedChannelLimits&) = delete;

 private:
  ChannelCacheLimits saved_;
};

// No channel kept: each client has its own, which its last call's completion may be the last to
// hold (dropped off gRPC's thread); kept: a failed connection drops the channel from the kept
// ones, and the next client's is new.
TEST(XaiClient, AClientPerCallWithNoOtherChannelAlive) {
  ClientOptions options;
  options.api_key = SecretStr(kXaiKey);
  options.api_host = "127.0.0.1:1";  // nothing listens there
  options.use_insecure_channel = true;
  options.channel_options = {{"grpc.enable_retries", 0}};
  for (const std::size_t kept : {std::size_t(0), std::size_t(4)}) {
    SCOPED_TRACE(kept);
    ScopedChannelLimits limits({.max_channels = kept});
    for (int i = 0; i < 50; ++i) {
      // A unary call, a server stream and a client stream.
      for (int kind = 0; kind < 3; ++kind) {
        auto once = [&]() -> zintra_core::Task<void> {
          auto client = std::make_unique<AsyncClient>(options);
          if (kind == 0) {
            auto model = client->models().get_language_model("grok-4");
            co_await std::move(model);
          } else if (kind == 1) {
            auto content = client->files().content("file-1");
            co_await std::move(content);
          } else {
            auto upload = client->files().upload("hello", "a.txt");
            co_await std::move(upload);
          }
        };
        EXPECT_THROW(syncify(once()), zintra_core::exceptions::ExternalError);
      }
    }
  }
}

TEST(XaiClient, Tls) {
  XaiFake fake({.tls = true});
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  ClientOptions o;
  o.api_key = SecretStr(kXaiKey);
  o.api_host = fake.target();
  o.root_certificates = zintra_test_support::test_ca().ca_pem();
  AsyncClient client(o);
  EXPECT_EQ(syncify(client.models().get_language_model("grok-4"))["name"], "grok-4");

  XaiFake wrong({.tls = true, .wrong_host = true});
  o.api_host = wrong.target();
  AsyncClient refused(o);
  EXPECT_EQ(rpc_failure(refused).call_method("code"), "StatusCode.UNAVAILABLE");
  EXPECT_TRUE(wrong.calls().empty());
  // No roots given: the system's, which do not hold the test CA.
  o.api_host = fake.target();
  o.root_certificates.reset();
  AsyncClient untrusted(o);
  EXPECT_EQ(rpc_failure(untrusted).call_method("code"), "StatusCode.UNAVAILABLE");
}

TEST(XaiFiles, UploadInChunksAndDownloadWithinTheCap) {
  XaiFake fake;
  fake.handle("/xai_api.Files/UploadFile", [](const XaiCall& call) {
    std::size_t bytes = 0;
    for (std::size_t i = 1; i < call.requests.size(); ++i) {
      auto text = call.request(i)["data"].get<std::string>();
      bytes += text.size() / 4 * 3 - static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    }
    return XaiReply::message(R"({"id": "file-1", "filename": "a.pdf", "size": ")" + std::to_string(bytes) +
                             R"(", "created_at": "2025-01-02T03:04:05Z"})");
  });
  fake.script(kFileContent, {XaiReply::stream({R"({"data": "aGVsbG8g"})", R"({"data": "d29ybGQ="})"})});
  fake.script("/xai_api.Files/ListFiles",
              {XaiReply::message(R"({"data": [{"id": "file-1"}, {"id": "file-2"}], "pagination_token": "p2"})"),
               XaiReply::message(R"({"data": []})")});
  fake.script("/xai_api.Files/DeleteFile", {XaiReply::message(R"({"id": "file-1", "deleted": true})")});
  auto options = plain_options(fake);
  options.max_download_bytes = 11;
  AsyncClient client(options);

  std::string data(7 << 20, 'x');
  auto file = syncify(client.files().upload(data, "a.pdf"));
  EXPECT_EQ(file.id, "file-1");
  EXPECT_EQ(file.size, 7 << 20);
  EXPECT_EQ(file.created_at, "2025-01-02T03:04:05Z");
  auto upload = fake.calls().at(0);
  ASSERT_EQ(upload.requests.size(), 4u) << "an init message and three data messages";
  EXPECT_EQ(upload.request(0), (zintra_core::Json{{"init", {{"name", "a.pdf"}}}}));
  auto base64_size = [](std::size_t n) { return (n + 2) / 3 * 4; };
  EXPECT_EQ(upload.request(1)["data"].get<std::string>().size(), base64_size(3u << 20));
  EXPECT_EQ(upload.request(2)["data"].get<std::string>().size(), base64_size(3u << 20));
  EXPECT_EQ(upload.request(3)["data"].get<std::string>().size(), base64_size(1u << 20));

  EXPECT_EQ(syncify(client.files().content("file-1")), "hello world");
  EXPECT_EQ(fake.calls().back().request(), (zintra_core::Json{{"file_id", "file-1"}}));
  auto page = syncify(client.files().list(2, "desc"));
  ASSERT_EQ(page.data.size(), 2u);
  EXPECT_EQ(page.pagination_token, "p2");
  EXPECT_EQ(fake.calls().back().request(), (zintra_core::Json{{"limit", 2}, {"order", "DESCENDING"}}));
  EXPECT_FALSE(syncify(client.files().list(2, std::nullopt, "p2")).pagination_token);
  EXPECT_TRUE(syncify(client.files().delete_("file-1")).deleted);
  EXPECT_THROW(syncify(client.files().list(2, "sideways")), zintra_core::ValueError);
  try {
    syncify(client.files().upload("data", ""));
    FAIL() << "uploaded a file without a name";
  } catch (const zintra_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "filename is required when uploading a file-like object without a .name attribute");
  }

  // One byte over the cap: refused, and the call ended.
  auto small = plain_options(fake);
  small.max_download_bytes = 10;
  AsyncClient capped(small);
  try {
    syncify(capped.files().content("file-1"));
    FAIL() << "took more than the cap";
  } catch (const ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), "zintra_clients.transport.ResponseTooLarge");
  }
}

TEST(XaiFiles, StreamFailingMidway) {
  XaiFake fake;
  fake.script(kFileContent,
              {XaiReply::stream({R"({"data": "aGVsbG8="})"}).then_status(8, "quota gone")});
  AsyncClient client(plain_options(fake));
  try {
    syncify(client.files().content("file-1"));
    FAIL() << "the failure was lost";
  } catch (const ExternalError& e) {
    EXPECT_EQ(e.call_method("code"), "StatusCode.RESOURCE_EXHAUSTED");
    EXPECT_EQ(e.call_method("details"), "quota gone");
  }
}


// ---- Channels kept across clients --------------------------------------------------------------

// One call of a new client of `options`, on the connection the fake names by its client end.
std::string connection_of_call(const XaiFake& fake, const ClientOptions& options) {
  AsyncClient client(options);
  syncify(client.models().get_language_model("grok-4"));
  return fake.calls().back().peer;
}

TEST(XaiChannels, ClientsOfTheSameChannelSettingsShareAConnection) {
  ScopedChannelLimits limits({.max_channels = 8});
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  const ClientOptions base = plain_options(fake);
  const std::string first = connection_of_call(fake, base);
  struct Row {
    const char* label;
    std::function<void(ClientOptions&)> change;
    bool shared;
  };
  const Row rows[] = {
      {"the same options", [](ClientOptions&) {}, true},
      // The key goes with each call, not with the channel.
      {"another key", [](ClientOptions& o) { o.api_key = SecretStr("xai-another-key-42"); }, true},
      {"other metadata", [](ClientOptions& o) { o.metadata = {{"x-team", "red"}}; }, true},
      {"another timeout", [](ClientOptions& o) { o.timeout = 12.5; }, true},
      {"another download cap", [](ClientOptions& o) { o.max_download_bytes = 10; }, true},
      {"an SDK argument given its own value", [](ClientOptions& o) { o.channel_options = {{"grpc.keepalive_time_ms", 30000}}; },
       true},
      {"another channel argument",
       [](ClientOptions& o) { o.channel_options = {{"grpc.max_receive_message_length", 1 << 20}}; }, false},
      {"the same argument as a text", [](ClientOptions& o) { o.channel_options = {{"grpc.keepalive_time_ms", "30000"}}; },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ClientOptions options = base;
    row.change(options);
    EXPECT_EQ(connection_of_call(fake, options) == first, row.shared);
    // Whatever the channel, the call carried its own client's key and metadata.
    const auto call = fake.calls().back();
    EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer " + options.api_key->get_secret_value());
    EXPECT_EQ(call.metadata.count("x-team"), options.metadata.size());
  }

  // TLS: the roots are part of the channel's settings.
  XaiFake tls({.tls = true});
  tls.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  ClientOptions verified;
  verified.api_key = SecretStr(kXaiKey);
  verified.api_host = tls.target();
  verified.root_certificates = zintra_test_support::test_ca().ca_pem();
  const std::string over_tls = connection_of_call(tls, verified);
  EXPECT_EQ(connection_of_call(tls, verified), over_tls);
  ClientOptions other_roots = verified;
  other_roots.root_certificates = *verified.root_certificates + "\n";
  EXPECT_NE(connection_of_call(tls, other_roots), over_tls);
}

TEST(XaiChannels, KeptWithinTheLimits) {
  ScopedChannelLimits none({.max_channels = 0});
  ScopedChannelLimits limits({.max_channels = 2, .idle_expiry = std::chrono::milliseconds(300)});
  EXPECT_EQ(kept_channel_count(), 0u);
  XaiFake fake;
  fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
  // Three settings, told apart by a channel argument of no consequence.
  auto settings = [&](int i) {
    auto o = plain_options(fake);
    o.channel_options = {{"grpc.max_receive_message_length", (20 << 20) + i}};
    return o;
  };
  const std::string a = connection_of_call(fake, settings(0));
  const std::string b = connection_of_call(fake, settings(1));
  const std::string c = connection_of_call(fake, settings(2));
  EXPECT_EQ(kept_channel_count(), 2u);
  // The least recently used went first.
  EXPECT_EQ(connection_of_call(fake, settings(2)), c);
  EXPECT_EQ(connection_of_call(fake, settings(1)), b);
  EXPECT_NE(connection_of_call(fake, settings(0)), a);
  EXPECT_EQ(kept_channel_count(), 2u);
  // Unused, they expire; a client after that connects anew.
  for (int i = 0; i < 300 && kept_channel_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kept_channel_count(), 0u);
  EXPECT_NE(connection_of_call(fake, settings(1)), b);
  // Tighter limits apply at once.
  set_channel_cache_limits({.max_channels = 0});
  EXPECT_EQ(kept_channel_count(), 0u);
}

// A call that found the service unavailable drops its channel: the next client (a retry) connects
// anew rather than inherit a channel waiting out a reconnection backoff. Other failures keep it.
TEST(XaiChannels, AnUnavailableServiceDropsTheChannel) {
  ScopedChannelLimits limits({.max_channels = 8});
  struct Row {
    const char* label;
    XaiReply failure;
    const char* code;
    bool kept;
  };
  const Row rows[] = {
      {"unavailable", XaiReply::status(14, "Connection reset by peer"), "StatusCode.UNAVAILABLE", false},
      {"internal", XaiReply::status(13, "boom"), "StatusCode.INTERNAL", true},
      {"not found", XaiReply::status(5, "no such model"), "StatusCode.NOT_FOUND", true},
      {"cancelled by the server", XaiReply::status(1, "cancelled"), "StatusCode.CANCELLED", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    XaiFake fake;
    fake.script(kLanguageModel, {row.failure, XaiReply::message(R"({"name": "grok-4"})")});
    auto options = plain_options(fake);
    options.channel_options = {{"grpc.enable_retries", 0}};
    AsyncClient failing(options);
    EXPECT_EQ(rpc_failure(failing).call_method("code"), row.code);
    const std::string failed_on = fake.calls().back().peer;
    EXPECT_EQ(connection_of_call(fake, options) == failed_on, row.kept);
  }
}

// The process ends at once with channels kept, calls in flight on them included: nothing kept is
// torn down at exit, where gRPC's shutdown would meet what static destruction already freed.
TEST(XaiChannels, ProcessExitsWithChannelsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "a stream in flight" : "idle");
    EXPECT_EXIT(
        {
          ::alarm(20);  // a hung exit fails the test instead of the suite
          XaiFake fake;
          fake.script(kLanguageModel, {XaiReply::message(R"({"name": "grok-4"})")});
          fake.script("/xai_api.Chat/GetCompletionChunk", {XaiReply::stream({R"({"outputs": []})"}).stalled()});
          AsyncClient client(plain_options(fake));
          syncify(client.models().get_language_model("grok-4"));
          auto stream = in_flight ? client.chat().create("grok-4", Json::array({chat::user("Hi")})).stream() : nullptr;
          if (stream) (void)syncify(stream->next());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
#endif

}  // namespace
}  // namespace zintra_clients::xai
