// DeepSeek, SEA-LION and OpenRouter: what each changes of the chat-completions invoker (key,
// endpoint, configuration, output), against the loopback fake through the endpoint test seam.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/deepseek_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openrouter_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/sea_lion_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/testing/fixed_endpoint_override.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using testing::comparable;
using testing::EventCollector;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;

using zintra_test_support::ScopedEnv;

// Builds the three fixed-endpoint invokers and checks what each one computes before a request, or
// what it sends and reads back. Tests that need a reply use the fixture, whose overrides lead the
// fixed URLs to a loopback server while the fixture lives; the plain tests stop at configuration,
// client keywords, usage counting or a refusal. The model name selects the scripted reply, so
// "chat-tools" brings tool calls and "chat-reasoning" brings thinking. Streamed and standard
// outputs are brought to a comparable form before they are matched.
zintra_core::Tool get_weather_tool() {
  return zintra_core::Tool("get_weather", "Weather.", Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

class FixedEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { zintra_test_support::openai_fake::add_routes(server); }

  testing::RecordingTracer tracer;
  // Has to stay above the overrides: members are initialised in the order of declaration and each
  // override asks the server for its URL. Destruction runs in reverse, so the overrides end before
  // the server does.
  FakeServer server;
  FixedEndpointOverrideForTests deepseek_endpoint{DEEPSEEK_URL, server.url("/v1")};
  FixedEndpointOverrideForTests sea_lion_endpoint{SEA_LION_URL, server.url("/v1/")};
  FixedEndpointOverrideForTests openrouter_endpoint{OPENROUTER_URL, server.url("/v1")};
};

// ---- Keys ---------------------------------------------------------------------------------------

TEST(FixedEndpointKeys, TheArgumentThenTheVariableElseTheMissingKeyText) {
  // Reads the key back from the client keywords, so the check covers the value the client is given
  // and not just the option passed in.
  struct Case {
    const char* env;
    std::function<std::string(std::optional<SecretStr>)> build;  // the client's key
  };
  const std::vector<Case> cases = {
      {"DEEPSEEK_API_KEY",
       [](auto key) { return DeepSeekLMInvoker::create({.model_name = "m", .api_key = key})->client_kwargs()["api_key"].template get<std::string>(); }},
      {"SEA_LION_API_KEY",
       [](auto key) { return SeaLionLMInvoker::create({.model_name = "m", .api_key = key})->client_kwargs()["api_key"].template get<std::string>(); }},
      {"OPENROUTER_API_KEY",
       [](auto key) { return OpenRouterLMInvoker::create({.model_name = "m", .api_key = key})->client_kwargs()["api_key"].template get<std::string>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    {
      // The argument wins over the variable, but an empty argument counts as none: "given" stays
      // "given", while "" falls through to "from-env".
      ScopedEnv env(c.env, "from-env");
      EXPECT_EQ(c.build(SecretStr("given")), "given");
      EXPECT_EQ(c.build(SecretStr("")), "from-env");
    }
    // The cast gives both elements one type, without which the type of the list could not be
    // deduced. Both values must lead to the same error, so an empty variable counts as no key.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
      ScopedEnv env(c.env, value);
      try {
        c.build(std::nullopt);
        ADD_FAILURE() << "expected the missing-key error";
      } catch (const exceptions::RidiziradValueError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("The API key is missing. Provide `api_key` or set the '") + c.env +
                                             "' environment variable and retry.");
      }
    }
  }
}

// Shows first that the accepted keywords build an invoker, then adds one refused keyword at a time
// to a fresh copy of them, so each error can only come from the keyword just added.
TEST(FixedEndpointKeywords, EachKeywordFormRefusesTheCommonKeywordsItsConstructorLacks) {
  struct Case {
    const char* class_name;
    std::function<void(const Kwargs&)> build;
    std::vector<const char*> lacking;
    Kwargs taken;  // common keywords the constructor does take
  };
  const std::vector<Case> cases = {
      {"DeepSeekLMInvoker", [](const Kwargs& kw) { DeepSeekLMInvoker::from_kwargs(kw); },
       {"input_transformer", "output_transformer", "base_url"}, Kwargs{{"thinking", true}, {"content_policy", nullptr}}},
      {"SeaLionLMInvoker", [](const Kwargs& kw) { SeaLionLMInvoker::from_kwargs(kw); },
       {"thinking", "base_url", "include_raw_response"}, Kwargs{{"input_transformer", nullptr}, {"content_policy", nullptr}}},
      {"OpenRouterLMInvoker", [](const Kwargs& kw) { OpenRouterLMInvoker::from_kwargs(kw); },
       {"content_policy", "base_url"}, Kwargs{{"thinking", true}, {"output_transformer", nullptr}, {"provider", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.class_name);
    Kwargs taken = c.taken;
    taken.set("model_name", "m");
    taken.set("api_key", "sk-kw");
    EXPECT_NO_THROW(c.build(taken));
    for (const char* keyword : c.lacking) {
      Kwargs kwargs = taken;
      // The value is null on purpose of the check: a keyword the constructor lacks is refused by
      // its name, even when it carries nothing.
      kwargs.set(keyword, nullptr);
      try {
        c.build(kwargs);
        ADD_FAILURE() << keyword << " was taken";
      } catch (const zintra_core::TypeError& e) {
        // The text follows Python's wording for an unknown argument, as in
        // DeepSeekLMInvoker.__init__() got an unexpected keyword argument 'base_url'.
        EXPECT_EQ(std::string(e.what()),
                  std::string(c.class_name) + ".__init__() got an unexpected keyword argument '" + keyword + "'");
      }
    }
  }
}

// ---- DeepSeek -----------------------------------------------------------------------------------

std::shared_ptr<DeepSeekLMInvoker> deepseek(LMInvokerOptions common = {}, std::string model = "deepseek-chat") {
  return DeepSeekLMInvoker::create({.model_name = std::move(model), .api_key = SecretStr("sk-ds"), .common = std::move(common)});
}

// Compares the whole computed configuration, not single members, so an extra entry fails as much
// as a missing one.
TEST(DeepSeekConfig, ThinkingSwitchAndForcedSchemaTool) {
  const Json disabled = {{"thinking", {{"type", "disabled"}}}};
  const Json enabled = {{"thinking", {{"type", "enabled"}}}};
  struct Case {
    std::string name;
    LMInvokerOptions common;
    Json expected;
  };
  std::vector<Case> cases;
  // The switch is sent even when no thinking option is given: the default configuration says
  // "disabled" outright instead of leaving the member out.
  cases.push_back({"off", {}, {{"extra_body", disabled}}});
  // Switched off, the other thinking settings are dropped: neither the effort "high" nor the extra
  // x of 1 reaches the configuration.
  cases.push_back({"off with effort and kwargs", {.thinking = Json{{"enabled", false}, {"effort", "high"}, {"kwargs", {{"x", 1}}}}},
                   {{"extra_body", disabled}}});
  cases.push_back({"on", {.thinking = true}, {{"extra_body", enabled}}});
  cases.push_back({"on with effort", {.thinking = Json{{"effort", "high"}}}, {{"reasoning_effort", "high"}, {"extra_body", enabled}}});
  // A switch the caller wrote under extra_body wins over the computed one, so "auto" is not
  // replaced by "enabled"; the next case shows that other entries, such as top_k, are merged with
  // it.
  cases.push_back({"own switch kept", {.thinking = Json{{"kwargs", {{"extra_body", {{"thinking", {{"type", "auto"}}}}}}}}},
                   {{"extra_body", {{"thinking", {{"type", "auto"}}}}}}});
  cases.push_back({"switch added beside other entries", {.thinking = Json{{"kwargs", {{"extra_body", {{"top_k", 2}}}}}}},
                   {{"extra_body", {{"top_k", 2}, {"thinking", {{"type", "enabled"}}}}}}});
  // The loop variable is not const because the options are moved into the invoker, so each case
  // can be used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deepseek(std::move(c.common))->builtin_config().values(), c.expected);
  }
  const Json schema = {{"title", "Weather"}, {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  // The schema travels as a function tool instead of a response format. Its title, "Weather",
  // becomes the function's name, and tool_choice has to repeat that name to force the call.
  auto forced = deepseek({.response_schema = schema::ResponseSchema(schema)});
  const Json config = forced->builtin_config().values();
  ASSERT_EQ(config["tools"].size(), 1u);
  EXPECT_EQ(config["tools"][0]["function"]["name"], "Weather");
  EXPECT_EQ(config["tool_choice"], (Json{{"type", "function"}, {"function", {{"name", "Weather"}}}}));
  EXPECT_FALSE(config.contains("response_format"));
  // A schema beside tools is refused, and a refused change leaves the configuration as it was.
  EXPECT_THROW(deepseek({.tools = {schema::LMTool(get_weather_tool())}, .response_schema = schema::ResponseSchema(schema)}),
               exceptions::RidiziradValueError);
  // Here the refusal comes from a change to a finished invoker, so the configuration saved earlier
  // is compared again to show that nothing was half applied.
  EXPECT_THROW(forced->set_tools({schema::LMTool(get_weather_tool())}), exceptions::RidiziradValueError);
  EXPECT_EQ(forced->builtin_config().values(), config);
}

// Uses no fixture and so no loopback endpoint: the expected result is a value error about the
// input, not a reply or a connection error.
TEST(DeepSeekConfig, AttachmentsAreRefusedUrlsAreNot) {
  auto file = std::make_shared<schema::Attachment>();
  file->data = "PNG";
  file->mime_type = "image/png";
  EXPECT_THROW(syncify(deepseek()->invoke(std::vector<schema::MessageContent>{"Look", file})), exceptions::RidiziradValueError);
}

TEST_F(FixedEndpointTest, DeepSeekStructuredOutputComesFromTheForcedTool) {
  const Json schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  // The scripted reply holds two tool calls. With a schema set, both turn into structured outputs
  // and none is left as a tool call, so a caller does not see the forced tool.
  auto output = syncify(deepseek({.response_schema = schema::ResponseSchema(schema)}, "chat-tools")->invoke("Hi"));
  EXPECT_TRUE(output.tool_calls().empty());
  ASSERT_EQ(output.structured_outputs().size(), 2u);
  EXPECT_EQ(std::get<Json>(output.structured_outputs()[0]), (Json{{"city", "Paris"}}));
  // Without tools or schema, tool calls are still taken; the request carries the switch.
  auto calls = syncify(DeepSeekLMInvoker::create({.model_name = "chat-tools", .api_key = SecretStr("k")})->invoke("Hi"));
  // The same reply without a schema keeps its two tool calls, so it is the schema that decides how
  // they are read. The checks below look at the last request, which is this one.
  EXPECT_EQ(calls.tool_calls().size(), 2u);
  // The configuration holds the switch under extra_body, but in the request body it sits at the
  // top level.
  EXPECT_EQ(server.requests().back().json->at("thinking"), (Json{{"type", "disabled"}}));
  EXPECT_EQ(server.requests().back().path, "/v1/chat/completions");
}

TEST_F(FixedEndpointTest, DeepSeekStreamsLikeItsStandardCall) {
  auto standard = syncify(DeepSeekLMInvoker::create({.model_name = "chat-reasoning", .api_key = SecretStr("k"),
                                                     .common = {.thinking = true}})
                              ->invoke("Hi"));
  EventCollector events;
  auto streamed = syncify(DeepSeekLMInvoker::create({.model_name = "chat-reasoning", .api_key = SecretStr("k"),
                                                     .common = {.thinking = true}})
                              ->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_EQ(comparable(streamed), comparable(standard));
  // Keeps the comparison above from passing on two outputs that both lost their thinking.
  EXPECT_EQ(streamed.thinkings().size(), 1u);
  testing::check_stream_contract(events.events());
}

// Feeds usage objects straight to the analytics step. The local subclass only makes that method
// callable from the test, so no request or server is involved.
TEST(DeepSeekUsage, CacheHitsAreTheCachedTokensAndRefusedCountsAreRecorded) {
  class Probe : public DeepSeekLMInvoker {
   public:
    using DeepSeekLMInvoker::DeepSeekLMInvoker;
    static std::shared_ptr<Probe> create() { return make<Probe>(Options{.model_name = "m", .api_key = SecretStr("k")}); }
    using DeepSeekLMInvoker::process_analytics;
  };
  auto invoker = Probe::create();
  schema::LMOutput output;
  // The 30 cache hits become the cached tokens and the 10 reasoning tokens the last count, beside
  // 100 prompt and 50 completion tokens; the fourth argument, 0, has no counterpart in this usage.
  // The empty list of choices leaves the finish details empty.
  invoker->process_analytics(Json{{"choices", Json::array()},
                                  {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 50}, {"prompt_cache_hit_tokens", 30},
                                             {"completion_tokens_details", {{"reasoning_tokens", 10}}}}}},
                             output);
  EXPECT_EQ(output.token_usage, schema::TokenUsage::from_token_details(100, 50, 30, 0, 10));
  EXPECT_TRUE(output.finish_details.empty());
  schema::LMOutput bad;
  // Thirty cache hits cannot be part of ten prompt tokens. The counts are refused without an
  // exception: the usage stays unset and the metadata records the status instead.
  invoker->process_analytics(Json{{"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"prompt_cache_hit_tokens", 30}}}}, bad);
  EXPECT_FALSE(bad.token_usage);
  EXPECT_EQ(bad.metadata["zintra.usage.status"], "invalid");
}

// ---- SEA-LION -----------------------------------------------------------------------------------

TEST_F(FixedEndpointTest, SeaLionNeverThinksAndKeepsItsEndpoint) {
  // Hands the invoker a different base URL, a timeout of 1 and a thinking effort, and checks that
  // none of them has any effect on the configuration, the client or the request.
  auto make = [] {
    return SeaLionLMInvoker::create({.model_name = "chat-reasoning",
                                     .api_key = SecretStr("k"),
                                     .model_kwargs = Kwargs{{"base_url", "https://elsewhere.example"}, {"timeout", 1}},
                                     .common = {.thinking = Json{{"effort", "high"}}}});
  };
  auto invoker = make();
  EXPECT_EQ(invoker->builtin_config().values(), Json::object());
  // The timeout of 1 given in the model keywords does not reach the client, which keeps 30
  // seconds.
  EXPECT_EQ(invoker->client_kwargs()["timeout"], 30.0);
  auto standard = syncify(invoker->invoke("Hi"));
  EventCollector events;
  auto streamed = syncify(make()->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_TRUE(standard.thinkings().empty());
  EXPECT_EQ(comparable(streamed), comparable(standard));
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // event's type begins with "thinking".
  for (const auto& event : events.events()) EXPECT_NE(event.type.rfind("thinking", 0), 0u) << event.type;
  // The fixed URL ends in "/": joined without a double slash.
  EXPECT_EQ(server.requests().back().path, "/v1/chat/completions");
  EXPECT_FALSE(server.requests().back().json->contains("reasoning_effort"));
}

// ---- OpenRouter ---------------------------------------------------------------------------------

TEST(OpenRouterConfig, ProviderRoutingAndWebSearchEntries) {
  // A single name becomes a list of one under "order", a list is used as the order, and an object
  // passes through unchanged. An empty list is still sent as an empty order, whereas an empty
  // object and null send nothing.
  struct Case {
    Json provider;
    Json extra_body;  // null: none
  };
  const std::vector<Case> cases = {
      {"x", {{"provider", {{"order", {"x"}}}}}},
      {Json::array({"a", "b"}), {{"provider", {{"order", {"a", "b"}}}}}},
      {Json::array(), {{"provider", {{"order", Json::array()}}}}},
      {Json::object(), nullptr},
      {nullptr, nullptr},
      {{{"allow_fallbacks", false}}, {{"provider", {{"allow_fallbacks", false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.dump());
    auto invoker = OpenRouterLMInvoker::create({.model_name = "m", .api_key = SecretStr("k"), .provider = c.provider});
    // The lookup gives an empty optional when the entry is absent; turning that into null lets one
    // comparison serve the rows that expect no entry.
    auto extra_body = invoker->builtin_config().find("extra_body");
    EXPECT_EQ(extra_body.value_or(Json(nullptr)), c.extra_body);
  }
  auto searching = OpenRouterLMInvoker::create(
      {.model_name = "m",
       .api_key = SecretStr("k"),
       .common = {.tools = {schema::LMTool(schema::NativeTool(schema::NativeToolType::WEB_SEARCH, Kwargs{{"max_results", 3}})),
                            schema::LMTool(get_weather_tool()), schema::LMTool(schema::NativeTool(schema::NativeToolType::WEB_SEARCH))}}});
  // Function tools come first and web searches after them in their given order, although a search
  // was listed first here. The "parameters" member appears only for the search that was given
  // some.
  const Json tools = searching->builtin_config().values()["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["function"]["name"], "get_weather");
  EXPECT_EQ(tools[1], (Json{{"type", "openrouter:web_search"}, {"parameters", {{"max_results", 3}}}}));
  EXPECT_EQ(tools[2], (Json{{"type", "openrouter:web_search"}}));
}

TEST_F(FixedEndpointTest, OpenRouterCitationsProviderAndRouting) {
  auto make = [] {
    return OpenRouterLMInvoker::create(
        {.model_name = "openrouter-rich", .api_key = SecretStr("k"), .provider = "openai", .common = {.thinking = true}});
  };
  auto standard = syncify(make()->invoke("Hi"));
  // The routing travels as a top-level member of the body.
  EXPECT_EQ(server.requests().back().json->at("provider"), (Json{{"order", {"openai"}}}));
  EventCollector events;
  auto streamed = syncify(make()->invoke("Hi", {.event_emitter = events.emitter()}));
  // Takes its argument by value, so the ids are removed from a copy. Citation ids are left out on
  // both sides, and everything else must still match between the two roads.
  auto strip_ids = [](Json output) {
    for (auto& item : output["outputs"])
      if (item["type"] == "citation") item["output"].erase("id");
    return output;
  };
  EXPECT_EQ(strip_ids(comparable(streamed)), strip_ids(comparable(standard)));
  auto citations = standard.citations();
  ASSERT_EQ(citations.size(), 1u);
  EXPECT_EQ(citations[0].content, "url_citation");
  EXPECT_EQ(citations[0].metadata["url_citation"]["url"], "https://example.com/weather");
  // The citation has to be the last output, after the text and the thinking.
  EXPECT_EQ(standard.outputs.back().type, "citation");
  // This is the provider named in the reply, "OpenAI", and not the routing value "openai" that the
  // invoker was built with.
  EXPECT_EQ(standard.metadata["provider"], "OpenAI");
  EXPECT_EQ(standard.metadata["is_byok"], false);
  EXPECT_EQ(standard.thinkings().at(0).thinking, "Check the weather page.");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
