// Snowflake Cortex and LiteLLM: what each changes of the chat-completions invoker (token and
// endpoint; LiteLLM's proxy route, its keyword arguments and its error names), against the
// loopback fake serving the chat-completions wire under each provider's own path.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/litellm/client.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/snowflake_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using testing::comparable;
using testing::EventCollector;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::openai_fake;

// Each prefix mounts its own copy of the fake's routes on one server. Requests are looked up again
// by prefix plus "/chat/completions", so Snowflake traffic and LiteLLM traffic never mix in a
// count.
constexpr const char* kSnowflakeCortexPath = "/api/v2/cortex/v1";
constexpr const char* kLiteLLMProxyPath = "/litellm-proxy";

// The error a call raised, as the invoker's translation left it.
std::string gateway_error_class(const std::function<void()>& call) {
  try {
    // A call that returns normally falls through to "none". An exception from outside the invoker
    // hierarchy comes back as "other: " plus its text, so a failed comparison shows what was
    // really thrown instead of ending the test.
    call();
  } catch (const exceptions::BaseRidiziradError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

// What the official `openai` SDK sent for the same call (written by scripts/sdk-check.sh).
Json gateway_sdk_body(const std::string& label, const char* fixture = "openai_client") {
  std::ifstream in(zintra_test_support::test_data_path(std::string(fixture) + "/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  // Every label maps to a list of recorded requests. The first one's "json" member is the body to
  // compare with.
  return Json::parse(text.str()).at(label).at(0).at("json");
}

// The name, description and schema take part in whole-body comparisons with the recorded SDK
// requests in RequestBodiesAreWhatTheOfficialSdkSends. Changing any of them here without renewing
// the fixture breaks that test.
zintra_core::Tool gateway_weather_tool() {
  return zintra_core::Tool("get_weather", "The get_weather tool.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

// Gives each test one loopback server that plays both providers, with the LiteLLM variables
// pointing at it. Snowflake invokers receive their address and token as options, while LiteLLM
// invokers find theirs in the environment. A test that needs another proxy therefore puts its own
// ScopedEnv on top.
class GatewayInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::add_routes(server, kSnowflakeCortexPath);
    fake::add_routes(server, kLiteLLMProxyPath);
  }

  std::shared_ptr<SnowflakeLMInvoker> snowflake(const std::string& model, LMInvokerOptions common = {}) {
    return SnowflakeLMInvoker::create(
        {.model_name = model, .base_url = server.url(kSnowflakeCortexPath), .api_key = SecretStr("pat-test"), .common = std::move(common)});
  }
  std::shared_ptr<LiteLLMLMInvoker> litellm(const std::string& model, LMInvokerOptions common = {}) {
    return LiteLLMLMInvoker::create({.model_id = model, .common = std::move(common)});
  }

  testing::RecordingTracer tracer;
  FakeServer server;
  // Must stay below server: members are initialized in declaration order, and this initializer
  // already asks the server for its URL.
  ScopedEnv proxy_base{"LITELLM_PROXY_API_BASE", server.url(kLiteLLMProxyPath)};
  ScopedEnv proxy_key{"LITELLM_PROXY_API_KEY", "sk-proxy-key"};
};

// ---- Snowflake ----------------------------------------------------------------------------------

TEST(SnowflakeConstruction, TheTokenIsGivenElseFromTheVariableElseTheMissingKeyText) {
  // Reads the token back from the arguments meant for the client. Nothing is invoked, so the
  // address does not have to exist.
  auto token_of = [](std::optional<SecretStr> key) {
    return SnowflakeLMInvoker::create({.model_name = "m", .base_url = "https://acct.example/api/v2/cortex/v1", .api_key = key})
        ->client_kwargs()["api_key"]
        .get<std::string>();
  };
  {
    ScopedEnv env("SNOWFLAKE_PAT", "pat-from-env");
    EXPECT_EQ(token_of(SecretStr("pat-given")), "pat-given");
    // An empty key counts as no key and falls back to the variable, just as nullopt does on the
    // next line.
    EXPECT_EQ(token_of(SecretStr("")), "pat-from-env");
    EXPECT_EQ(token_of(std::nullopt), "pat-from-env");
  }
  // The variable is tried both absent and set to an empty string, and both must end in the same
  // error. The cast is needed because a bare nullptr beside a string literal gives the braced list
  // no common element type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("SNOWFLAKE_PAT", value);
    try {
      token_of(std::nullopt);
      ADD_FAILURE() << "expected the missing-key error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_STREQ(e.what(),
                   "The API key is missing. Provide `api_key` or set the 'SNOWFLAKE_PAT' environment variable and retry.");
    }
  }
}

TEST(SnowflakeConstruction, ClientArgumentsModelIdAndKeywordForm) {
  const std::string url = "https://acct.snowflakecomputing.com/api/v2/cortex/v1";
  // Builds the same invoker with or without a retry configuration. The model keyword arguments
  // deliberately compete for every fixed key (api_key, base_url, max_retries, timeout), and
  // default_headers is the one entry with no rival, so it has to pass through.
  auto make = [&](std::optional<double> timeout) {
    std::optional<zintra_core::RetryConfig> retry;
    if (timeout) {
      retry.emplace();
      retry->timeout = *timeout;
    }
    return SnowflakeLMInvoker::create(
        {.model_name = "claude-3-5-sonnet",
         .base_url = url,
         .api_key = SecretStr("pat"),
         .model_kwargs = Kwargs{{"api_key", "other"}, {"base_url", "https://elsewhere.example"}, {"max_retries", 5},
                                {"timeout", 1}, {"default_headers", {{"x-a", "1"}}}},
         .common = {.retry_config = retry, .thinking = Json{{"effort", "high"}}}});
  };
  // The fixed keys win over the model keyword arguments; the client's timeout is the invoker's.
  const Json kwargs = make(std::nullopt)->client_kwargs();
  EXPECT_EQ(kwargs["api_key"], "pat");
  EXPECT_EQ(kwargs["base_url"], url);
  // The 5 from the keyword arguments is overridden by 0, so the client itself makes no retries.
  EXPECT_EQ(kwargs["max_retries"], 0);
  EXPECT_EQ(kwargs["default_headers"], (Json{{"x-a", "1"}}));
  // The keyword argument asked for 1. Without a retry configuration the result is 30.0, and with a
  // retry timeout of 60.0 it is 60.0, so the value 1 loses in both cases.
  EXPECT_EQ(kwargs["timeout"], 30.0);
  EXPECT_EQ(make(60.0)->client_kwargs()["timeout"], 60.0);
  // Never thinks, whatever was asked.
  EXPECT_FALSE(make(std::nullopt)->thinking().enabled);
  // The effort passed in make leaves no trace here either: no built-in configuration is recorded
  // for it.
  EXPECT_EQ(make(std::nullopt)->builtin_config().values(), Json::object());
  auto invoker = make(std::nullopt);
  // The full id carries the endpoint between the provider and the model, separated from the model
  // by a colon. The log form leaves the endpoint out.
  EXPECT_EQ(invoker->model_id(), "snowflake/" + url + ":claude-3-5-sonnet");
  EXPECT_EQ(invoker->parsed_model_id().to_log_string(), "snowflake/claude-3-5-sonnet");

  // These four keywords are accepted on their own, which the next line proves. An error in the
  // loop below can then come only from the one keyword added to the copy.
  const Kwargs taken{{"model_name", "m"}, {"base_url", url}, {"api_key", "pat"}, {"tools", Json::array()}};
  EXPECT_NO_THROW(SnowflakeLMInvoker::from_kwargs(taken));
  for (const char* keyword : {"thinking", "input_transformer", "output_transformer", "include_raw_response"}) {
    Kwargs kwargs = taken;
    // The value is null on purpose: the keyword is refused by its name, even when it would set
    // nothing.
    kwargs.set(keyword, nullptr);
    try {
      SnowflakeLMInvoker::from_kwargs(kwargs);
      ADD_FAILURE() << keyword << " was taken";
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("SnowflakeLMInvoker.__init__() got an unexpected keyword argument '") +
                                           keyword + "'");
    }
  }
}

TEST_F(GatewayInvokerTest, SnowflakeSendsTheTokenToItsEndpointAndTakesImagesOnly) {
  auto standard = syncify(snowflake("gpt-4o-mini")->invoke("Hi"));
  EventCollector events;
  auto streamed = syncify(snowflake("gpt-4o-mini")->invoke("Hi", {.event_emitter = events.emitter()}));
  // The comparison includes token_usage, so the streamed reply has to deliver the same usage as
  // the standard one. The LiteLLM test has to blank that field first.
  EXPECT_EQ(comparable(streamed), comparable(standard));
  testing::check_stream_contract(events.events());
  const auto requests = server.requests_to(std::string(kSnowflakeCortexPath) + "/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer pat-test");
  EXPECT_EQ(requests[0].json->at("model"), "gpt-4o-mini");

  auto image = std::make_shared<schema::Attachment>();
  image->data = "PNGDATA";
  image->mime_type = "image/png";
  image->filename = "a.png";
  image->extension = "png";
  EXPECT_NO_THROW(syncify(snowflake("gpt-4o-mini")->invoke(std::vector<schema::MessageContent>{"Look", image})));
  // Taken after the accepted image, so the count already includes that request. The equality at
  // the end of the test then proves that the refused parts were rejected before anything went over
  // the wire.
  const std::size_t sent = server.request_count();
  struct Refused {
    std::string mime_type;
    bool url;
  };
  // The flag selects how the part is built: true for a URL attachment, false for inline data.
  // Audio appears in both forms, so neither route lets it through.
  for (const auto& c : std::vector<Refused>{{"audio/wav", false}, {"application/pdf", false}, {"video/mp4", true},
                                            {"audio/wav", true}}) {
    SCOPED_TRACE(c.mime_type);
    schema::MessageContent part;
    if (c.url) {
      auto url = std::make_shared<schema::URLAttachment>();
      url->url = "https://example.com/file";
      url->mime_type = c.mime_type;
      part = url;
    } else {
      auto file = std::make_shared<schema::Attachment>();
      file->data = "DATA";
      file->mime_type = c.mime_type;
      file->filename = "f";
      part = file;
    }
    EXPECT_THROW(syncify(snowflake("gpt-4o-mini")->invoke(std::vector<schema::MessageContent>{"Look", part})),
                 exceptions::RidiziradValueError);
  }
  EXPECT_EQ(server.request_count(), sent);
}

// ---- LiteLLM ------------------------------------------------------------------------------------

TEST_F(GatewayInvokerTest, LiteLLMConstructionWarningAndRelease) {
  auto invoker = litellm("openai/gpt-4o-mini");
  // Only the leading "litellm/" belongs to the invoker's id. The "openai/" part stays in the model
  // name as it was given.
  EXPECT_EQ(invoker->model_id(), "litellm/openai/gpt-4o-mini");
  EXPECT_EQ(invoker->model_name(), "openai/gpt-4o-mini");
  // The warning only when a client configuration was passed, a default one included.
  for (const bool given : {false, true}) {
    // Created anew on each pass, so the counts do not add up: zero warnings on the first pass,
    // exactly one on the second.
    zintra_core::logging::LogCapture logs;
    LMInvokerOptions common;
    if (given) common.client_config = schema::ClientConfig::create();
    litellm("openai/gpt-4o-mini", std::move(common));
    const auto warnings = logs.texts(zintra_core::logging::Level::warning);
    ASSERT_EQ(warnings.size(), given ? 1u : 0u);
    if (given) {
      EXPECT_EQ(warnings[0],
                "client_config is not supported by 'LiteLLMLMInvoker', since it invokes the model via "
                "`litellm.acompletion` rather than through a managed client. Ignoring client_config.");
    }
  }
  // Nothing to release, however often, whatever the client mode.
  auto persistent = litellm("openai/gpt-4o-mini", {.client_config = schema::ClientConfig::create(
                                                        {.lifecycle = schema::ClientLifecycle::PERSISTENT})});
  // Released twice and then invoked: releasing must be repeatable and must leave the invoker
  // usable.
  EXPECT_NO_THROW(syncify(persistent->release_resources()));
  EXPECT_NO_THROW(syncify(persistent->release_resources()));
  EXPECT_NO_THROW(syncify(persistent->invoke("Hi")));

  // The keyword form takes model_id and the common options only.
  EXPECT_EQ(LiteLLMLMInvoker::from_kwargs(Kwargs{{"model_id", "openai/x"}, {"thinking", true}})->model_name(), "openai/x");
  // model_name and api_key are valid keywords for the Snowflake invoker but not here, where the
  // model goes by model_id and the key comes from the environment.
  for (const char* keyword : {"model_name", "api_key", "model_kwargs"}) {
    try {
      LiteLLMLMInvoker::from_kwargs(Kwargs{{"model_id", "openai/x"}, {keyword, "v"}});
      ADD_FAILURE() << keyword << " was taken";
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("LiteLLMLMInvoker.__init__() got an unexpected keyword argument '") + keyword + "'");
    }
  }
  // model_id is required, so an empty set of keywords is a TypeError too.
  EXPECT_THROW(LiteLLMLMInvoker::from_kwargs(Kwargs{}), zintra_core::TypeError);

  // Built by name through the builder.
  EXPECT_EQ(build_lm_invoker("litellm/openai/gpt-4o-mini")->class_name(), "LiteLLMLMInvoker");
}

// The failure comes from create itself, not from the first invoke, and an empty address is treated
// like an absent one. Only the quoted variable name is checked in the message, so the rest of the
// wording may change.
TEST(LiteLLMConstruction, WithoutTheProxyAddressNothingIsBuilt) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("LITELLM_PROXY_API_BASE", value);
    try {
      LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini"});
      ADD_FAILURE() << "built without a proxy";
    } catch (const zintra_core::ImportError& e) {
      EXPECT_NE(std::string(e.what()).find("'LITELLM_PROXY_API_BASE'"), std::string::npos) << e.what();
    }
  }
}

TEST_F(GatewayInvokerTest, LiteLLMSendsTheModelMessagesAndConfigurationThroughTheProxy) {
  auto standard = syncify(litellm("gpt-4o-mini")->invoke("Hi"));
  EventCollector events;
  auto streamed = syncify(litellm("gpt-4o-mini")->invoke("Hi", {.event_emitter = events.emitter()}));
  // LiteLLM's invoker asks for no usage in a stream (no stream_options), so only the standard
  // reply has it; the rest is equal.
  Json without_usage = comparable(standard);
  // Set to null rather than erased, because the streamed output still has the key, holding null.
  without_usage["token_usage"] = nullptr;
  EXPECT_EQ(comparable(streamed), without_usage);
  // Needed beside the comparison above: with the field overwritten by null, that comparison would
  // also hold if the standard reply had lost its usage.
  EXPECT_TRUE(standard.token_usage);
  testing::check_stream_contract(events.events());
  EXPECT_EQ(standard.text(), "Chat chunks arrive in order.");
  const auto requests = server.requests_to(std::string(kLiteLLMProxyPath) + "/chat/completions");
  // The standard call was made first, so index 0 is the plain request and index 1 the streamed
  // one. The assertion stops the test before either index could go out of range.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-proxy-key");
  // No stream_options of the invoker's own: usage comes when the caller asks for it.
  EXPECT_FALSE(requests[1].json->contains("stream_options"));
  EXPECT_EQ(requests[1].json->at("stream"), true);

  // Thinking settings become keyword arguments; the effort is "reasoning_effort".
  syncify(litellm("gpt-4o-mini", {.thinking = Json{{"effort", "high"}, {"kwargs", {{"top_k", 3}}}}})->invoke("Hi"));
  // The nested settings end up flat in the body: effort "high" becomes reasoning_effort "high",
  // and the entry top_k 3 inside "kwargs" becomes a top-level key of its own.
  EXPECT_EQ(server.requests().back().json->at("reasoning_effort"), "high");
  EXPECT_EQ(server.requests().back().json->at("top_k"), 3);

  // A configuration key that repeats a fixed argument: Python's TypeError (wrapped by the
  // invoke road as an unexpected failure), nothing sent.
  const std::size_t sent = server.request_count();
  // These three are arguments the invoker passes itself. The hyperparameters are spread beside
  // them, so a repeated name is a clash and not an override.
  for (const char* key : {"model", "messages", "stream"}) {
    try {
      syncify(litellm("gpt-4o-mini")->invoke("Hi", {.hyperparameters = Kwargs{{key, "x"}}}));
      ADD_FAILURE() << key << " was sent";
    } catch (const exceptions::BaseRidiziradError& e) {
      EXPECT_EQ(e.debug_info().value("error_type", ""), "TypeError");
      EXPECT_EQ(e.debug_info().value("original_message", ""),
                std::string("acompletion() got multiple values for keyword argument '") + key + "'");
    }
  }
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(GatewayInvokerTest, RequestBodiesAreWhatTheOfficialSdkSends) {
  // No thinking is set here, and the effort is erased from the recorded body below, so both sides
  // of the first comparison lack it.
  const LMInvokerOptions snowflake_common{.tools = {schema::LMTool(gateway_weather_tool())}};
  syncify(snowflake("gpt-4o-mini", snowflake_common)->invoke("Hi"));
  Json sdk = gateway_sdk_body("chat.completions.create");
  // Snowflake never thinks: the SDK call carried an effort that this invoker drops.
  sdk.erase("reasoning_effort");
  // The whole body is compared, so an additional key fails the test just as a missing or altered
  // one does.
  EXPECT_EQ(*server.requests().back().json, sdk);
  // The effort must be "high" because the recorded calls carry it. Here it stays in the expected
  // body, unlike in the Snowflake comparison.
  const LMInvokerOptions common{.tools = {schema::LMTool(gateway_weather_tool())}, .thinking = Json{{"effort", "high"}}};
  syncify(litellm("gpt-4o-mini", common)->invoke("Hi"));
  EXPECT_EQ(*server.requests().back().json, gateway_sdk_body("chat.completions.create"));
  EventCollector events;
  syncify(litellm("gpt-4o-mini", common)->invoke("Hi", {.event_emitter = events.emitter()}));
  Json streamed = gateway_sdk_body("chat.completions.create (stream)");
  // The SDK call asked for usage; LiteLLM's invoker does not.
  streamed.erase("stream_options");
  EXPECT_EQ(*server.requests().back().json, streamed);
}

// A cut stream is the retryable connection error; the text that had arrived was already streamed
// to the caller, so the road does not repeat this attempt (as for every chat-completions invoker).
TEST_F(GatewayInvokerTest, LiteLLMCutStreamIsAConnectionError) {
  // One retry is allowed, with no delay. That makes the single request counted at the end
  // meaningful: a retry was available and was not used.
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  EventCollector events;
  EXPECT_EQ(gateway_error_class([&] {
              syncify(litellm("chat-cut", {.retry_config = retry})->invoke("Hi", {.event_emitter = events.emitter()}));
            }),
            "APIConnectionError");
  // The full reply is "Chat chunks arrive in order.", so the collector holds just the part sent
  // before the cut, and holds it once.
  EXPECT_EQ(events.text(), "Chat chunks arrive in ");
  EXPECT_EQ(server.requests_to(std::string(kLiteLLMProxyPath) + "/chat/completions").size(), 1u);
}

// Works below the invoker: it calls the client function directly, checks the name and attributes
// of the raised error, then hands that error to the extractor registered for LiteLLM. This ties
// the names the client gives to the names the extractor recognizes.
TEST(LiteLLMClient, StatusRepliesCarryLiteLLMNamesAndReachTheExtractor) {
  namespace names = zintra_clients::errors::litellm;
  struct Case {
    int status;
    std::string message;
    std::string_view name;
    std::string extracted;  // the invoker error class the litellm extractor gives
  };
  // Status 400 appears twice because the status alone does not decide the name: a message about
  // the maximum context length turns BadRequestError into ContextWindowExceededError, though both
  // are extracted to the same class. Status 502 shares its name with 500, while 503 has one of its
  // own.
  const std::vector<Case> cases = {
      {400, "Bad input.", names::kBadRequestError, "ProviderInvalidArgsError"},
      {400, "This model's maximum context length is 8192 tokens.", names::kContextWindowExceededError,
       "ProviderInvalidArgsError"},
      {401, "No key.", names::kAuthenticationError, "ProviderAuthError"},
      {403, "Not yours.", names::kPermissionDeniedError, ""},
      {404, "No model.", names::kNotFoundError, "ModelNotFoundError"},
      {408, "Too slow.", names::kTimeout, "APITimeoutError"},
      {422, "Unprocessable.", names::kUnprocessableEntityError, "ProviderInvalidArgsError"},
      {429, "Slow down.", names::kRateLimitError, "ProviderRateLimitError"},
      {500, "Oops.", names::kInternalServerError, "ProviderInternalError"},
      {502, "Bad gateway.", names::kInternalServerError, "ProviderInternalError"},
      {503, "Busy.", names::kServiceUnavailableError, "ProviderOverloadedError"},
  };
  FakeServer server;
  // The handler captures this pointer by reference and reads it when a request arrives. One route
  // can therefore serve all cases, provided the pointer is set before the call. It points into
  // cases, which must not change during the loop.
  const Case* current = nullptr;
  server.on("POST", "/proxy/chat/completions", [&](const zintra_test_support::RecordedRequest&) {
    // The error type is null in every reply, so the provider's body offers no class name to copy.
    // The name has to be worked out from the status and the message.
    return Reply::json(
        {{"error", {{"message", current->message}, {"type", nullptr}, {"param", nullptr}, {"code", current->status}}}},
        current->status);
  });
  ScopedEnv base("LITELLM_PROXY_API_BASE", server.url("/proxy"));
  ScopedEnv key("LITELLM_PROXY_API_KEY", nullptr);
  auto extractor = exceptions::error_extractor::get_error_extractor(schema::ModelProvider::LITELLM)->instantiate();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
    current = &c;
    try {
      syncify(zintra_clients::litellm::completion("openai/gpt-4o-mini", Json::array({{{"role", "user"}, {"content", "Hi"}}})));
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ExternalError& e) {
      EXPECT_EQ(e.qualified_name(), c.name);
      EXPECT_EQ(e.attribute("status_code"), c.status);
      EXPECT_EQ(e.attribute("response")["status_code"], c.status);
      // The error underneath must stay attached as the cause.
      EXPECT_TRUE(e.cause());
      // An empty expectation, as for 403, skips the extractor check. Only the client's error name
      // is verified for that status.
      if (!c.extracted.empty()) {
        std::exception_ptr typed = extractor->resolve(std::make_exception_ptr(e), "LiteLLMLMInvoker");
        // The extractor returns the translated error as an exception_ptr without throwing it.
        // Rethrowing it inside the lambda lets gateway_error_class report its class.
        EXPECT_EQ(gateway_error_class([&] { std::rethrow_exception(typed); }), c.extracted);
      }
    }
  }
  // Without a key an empty one is sent; a connection failure is LiteLLM's APIConnectionError.
  EXPECT_EQ(server.requests().back().header("authorization").value_or("none").rfind("Bearer", 0), 0u);
  // Takes over from the working address for the rest of the test. The client is a free function
  // that finds its address in the environment at each call, so the change applies to the very next
  // one.
  ScopedEnv nowhere("LITELLM_PROXY_API_BASE", "http://127.0.0.1:1/v1");
  try {
    syncify(zintra_clients::litellm::completion("m", Json::array()));
    ADD_FAILURE() << "no error";
  } catch (const zintra_core::ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), names::kAPIConnectionError);
    // The error also answers to the corresponding openai class, so code that checks for that class
    // recognizes a LiteLLM failure too.
    EXPECT_TRUE(e.is_instance("openai.APIConnectionError"));
  }
}

TEST_F(GatewayInvokerTest, KeepTheProviderContract) {
  // A rate-limit reply whose retry-after of 0 asks for no wait before the next attempt.
  const Reply limited =
      Reply::json({{"error", {{"message", "Slow down."}, {"type", "requests"}, {"param", nullptr}, {"code", "rate_limit_exceeded"}}}},
                  429)
          .with_header("retry-after", "0");
  // Mounted under prefixes of their own, so the routes from SetUp stay as they are and only the
  // contract checks meet the wrapped handlers.
  fake::add_routes(server, "/contract/api/v2/cortex/v1", [&](zintra_test_support::Handler handler) {
    return testing::failing_every_other(limited, std::move(handler));
  });
  fake::add_routes(server, "/contract/proxy", [&](zintra_test_support::Handler handler) {
    return testing::failing_every_other(limited, std::move(handler));
  });
  // The LiteLLM options below carry no address, so the environment has to direct them to the
  // wrapped routes. The key is still the fixture's.
  ScopedEnv contract_proxy("LITELLM_PROXY_API_BASE", server.url("/contract/proxy"));
  for (const bool stream : {false, true}) {
    // Both providers receive the same 429, yet the expected original error differs: Snowflake
    // reports the openai class name, LiteLLM its own. Each is checked without and with streaming.
    testing::check_provider_contract<SnowflakeLMInvoker>({.model_name = "chat-structured",
                                                          .base_url = server.url("/contract/api/v2/cortex/v1"),
                                                          .api_key = SecretStr("pat")},
                                                         "openai.RateLimitError", stream);
    testing::check_provider_contract<LiteLLMLMInvoker>({.model_id = "chat-structured"}, "litellm.RateLimitError", stream);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
