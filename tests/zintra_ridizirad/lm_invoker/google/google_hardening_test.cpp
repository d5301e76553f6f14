// The Google invoker against a broken or hostile server (the loopback fake, support/google_fake.hpp):
// a stream cut after its first chunk, tool arguments that are not an object, a Vertex AI token
// exchange refused with invalid_grant, and the caller's HTTP client carrying every call.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/test_ca.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {
// Named: unity builds put this file beside the folder's other tests.
namespace google_hardening {

using testing::EventCollector;
using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
using zintra_test_support::SseScriptEvent;
namespace fake = zintra_test_support::google_fake;

// Routes on the fake are spelled prefix + model + ":method". With the model "gemini-cut" this
// prefix gives "/v1beta/models/gemini-cut:streamGenerateContent", with neither project nor
// location in the path.
const std::string kGeminiPrefix = "/v1beta/models/";
// The Vertex AI path names the project and the location besides the model. The project is the same
// fake::kProject that service_account() writes as `project_id`; if the two differed, the invoker
// would call a path for which no route is registered.
const std::string kVertexPrefix =
    std::string("/v1beta1/projects/") + fake::kProject + "/locations/" + fake::kLocation + "/publishers/google/models/";

// A service account in the shape of Google's key file. The token exchange signs its request with
// the private key, so the PEM has to be a well-formed RSA key, and `token_uri` is a parameter so
// that the exchange goes to a loopback server chosen by the test.
Json service_account(const std::string& token_uri) {
  const std::string& pem = zintra_test_support::rsa_private_key_pem();
  return {{"type", "service_account"}, {"client_email", "svc@fake-project.iam.gserviceaccount.com"},
          {"private_key", pem},        {"private_key_id", "kid1"},
          {"token_uri", token_uri},    {"project_id", fake::kProject}};
}

// One retry makes at most two attempts, and the 1 ms delay without jitter keeps a retried test
// short. Having a retry available is what gives the request counts below their meaning: a count of
// one then shows that the error was judged not worth retrying, not that retries were off.
zintra_core::RetryConfig one_quick_retry() {
  return zintra_core::RetryConfig{.max_retries = 1, .timeout = 10.0, .base_delay = 0.001, .jitter = false};
}

// Declared with a schema but without a function to run. The tests that use it expect the reply to
// be refused while it is read, before a tool could be called.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "Weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

// The fixture registers no routes itself: each test adds its own, since the token test has to put
// its refusal in place before the fake's routes. Member order matters too. `server_` comes first
// because the two environment overrides read its address in their initializers, and they are
// destroyed before it.
class GoogleHardeningTest : public ::testing::Test {
 protected:
  FakeServer server_;
  ScopedEnv base_{"GOOGLE_GEMINI_BASE_URL", server_.base_url()};
  ScopedEnv vertex_base_{"GOOGLE_VERTEX_BASE_URL", server_.base_url()};

  // An API key selects the Gemini API, so these options lead to paths under kGeminiPrefix.
  GoogleLMInvoker::Options gemini(std::string model) {
    GoogleLMInvoker::Options o;
    o.model_name = std::move(model);
    o.api_key = SecretStr("AIza-test-key-0001");
    return o;
  }
  // Service account credentials select Vertex AI. The token address is that of the fixture's
  // server, so a test that runs a second server has to replace `credentials_info` as well as the
  // base URL.
  GoogleLMInvoker::Options vertex(std::string model) {
    GoogleLMInvoker::Options o;
    o.model_name = std::move(model);
    o.credentials_info = service_account(server_.url("/token"));
    return o;
  }
};

// The first chunk of the default model's stream, and nothing after it: the body ends cleanly.
std::vector<SseScriptEvent> first_chunk_only() {
  // The blank line (the second CRLF) completes the SSE event; without it the chunk would be an
  // unfinished event instead of one that was received. As the body then ends without a transport
  // error, the invoker has to notice the cut from what the stream lacks.
  return {{.raw = "data: " + fake::stream_chunks(fake::kModel).front().dump() + "\r\n\r\n"}};
}

TEST_F(GoogleHardeningTest, AStreamCutAfterItsFirstChunkIsAConnectionErrorOnBothApis) {
  fake::add_routes(server_);  // the token endpoint
  for (const bool on_vertex : {false, true}) {
    SCOPED_TRACE(on_vertex ? "Vertex AI" : "Gemini API");
    const std::string prefix = on_vertex ? kVertexPrefix : kGeminiPrefix;
    // Model names of their own give these routes paths of their own, so the scripted cut answers
    // and not a complete stream of one of the fake's models.
    const std::string model = on_vertex ? "gemini-cut-vertex" : "gemini-cut";
    server_.on("POST", prefix + model + ":streamGenerateContent", {Reply::sse(first_chunk_only())});
    auto options = on_vertex ? vertex(model) : gemini(model);
    options.common.retry_config = one_quick_retry();
    auto cut = GoogleLMInvoker::create(std::move(options));
    EventCollector seen;
    // Passing an emitter is what makes `invoke` stream; without one it would call generateContent,
    // for which this test registers no route under this model.
    EXPECT_THROW(syncify(cut->invoke("Hi", {.event_emitter = seen.emitter()})), exceptions::APIConnectionError);
    // Events already sent cannot be taken back, so the first chunk's text is expected although the
    // call throws. Comparing for equality also shows that the text was not emitted a second time
    // by another attempt.
    EXPECT_EQ(Json(seen.text()), fake::stream_chunks(fake::kModel).front()["candidates"][0]["content"]["parts"][0]["text"])
        << "what arrived was streamed, and is no answer";
  }
}

TEST_F(GoogleHardeningTest, ToolArgumentsThatAreNoObjectAreRefusedOnBothRoads) {
  // One case for each JSON kind other than object and null. Each value is well-formed JSON, so the
  // reply itself parses and the refusal has to come from the check of the arguments.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"a list", Json::array({1, 2})}, {"a text", "x"}, {"a number", 3}, {"a boolean", true}};
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    // The same JSON serves as the standard reply and as the single event of the stream. It carries
    // a finish reason so that the stream counts as complete and `args` is its one fault. Lists are
    // written with Json::array because nlohmann reads a brace list of string-keyed pairs as an
    // object.
    const Json chunk = {{"candidates",
                         Json::array({{{"content", {{"role", "model"},
                                                    {"parts", Json::array({{{"functionCall", {{"name", "get_weather"}, {"args", args}}}}})}}},
                                       {"finishReason", "STOP"},
                                       {"index", 0}}})}};
    // A server for each case starts the request count at zero. The override below it hides the
    // fixture's base URL until the end of the iteration, and the invoker has to be created while
    // it is in force.
    FakeServer server;
    ScopedEnv base{"GOOGLE_GEMINI_BASE_URL", server.base_url()};
    server.on("POST", kGeminiPrefix + "gemini-args:generateContent", {Reply::json(chunk)});
    server.on("POST", kGeminiPrefix + "gemini-args:streamGenerateContent", {Reply::sse({{.raw = "data: " + chunk.dump() + "\r\n\r\n"}})});
    auto options = gemini("gemini-args");
    options.common.tools = {weather_tool()};
    options.common.retry_config = one_quick_retry();
    auto invoker = GoogleLMInvoker::create(std::move(options));
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "standard");
      EventCollector events;
      try {
        InvokeOptions invoke_options;
        // The emitter is the one difference between the two roads: set, the call goes to
        // streamGenerateContent; left out, to generateContent.
        if (streamed) invoke_options.event_emitter = events.emitter();
        syncify(invoker->invoke("Hi", std::move(invoke_options)));
        ADD_FAILURE() << "tool arguments that are not an object were accepted";
      } catch (const zintra_core::BaseError& e) {
        // The record's own validation error, kept as the invoker error's cause.
        const std::string text = std::string(e.what()) + " " + e.debug_info().dump();
        // The wording may stand in the error's own message or in the cause kept in its debug
        // information, so both are searched as one text.
        EXPECT_NE(text.find("Input should be a valid dictionary"), std::string::npos) << text;
      }
    }
    // Two invocations with one request each make 2. A retry of either refusal would bring the
    // count to 3 or more, as one_quick_retry() allows a second attempt.
    EXPECT_EQ(server.request_count(), 2u) << "refused at parse time, not retried";
  }
}

// A candidate's chunk of the given parts, finished or not.
Json parts_chunk(Json parts, bool finished) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
  // The finish reason has to be set before the candidate is moved into the chunk on the next line.
  // An unfinished chunk gets neither a finish reason nor usage, as in the middle of a stream.
  if (finished) candidate["finishReason"] = "STOP";
  Json chunk = {{"candidates", Json::array({std::move(candidate)})}, {"modelVersion", "gemini-2.5-flash"}};
  if (finished) chunk["usageMetadata"] = {{"promptTokenCount", 9}, {"candidatesTokenCount", 6}, {"totalTokenCount", 15}};
  return chunk;
}

// Each chunk becomes an SSE event of its own, in the order given, so a test decides by the split
// of its chunks what the invoker sees at once.
std::vector<SseScriptEvent> sse_of(const std::vector<Json>& chunks) {
  std::vector<SseScriptEvent> events;
  for (const Json& chunk : chunks) events.push_back({.raw = "data: " + chunk.dump() + "\r\n\r\n"});
  return events;
}

// Vertex AI's streamed function-call arguments: the name comes in one piece and the arguments in
// nameless pieces after it. Read one by one, they would be calls named "" with empty arguments.
TEST_F(GoogleHardeningTest, FunctionCallsWithoutANameAreRefusedOnBothRoads) {
  // Four chunks make up one call: the first has the name, the next two bring "Par" and "is" for
  // $.city, and the last is an empty functionCall that closes the turn with STOP. The second chunk
  // is therefore the first one without a name.
  const std::vector<Json> stream = {
      parts_chunk(Json::array({{{"functionCall", {{"name", "get_weather"}, {"willContinue", true}}}}}), false),
      parts_chunk(Json::array({{{"functionCall", {{"partialArgs", Json::array({{{"jsonPath", "$.city"}, {"stringValue", "Par"},
                                                                                {"willContinue", true}}})},
                                                   {"willContinue", true}}}}}),
                  false),
      parts_chunk(Json::array({{{"functionCall", {{"partialArgs", Json::array({{{"jsonPath", "$.city"}, {"stringValue", "is"}}})}}}}}),
                  false),
      parts_chunk(Json::array({{{"functionCall", Json::object()}}}), true)};
  // On the standard road the arguments are whole and only the name is absent, so the refusal there
  // cannot be due to partial arguments.
  const Json standard = parts_chunk(Json::array({{{"functionCall", {{"args", {{"city", "Paris"}}}}}}}), true);
  // The handlers hold `standard` and `stream` by reference, so they must not run after the test
  // body has ended. Each invocation is waited for by syncify, which keeps the requests within that
  // time.
  server_.on("POST", kGeminiPrefix + "gemini-pieces:generateContent", [&](const zintra_test_support::RecordedRequest&) {
    return Reply::json(standard);
  });
  server_.on("POST", kGeminiPrefix + "gemini-pieces:streamGenerateContent",
             [&](const zintra_test_support::RecordedRequest&) { return Reply::sse(sse_of(stream)); });
  auto options = gemini("gemini-pieces");
  options.common.tools = {weather_tool()};
  options.common.retry_config = one_quick_retry();
  auto invoker = GoogleLMInvoker::create(std::move(options));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    // The server is shared by both roads, so the count is taken anew before each call and the
    // check below looks at the difference.
    const auto before = server_.request_count();
    EventCollector events;
    try {
      InvokeOptions invoke_options;
      if (streamed) invoke_options.event_emitter = events.emitter();
      auto output = syncify(invoker->invoke("Weather?", std::move(invoke_options)));
      ADD_FAILURE() << "a call without a name was read: " << output.to_json().dump();
    } catch (const zintra_core::BaseError& e) {
      const std::string text = std::string(e.what()) + " " + e.debug_info().dump();
      EXPECT_NE(text.find("UnknownApiResponseError"), std::string::npos) << text;
      // NoneType in the message stands for a name that is absent, as opposed to one that is
      // present but empty.
      EXPECT_NE(text.find("`functionCall.name` must be the name of the called function, not NoneType"), std::string::npos)
          << text;
    }
    EXPECT_EQ(server_.request_count() - before, 1u) << "not retried";
  }
}

// Three parallel calls of one function, without ids (Gemini gives none): each gets an id of its
// own, the same on both roads, and their results go back named after the function, in order.
TEST_F(GoogleHardeningTest, ParallelCallsOfOneFunctionGetIdsOfTheirOwn) {
  // Each call has exactly one argument, which is why the check further down can take
  // `args.begin().value()` without knowing the key.
  const auto call = [](const char* name, const char* key, const char* value) {
    return Json{{"functionCall", {{"name", name}, {"args", {{key, value}}}}}};
  };
  // The get_time call stands between calls of get_weather, so numbering by position would differ
  // from numbering by function: the last call is the fourth overall but the third of get_weather.
  const Json calls = Json::array({call("get_weather", "city", "Paris"), call("get_weather", "city", "Lyon"),
                                  call("get_time", "zone", "CET"), call("get_weather", "city", "Nice")});
  const Json answer = parts_chunk(Json::array({{{"text", "All sunny."}}}), true);
  std::vector<Json> stream;
  // One call per chunk means that the numbering has to run over the whole stream. Counted within a
  // chunk, each get_weather would look like the single call of its function.
  for (const Json& part : calls) stream.push_back(parts_chunk(Json::array({part}), false));
  // The finish reason and the usage arrive in a closing chunk without parts, after the last call.
  stream.push_back(parts_chunk(Json::array(), true));
  // One handler serves the plain invocations and the tool round. It looks at the request itself: a
  // first turn has one content, while the second has three (question, calls, results) and so
  // receives the text answer.
  server_.on("POST", kGeminiPrefix + "gemini-parallel:generateContent", [&](const zintra_test_support::RecordedRequest& r) {
    // The second turn (with the results) gets the answer.
    return Reply::json((*r.json)["contents"].size() > 1 ? answer : parts_chunk(calls, true));
  });
  server_.on("POST", kGeminiPrefix + "gemini-parallel:streamGenerateContent",
             [&](const zintra_test_support::RecordedRequest&) { return Reply::sse(sse_of(stream)); });
  auto options = gemini("gemini-parallel");
  // These tools have functions, as the tool round at the end runs them. The fallback "?" would
  // show up in the compared results if an argument were lost on the way.
  options.common.tools = {
      zintra_core::Tool::from_sync("get_weather", "Weather of a city.",
                                   Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                   [](const Json& args) { return Json("sunny in " + args.value("city", std::string("?"))); }),
      zintra_core::Tool::from_sync("get_time", "Time in a zone.",
                                   Json{{"type", "object"}, {"properties", {{"zone", {{"type", "string"}}}}}},
                                   [](const Json& args) { return Json("noon in " + args.value("zone", std::string("?"))); })};
  auto invoker = GoogleLMInvoker::create(std::move(options));
  // A function called once keeps its plain name as the id, and one called several times has "#n"
  // appended, counted from 1. The first call already reads get_weather#1, so its id depends on
  // calls that come later in the reply.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"get_weather#1", "Paris"}, {"get_weather#2", "Lyon"}, {"get_time", "CET"}, {"get_weather#3", "Nice"}};
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    EventCollector events;
    InvokeOptions invoke_options;
    if (streamed) invoke_options.event_emitter = events.emitter();
    const auto output = syncify(invoker->invoke("Weather?", std::move(invoke_options)));
    const auto tool_calls = output.tool_calls();
    ASSERT_EQ(tool_calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(tool_calls[i].id, expected[i].first);
      EXPECT_EQ(tool_calls[i].args.begin().value(), expected[i].second);
    }
  }
  // The tool round: each result under its call's id, sent back named after its function.
  const auto output = syncify(invoker->invoke("Weather?", {.max_calls = 2}));
  EXPECT_EQ(output.text(), "All sunny.");
  // The last request on this route is the second turn, which carries the results.
  const Json sent = *server_.requests_to(kGeminiPrefix + "gemini-parallel:generateContent").back().json;
  ASSERT_EQ(sent["contents"].size(), 3u);
  const Json& results = sent["contents"][2]["parts"];
  ASSERT_EQ(results.size(), 4u);
  const std::vector<std::pair<const char*, const char*>> responses = {
      {"get_weather", "sunny in Paris"}, {"get_weather", "sunny in Lyon"}, {"get_time", "noon in CET"}, {"get_weather", "sunny in Nice"}};
  for (std::size_t i = 0; i < responses.size(); ++i) {
    // The name sent back is the function's, without the "#n" of the id. With three results named
    // get_weather, their order is what ties "sunny in Lyon" to the second call.
    EXPECT_EQ(results[i]["functionResponse"]["name"], responses[i].first) << results[i];
    EXPECT_EQ(results[i]["functionResponse"]["response"]["content"], responses[i].second) << results[i];
  }
  for (const Json& part : sent["contents"][1]["parts"]) EXPECT_FALSE(part["functionCall"]["name"].get<std::string>().empty());
}

TEST_F(GoogleHardeningTest, AVertexTokenRefusedWithInvalidGrantIsAnAuthenticationFailure) {
  // This route is registered before add_routes(), which brings a token endpoint too; the test
  // relies on the refusal being the one that answers.
  server_.on("POST", "/token",
             {Reply::json({{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}}, 400)});
  fake::add_routes(server_);
  auto options = vertex(fake::kModel);
  options.common.retry_config = one_quick_retry();
  auto invoker = GoogleLMInvoker::create(std::move(options));
  EXPECT_THROW(syncify(invoker->invoke("Hi")), exceptions::ProviderAuthError);
  EXPECT_EQ(server_.requests_to("/token").size(), 1u) << "an authentication failure is not retried";

  // A token endpoint that is failing for a moment stays a passing fault: retried.
  FakeServer busy;
  ScopedEnv vertex_base{"GOOGLE_VERTEX_BASE_URL", busy.base_url()};
  busy.on("POST", "/token", {Reply::json({{"error", "internal_failure"}}, 503)});
  fake::add_routes(busy);
  auto busy_options = vertex(fake::kModel);
  // vertex() points the token address at `server_`, so the credentials are replaced here;
  // otherwise the exchange would still meet the invalid_grant refusal.
  busy_options.credentials_info = service_account(busy.url("/token"));
  busy_options.common.retry_config = one_quick_retry();
  auto waiting = GoogleLMInvoker::create(std::move(busy_options));
  EXPECT_THROW(syncify(waiting->invoke("Hi")), exceptions::ProviderOverloadedError);
  // The first attempt and the one permitted retry both get the 503, hence two exchanges, and the
  // error of the last attempt reaches the caller.
  EXPECT_EQ(busy.requests_to("/token").size(), 2u);
}

TEST_F(GoogleHardeningTest, TheCallersHttpClientCarriesEveryCall) {
  fake::add_routes(server_);
  constexpr int kCalls = 20;
  for (const bool on_vertex : {false, true}) {
    SCOPED_TRACE(on_vertex ? "Vertex AI" : "Gemini API");
    // The server's counter runs on over both roads, so the connections of this road are the
    // difference from this value.
    const int before = server_.connections_accepted();
    // The client is created on the coroutine's executor, so the calls and the release run in that
    // one coroutine, not in a syncify for each. The closure is a temporary that lasts until
    // syncify returns, which the captures by reference depend on.
    const int used = syncify([&]() -> Task<int> {
      auto http = std::make_shared<zintra_clients::transport::HttpClient>(co_await boost::asio::this_coro::executor);
      auto options = on_vertex ? vertex(fake::kModel) : gemini(fake::kModel);
      options.common.client_config =
          schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = http});
      auto invoker = GoogleLMInvoker::create(std::move(options));
      for (int i = 0; i < kCalls; ++i) {
        auto invoking = invoker->invoke("Hi");
        co_await std::move(invoking);
      }
      auto released = invoker->release_resources();
      co_await std::move(released);
      // Read after the release, so a connection opened while releasing would be counted as well.
      co_return server_.connections_accepted() - before;
    }());
    // One kept-alive connection (the token exchange goes over it too), not one per call.
    EXPECT_EQ(used, 1);
  }
}

TEST_F(GoogleHardeningTest, BatchResultsPastTheCountLimitAreRefusedNamingIt) {
  using operations::batch_operations::MAX_BATCH_RESULTS;
  Json responses = Json::array();
  // The loop includes MAX_BATCH_RESULTS itself and so builds one result more than the limit, the
  // smallest number that must be refused. Empty objects are enough, as the count decides.
  for (std::size_t i = 0; i <= MAX_BATCH_RESULTS; ++i) responses.push_back(Json::object());
  server_.on("GET", "/v1beta/batches/too-many",
             {Reply::json({{"name", "batches/too-many"},
                           {"metadata", {{"state", "BATCH_STATE_SUCCEEDED"},
                                         {"output", {{"inlinedResponses", {{"inlinedResponses", std::move(responses)}}}}}}}})});
  auto invoker = GoogleLMInvoker::create(gemini(fake::kModel));
  try {
    syncify(invoker->batch().retrieve("batches/too-many"));
    ADD_FAILURE() << "the results were read whole";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The results of batch job 'batches/too-many' exceed the limit of " +
                                         std::to_string(MAX_BATCH_RESULTS) + " results per job.");
  }
}

}  // namespace google_hardening
}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
