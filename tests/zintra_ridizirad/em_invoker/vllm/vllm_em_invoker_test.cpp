// VLLMEMInvoker against the loopback vLLM fake: headers, one request per item in input order, the
// parts of texts, tuples, images and audio, the answer's forms, the HTTP client settings taken
// from model_kwargs, a large batch against the connection limit, and the provider contract.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/fake_server.hpp"
#include "support/vllm_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/vllm_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::vllm_fake;
using namespace std::chrono_literals;
using testing::failure_text;
using testing::png;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;

// Drives VLLMEMInvoker over real HTTP against a FakeServer on the same machine, then compares the
// requests the server recorded and the vectors that came back. Each test owns its server and
// registers routes on it before the first call; options_for points the invoker at it. The fake
// derives its embedding from the messages it receives, and vector_of computes the same value
// locally, so a matching vector ties a result to the request that asked for it. Failures are
// compared as text, and the last test hands the invoker to the shared provider contract.
constexpr const char* kKey = "vllm_canary_0123456789abcdef";
// The name holds a slash, so the checks on model_id and the span name also show that it is kept
// whole.
constexpr const char* kModel = "intfloat/e5-mistral-7b-instruct";

// Returns a new object on each call, so a test can change its options without touching another's.
// The base URL ends in /v1, and the invoker adds /embeddings to it.
VLLMEMInvoker::Options options_for(const FakeServer& server) {
  return {.model_name = kModel, .base_url = server.base_url() + "/v1", .api_key = SecretStr(kKey)};
}

Json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// One user message inside an array, the form of the request's "messages" field. The tests compare
// it whole, so an additional key or part in a request makes them fail.
Json message_of(Json parts) { return Json::array({{{"role", "user"}, {"content", std::move(parts)}}}); }
// Expected vectors come from the messages and not from fixed numbers. The result passes through
// to_vector as position 0, so an unusable fake embedding would throw here.
Vector vector_of(const Json& messages) { return to_vector(fake::embedding_for(messages), 0); }

std::shared_ptr<schema::Attachment> wav() {
  auto attachment = std::make_shared<schema::Attachment>();
  // The length is given because the literal holds zero bytes: without it the string would end
  // after five characters. RIFF (4), the size field (4), WAVE (4) and "fmt " (4) make 16.
  attachment->data = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
  attachment->filename = "clip.wav";
  attachment->mime_type = "audio/wav";
  attachment->extension = "wav";
  return attachment;
}

// The MIME type is the caller's word and decides the kind of part: audio/mpeg is expected as
// audio_url, image/png as image_url, each with the URL unchanged.
std::shared_ptr<schema::Attachment> url_attachment(std::string url, std::string mime_type) {
  return std::make_shared<schema::URLAttachment>(schema::URLAttachmentArgs{.url = std::move(url), .mime_type = std::move(mime_type)});
}

TEST(VLLMEMInvokerConstruction, HeadersWithAndWithoutKey) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    std::optional<SecretStr> key;
    // Unset means that the header must be absent, not merely empty.
    std::optional<std::string> authorization;
  };
  // An empty key counts as no key: a bare "Bearer " header must not be sent.
  const std::vector<Row> rows = {
      {"a key", SecretStr(kKey), std::string("Bearer ") + kKey},
      {"an empty key", SecretStr(""), std::nullopt},
      {"no key", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    options.api_key = row.key;
    syncify(VLLMEMInvoker::create(options)->invoke("a"));
    // The rows run one after another, so the last recorded request is the one this row sent.
    const auto sent = server.requests_to("/v1/embeddings").back();
    EXPECT_EQ(sent.header("authorization"), row.authorization);
    EXPECT_EQ(sent.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(sent.header("accept").value_or(""), "application/json");
  }

  // Registered under "vllm", the base URL before the name; the model id has no path.
  auto built = build_em_invoker("vllm/" + server.base_url() + "/v1:bge-m3");
  // The base URL has at least the colon of its scheme, so the builder has to split the text where
  // the model name begins and not at the first colon.
  EXPECT_EQ(built->class_name(), "VLLMEMInvoker");
  EXPECT_EQ(built->model_id(), "vllm/bge-m3");
  EXPECT_EQ(syncify(built->invoke("hi")), vector_of(message_of(Json::array({text_part("hi")}))));
}

TEST(VLLMEMInvokerRequest, OnePostPerItemInInputOrder) {
  FakeServer server;
  // The first text is answered last, the last one second.
  server.on("POST", "/v1/embeddings", [](const RecordedRequest& request) {
    // Reads the text back from the request, so the delay depends on the item and not on the order
    // of arrival.
    const std::string text = (*request.json)["messages"][0]["content"][0]["text"];
    // The delays are 150, 0 and 60 ms for "a", "bb" and "ccc", so "bb" is answered first, then
    // "ccc", then "a". Collecting vectors as they arrive would give the wrong order.
    const auto delay = text == "a" ? 150ms : text == "ccc" ? 60ms : 0ms;
    return fake::embeddings_reply(request).with_delay(delay);
  });
  auto invoker = VLLMEMInvoker::create(options_for(server));
  const auto vectors = syncify(invoker->invoke({"a", "bb", "ccc"}));
  ASSERT_EQ(vectors.size(), 3u);
  const auto sent = server.requests_to("/v1/embeddings");
  ASSERT_EQ(sent.size(), 3u);
  // Requests may overlap and reach the server in varying order, so each expected body is searched
  // for among all of them.
  std::vector<std::string> bodies;
  for (const auto& request : sent) bodies.push_back(request.body);
  for (const char* text : {"a", "bb", "ccc"}) {
    SCOPED_TRACE(text);
    const Json messages = message_of(Json::array({text_part(text)}));
    // Compares the complete serialized body, which also shows that nothing besides the model and
    // messages is sent by default.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), Json({{"model", kModel}, {"messages", messages}}).dump()), bodies.end());
  }
  // The vectors, unlike the requests, must stand in input order.
  EXPECT_EQ(vectors, (std::vector<Vector>{vector_of(message_of(Json::array({text_part("a")}))),
                                          vector_of(message_of(Json::array({text_part("bb")}))),
                                          vector_of(message_of(Json::array({text_part("ccc")})))}));
  // The type is spelled out to choose the batch form of invoke with no items.
  EXPECT_TRUE(syncify(invoker->invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(server.requests_to("/v1/embeddings").size(), 3u) << "an empty batch sends nothing";
}

TEST(VLLMEMInvokerRequest, PartsOfTuplesImagesAndAudio) {
  FakeServer server;
  fake::add_routes(server);
  // An inline image travels as a data URL inside an image_url part, the same kind of part that an
  // image by URL uses.
  const Json png_part = {{"type", "image_url"}, {"image_url", {{"url", png()->to_data_url()}}}};
  struct Row {
    const char* name;
    // Unset means no fuser: a tuple is then sent as one message with several parts instead of one
    // request per member.
    std::optional<schema::VectorFuserType> fuser;
    EMContent item;
    std::vector<Json> messages;  // one per POST, in order
  };
  // The first two rows send the same tuple: without a fuser it makes one message with two parts,
  // with one it makes two messages of one part each. For inline audio, "audio/wav" gives the
  // format "wav", and the data is plain base64 without a data URL prefix.
  const std::vector<Row> rows = {
      {"a tuple without a fuser: one message, text first", std::nullopt, testing::tuple_of({std::string("caption"), png()}),
       {message_of(Json::array({text_part("caption"), png_part}))}},
      {"the same tuple with a fuser: one POST per member", schema::VectorFuserType::AVERAGE,
       testing::tuple_of({std::string("caption"), png()}),
       {message_of(Json::array({text_part("caption")})), message_of(Json::array({png_part}))}},
      {"inline audio: its subtype as the format", std::nullopt, wav(),
       {message_of(Json::array({{{"type", "input_audio"}, {"input_audio", {{"data", wav()->to_base64()}, {"format", "wav"}}}}}))}},
      {"audio by URL", std::nullopt, url_attachment("https://media.example.com/a.mp3", "audio/mpeg"),
       {message_of(Json::array({{{"type", "audio_url"}, {"audio_url", {{"url", "https://media.example.com/a.mp3"}}}}}))}},
      {"image by URL", std::nullopt, url_attachment("https://media.example.com/a.png", "image/png"),
       {message_of(Json::array({{{"type", "image_url"}, {"image_url", {{"url", "https://media.example.com/a.png"}}}}}))}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    if (row.fuser) options.common.vector_fuser = *row.fuser;
    auto invoker = VLLMEMInvoker::create(options);
    // The server is shared by the rows and keeps its records, so a row's own requests are those
    // after this count.
    const std::size_t before = server.requests_to("/v1/embeddings").size();
    const Vector vector = syncify(invoker->invoke(row.item));
    const auto sent = server.requests_to("/v1/embeddings");
    ASSERT_EQ(sent.size(), before + row.messages.size());
    std::vector<Json> messages;
    for (std::size_t i = before; i < sent.size(); ++i) messages.push_back((*sent[i].json)["messages"]);
    // Members of a fused tuple run concurrently: compare as sets.
    for (const auto& expected : row.messages) EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
    // With a single message the result is that message's embedding. A fused result is a
    // combination of several and is not compared here.
    if (row.messages.size() == 1) {
      EXPECT_EQ(vector, vector_of(row.messages[0]));
    }
  }

  // A MIME type without "/" fails while formatting, before anything is sent.
  auto odd = png();
  odd->mime_type = "image";
  // Counted again, because the rows above have added requests.
  const std::size_t before = server.requests_to("/v1/embeddings").size();
  EXPECT_NE(failure_text([&] { syncify(VLLMEMInvoker::create(options_for(server))->invoke(odd)); })
                .find("not enough values to unpack (expected 2, got 1)"),
            std::string::npos);
  EXPECT_EQ(server.requests_to("/v1/embeddings").size(), before);
}

TEST(VLLMEMInvokerRequest, HyperparametersAndUrl) {
  FakeServer server;
  // Two prefixes on one server show that the base URL, and not a fixed path, decides where
  // requests go.
  fake::add_routes(server, "/v1");
  fake::add_routes(server, "/v2");
  auto invoker = VLLMEMInvoker::create(options_for(server));
  // Nothing passes the tracer to the invoker, so it has to exist before the call whose span is
  // read below.
  testing::RecordingTracer tracer;
  // The hyperparameters include "model", a key that the invoker also sets itself; the value given
  // with the call must win in the body.
  syncify(invoker->invoke("a", {.hyperparameters = Kwargs{{"truncate_prompt_tokens", 8}, {"model", "other"}}}));
  const auto sent = server.requests_to("/v1/embeddings").back();
  EXPECT_EQ(sent.body, Json({{"model", "other"}, {"messages", message_of(Json::array({text_part("a")}))}, {"truncate_prompt_tokens", 8}}).dump());
  // The override reaches only the request: model_id and the span name keep the configured model.
  EXPECT_EQ(invoker->model_id(), std::string("vllm/") + kModel);
  EXPECT_EQ(tracer.spans().back().name, std::string("embeddings ") + kModel);

  // With or without the trailing slash the path must come out as /v2/embeddings, with no doubled
  // slash.
  for (const std::string& base : {server.base_url() + "/v2", server.base_url() + "/v2/"}) {
    SCOPED_TRACE(base);
    auto options = options_for(server);
    options.base_url = base;
    syncify(VLLMEMInvoker::create(options)->invoke("x"));
    EXPECT_EQ(server.requests_to("/v2/embeddings").back().target, "/v2/embeddings");
  }
}

TEST(VLLMEMInvokerAnswer, FormsOfTheAnswer) {
  FakeServer server;
  struct Row {
    const char* name;
    Json answer;
    std::optional<Vector> vector;  // unset: ProviderInternalError
    // Looked for in the chain of causes, not in the outer message, which is the same for all
    // failing rows.
    const char* cause;             // the cause's text
  };
  // One item was sent, so one embedding is expected: of two elements the first is used and the
  // second is ignored without an error. The other rows break the path data, first element,
  // embedding at different steps, and each cause names the step that failed.
  const std::vector<Row> rows = {
      {"two elements: the first", {{"data", Json::array({{{"embedding", {1.0, 2.0}}}, {{"embedding", {3.0, 4.0}}}})}}, Vector{1.0, 2.0}, ""},
      {"empty data", {{"data", Json::array()}}, std::nullopt, "list index out of range"},
      {"no data", {{"object", "list"}}, std::nullopt, "'data'"},
      {"no embedding", {{"data", Json::array({{{"index", 0}}})}}, std::nullopt, "'embedding'"},
      {"data not a list", {{"data", "oops"}}, std::nullopt, "string indices must be integers"},
  };
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own path, /a1, /a2 and so on, so that no reply is left over for the next
    // row.
    const std::string prefix = "/a" + std::to_string(++route);
    server.on("POST", prefix + "/embeddings", std::vector<Reply>{Reply::json(row.answer)});
    auto options = options_for(server);
    options.base_url = server.base_url() + prefix;
    auto invoker = VLLMEMInvoker::create(options);
    if (row.vector) {
      EXPECT_EQ(syncify(invoker->invoke("a")), *row.vector);
      continue;
    }
    try {
      syncify(invoker->invoke("a"));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderInternalError& error) {
      EXPECT_NE(std::string(error.what()).find("Failed to get the embedding vector from the provider response. Try again later."),
                std::string::npos)
          << error.what();
      // The road's translation keeps the reading failure as the cause of the cause chain.
      bool found = false;
      // An exception_ptr can be read only by rethrowing it, so each step throws the cause, looks
      // at its text and moves on to the next inner cause. The walk ends at a match, at a null
      // cause, or at an exception from outside the library, which has no cause() to follow.
      for (auto cause = error.cause(); cause && !found;) {
        try {
          std::rethrow_exception(cause);
        } catch (const zintra_core::exceptions::Exception& inner) {
          found = std::string(inner.what()).find(row.cause) != std::string::npos;
          cause = inner.cause();
        } catch (...) {
          cause = nullptr;
        }
      }
      EXPECT_TRUE(found) << "no cause with " << row.cause;
    }
  }

  // Asked for "base64", the server's float32 text comes back as numbers.
  fake::add_routes(server);
  auto invoker = VLLMEMInvoker::create(options_for(server));
  const Json messages = message_of(Json::array({text_part("abc")}));
  // The comparison is exact, so the fake's numbers must come through float32 and base64 unchanged.
  EXPECT_EQ(syncify(invoker->invoke("abc", {.hyperparameters = Kwargs{{"encoding_format", "base64"}}})), vector_of(messages));
}

TEST(VLLMEMInvokerErrors, StatusThroughTheCommonExtractorAndTheKeyNeverShown) {
  FakeServer server;
  // Two scripted replies, used in order: 401 for the first call and the rate limit for the second.
  // The names in the loop below must keep the same order. The first reply repeats the key in its
  // message, which gives the check on the error text something to catch.
  server.on("POST", "/v1/embeddings",
            std::vector<Reply>{Reply::json({{"object", "error"}, {"message", std::string("bad key ") + kKey}, {"code", 401}}, 401),
                               fake::rate_limited_reply()});
  auto invoker = VLLMEMInvoker::create(options_for(server));
  for (const char* expected : {"ProviderAuthError", "ProviderRateLimitError"}) {
    SCOPED_TRACE(expected);
    const std::string text = failure_text([&] { syncify(invoker->invoke("a")); });
    EXPECT_TRUE(text.starts_with(expected)) << text;
    // The server's message contained the key, so its absence here means that the key was removed
    // before the text was built.
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
}

TEST(VLLMEMInvokerClient, ModelKwargsAreHttpClientSettings) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    Kwargs model_kwargs;
    // The start of the text; what follows it is not compared.
    const char* error;  // the construction error's text
  };
  // timeout, headers and base_url are refused even though the client knows them, because they
  // clash with values it already gets. An unknown name gets a different TypeError, and verify is
  // refused only when false: the accepted settings below pass true.
  const std::vector<Row> rows = {
      {"timeout", Kwargs{{"timeout", 5}}, "TypeError: httpx.AsyncClient() got multiple values for keyword argument 'timeout'"},
      {"headers", Kwargs{{"headers", Json::object()}},
       "TypeError: httpx.AsyncClient() got multiple values for keyword argument 'headers'"},
      {"base_url", Kwargs{{"base_url", "http://x"}},
       "TypeError: httpx.AsyncClient() got multiple values for keyword argument 'base_url'"},
      {"unknown", Kwargs{{"http3", true}}, "TypeError: httpx.AsyncClient() got an unexpected keyword argument 'http3'"},
      {"verify off", Kwargs{{"verify", false}}, "ValueError: httpx.AsyncClient(verify=False) is not supported"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    options.model_kwargs = row.model_kwargs;
    // create itself must throw, before any request is sent.
    EXPECT_TRUE(failure_text([&] { VLLMEMInvoker::create(options); }).starts_with(row.error));
  }

  // Query parameters on every request; the connection limit bounds the requests in flight.
  server.on("POST", "/slow/embeddings", [](const RecordedRequest& request) { return fake::embeddings_reply(request).with_delay(30ms); });
  auto options = options_for(server);
  options.base_url = server.base_url() + "/slow";
  options.model_kwargs = Kwargs{{"params", {{"tenant", "t 1"}}},
                                {"limits", {{"max_connections", 2}, {"max_keepalive_connections", 2}, {"keepalive_expiry", 5}}},
                                {"follow_redirects", true},
                                {"verify", true}};
  // Copied before create, to show at the end that reading the settings took nothing out of the
  // caller's Kwargs.
  Kwargs caller_copy = options.model_kwargs;
  auto invoker = VLLMEMInvoker::create(options);
  EXPECT_EQ(syncify(invoker->invoke({"a", "b", "c", "d", "e", "f"})).size(), 6u);
  // An upper bound only: fewer requests at once would pass too.
  EXPECT_LE(server.peak_in_flight(), 2);
  // The space in "t 1" is encoded as "+" in the query, and the parameters follow the path.
  EXPECT_EQ(server.requests_to("/slow/embeddings").back().target, "/slow/embeddings?tenant=t+1");
  EXPECT_EQ(options.model_kwargs.values(), caller_copy.values());
}

TEST(VLLMEMInvokerClient, ALargeBatchStaysWithinThePool) {
  FakeServer server;
  server.on("POST", "/v1/embeddings", [](const RecordedRequest& request) { return fake::embeddings_reply(request).with_delay(2ms); });
  auto options = options_for(server);
  // Only the connection limit is set; the other limits keep their defaults.
  options.model_kwargs = Kwargs{{"limits", {{"max_connections", 16}}}};
  // A short pool wait: requests that queued in the pool rather than before it would meet it.
  zintra_core::RetryConfig retry;
  retry.timeout = 10.0;
  options.common.retry_config = retry;
  auto invoker = VLLMEMInvoker::create(options);
  std::vector<EMContent> items;
  // At 2 ms each, 1000 items over 16 connections need at least 63 rounds, about 126 ms, so most
  // items have to wait for their turn.
  for (int i = 0; i < 1000; ++i) items.emplace_back("item " + std::to_string(i));
  const auto vectors = syncify(invoker->invoke(items));
  // An ASSERT, because the next line reads index 999. The last item must still be in the last
  // place.
  ASSERT_EQ(vectors.size(), 1000u);
  EXPECT_EQ(vectors[999], vector_of(message_of(Json::array({text_part("item 999")}))));
  EXPECT_LE(server.peak_in_flight(), 16);
  // Counts connections over the whole batch, not at one moment: 1000 requests over at most 16
  // means that connections are reused and not opened per request.
  EXPECT_LE(server.connections_accepted(), 16);
}

TEST(VLLMEMInvokerContract, KeepsIt) {
  // Must outlive the contract check, since the build function below captures it by reference.
  FakeServer server;
  // The kit gets the replies to serve and a way to build the invoker. Because one item makes one
  // request, an answer cannot be short by one vector, so one_short repeats the normal answer.
  // input_count takes the number of parts in the first message.
  testing::check_em_provider_contract(testing::contract_on_fake(
      server,
      {.path = "/v1/embeddings",
       .answer = [](const RecordedRequest& r) { return fake::embeddings_reply(r); },
       .one_short = [](const RecordedRequest& r) { return fake::embeddings_reply(r); },
       .retryable_error = fake::rate_limited_reply(),
       .input_count = [](const Json& body) { return body.at("messages").at(0).at("content").size(); }},
      {.build = [&server](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
         auto options = options_for(server);
         // One connection means that the requests of a batch reach the server one at a time.
         options.model_kwargs = Kwargs{{"limits", {{"max_connections", 1}}}};
         // Replaces the common options as a whole, so the contract's own settings apply to each
         // invoker it builds.
         options.common = std::move(common);
         return VLLMEMInvoker::create(std::move(options));
       },
       .hyperparameter = "dimensions",
       .default_value = 6,
       .call_value = 4,
       .provider_name = "vllm",
       .request_per_item = true}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
