// What docs/USER_GUIDE.md tells a program about a failed or a tool-using call, checked against the
// OpenAI invoker: which host a failed connection tried, why a structured answer was refused, and
// which events a tool round streams.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "../lm_invoker_test_kit.hpp"
#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

namespace fake = zintra_test_support::openai_fake;
using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;

constexpr const char* kKey = "sk-guide-secret-0123456789";

TEST(OpenAIGuide, AConnectionErrorNamesTheHostItTriedAndNoSecret) {
  // A base URL that goes nowhere (a server that has gone), with a key and a query that must not
  // show: the error says where the request went, so a base URL or variable that sent it elsewhere
  // than meant is plain without debug logging.
  std::string nowhere;
  {
    FakeServer gone;
    nowhere = gone.url("/gateway/v1");
  }
  auto o = options_for("gpt-4.1-mini");
  o.api_key = zintra_core::SecretStr(kKey);
  o.base_url = nowhere;
  auto invoker = OpenAILMInvoker::create(std::move(o));
  try {
    syncify(invoker->invoke("Hello"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::APIConnectionError& e) {
    const std::string original = e.debug_info().value("original_message", "");
    // The connection's own text: the request (method and redacted URL), then the transport's reason.
    EXPECT_NE(original.find("POST " + nowhere + "/responses"), std::string::npos) << original;
    EXPECT_NE(original.find("httpx.ConnectError"), std::string::npos) << original;
    // The verbose dump meant for logs carries it too; neither holds the key.
    const std::string dump = e.verbose();
    EXPECT_NE(dump.find(nowhere), std::string::npos) << dump;
    for (const std::string& text : {original, dump, std::string(e.what())})
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
}

// A record whose validation needs a field the model's answer lacks.
struct CityRecord {
  std::string city;
  long population = 0;
  static CityRecord from_json(const Json& value) {
    if (!value.contains("population")) throw zintra_core::ValueError("population: field required");
    return {value.at("city").get<std::string>(), value.at("population").get<long>()};
  }
  Json to_json() const { return {{"city", city}, {"population", population}}; }
  std::string repr() const { return "City(city='" + city + "')"; }
};

TEST(OpenAIGuide, AStructuredAnswerThatFailsValidationSaysWhyInItsText) {
  // The "structured" model answers {"city": "Paris"}, without the population the record needs.
  FakeServer server;
  fake::add_routes(server);
  auto o = options_for("structured");
  o.base_url = server.url("/v1");
  o.common.response_schema = schema::ModelClass::of<CityRecord>(
      "City", Json{{"title", "City"},
                   {"type", "object"},
                   {"properties", {{"city", {{"type", "string"}}}, {"population", {{"type", "integer"}}}}}});
  auto invoker = OpenAILMInvoker::create(std::move(o));
  try {
    syncify(invoker->invoke("The largest city of France?"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::InvokerRuntimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("population: field required"), std::string::npos) << what;
    EXPECT_NE(what.find("'City'"), std::string::npos) << what;
    EXPECT_TRUE(what.starts_with("[OpenAILMInvoker] ")) << what;
    EXPECT_FALSE(e.retryable());
    // The validator's own error stays the wrapped one.
    EXPECT_EQ(e.debug_info().value("original_message", ""), "population: field required");
  }
  // One request: an answer that does not fit is not asked again.
  EXPECT_EQ(server.requests_to("/v1/responses").size(), 1u);
}

TEST(OpenAIGuide, ToolRoundsStreamNoActivityOnlyWhatTheProviderDidItself) {
  // The first call answers the "rich" reply (a function call beside the provider's own web
  // search and MCP calls), the call after the tool's result the plain text.
  FakeServer server;
  server.on("POST", "/v1/responses", [](const RecordedRequest& r) {
    RecordedRequest asked = r;
    bool answered = false;
    for (const auto& item : (*r.json)["input"]) answered = answered || item.value("type", "") == "function_call_output";
    (*asked.json)["model"] = answered ? "gpt-4.1-mini" : "rich";
    return fake::responses_reply(asked);
  });
  std::atomic<int> runs = 0;
  auto weather = zintra_core::schema::Tool::from_sync(
      "get_weather", "The current weather of a city.",
      Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}},
      [&runs](const Json& args) -> Json {
        ++runs;
        return "Sunny in " + args.at("city").get<std::string>();
      });
  auto activity_types = [](const std::vector<CollectedEvent>& events) {
    std::multiset<std::string> types;
    for (const auto& event : events)
      if (event.type == "activity") types.insert(event.value.value("type", ""));
    return types;
  };

  // One call of the rich reply alone: the activities the provider reported.
  auto make = [&] {
    auto o = options_for("m");
    o.base_url = server.url("/v1");
    o.common.tools = {weather};
    return OpenAILMInvoker::create(std::move(o));
  };
  EventCollector single;
  auto asked = syncify(make()->invoke("Weather in Paris?", {.event_emitter = single.emitter()}));
  ASSERT_EQ(asked.tool_calls().size(), 1u);
  const auto provider_activities = activity_types(single.events());
  EXPECT_FALSE(provider_activities.empty());
  EXPECT_EQ(provider_activities.count("get_weather"), 0u);
  EXPECT_EQ(runs, 0);

  // With a tool round: the tool ran once, the same activities and no more, and the final output
  // is the model's answer, without the round's tool calls.
  EventCollector round;
  auto answered = syncify(make()->invoke("Weather in Paris?", {.event_emitter = round.emitter(), .max_calls = 3}));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(activity_types(round.events()), provider_activities);
  EXPECT_TRUE(answered.tool_calls().empty());
  EXPECT_EQ(answered.text(), fake::kText);
  EXPECT_EQ(server.requests_to("/v1/responses").size(), 3u);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
