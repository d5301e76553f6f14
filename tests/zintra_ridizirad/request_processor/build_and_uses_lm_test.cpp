// build_lm_request_processor and the UsesLM mixin: the builder's error order, the mixin's bound
// copies, class factories and structured-output reading, and both end to end against the
// loopback fake OpenAI server.
#include <gtest/gtest.h>

#include "processor_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/schema/component.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/request_processor/package.hpp"

namespace zintra_ridizirad::request_processor::testing {
namespace {

using exceptions::RidiziradValueError;
using lm_invoker::testing::EventCollector;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::ScopedEnv;
namespace openai_fake = zintra_test_support::openai_fake;

// The builder tests compare this message whole, so a change to the wording in the prompt builder
// has to be made here too.
constexpr const char* kNoTemplate =
    "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.";

// A host component that keeps one processor; its constructor takes the processor first.
class WeatherHost : public zintra_core::Component, public UsesLM {
 public:
  // The processor has to come first because the UsesLM factories build it themselves and hand
  // their remaining arguments on after it. The optional unit gives them something to forward, such
  // as "fahrenheit" or "kelvin".
  explicit WeatherHost(LMRequestProcessor::Ptr processor, std::string unit = "celsius") : unit(std::move(unit)) {
    // While this constructor runs, a CoastalWeatherHost is still a WeatherHost to the language. A
    // class name taken from the dynamic type here would be the base's, so the name bound to the
    // processor has to be settled after construction.
    set_lm_request_processor(std::move(processor));
  }
  std::string unit;
};
// Adds nothing but its own name to WeatherHost, which is enough for the tests to tell whether a
// derived or a base class name was reported.
class CoastalWeatherHost : public WeatherHost {
 public:
  using WeatherHost::WeatherHost;
};
// A host that never assigns its processor.
class ForgetfulHost : public zintra_core::Component, public UsesLM {};

TEST(BuildLMRequestProcessor, ThePromptBuilderComesFirstSoItsErrorWins) {
  // "cohere" has no LM invoker: had the invoker been built first, its error would show.
  EXPECT_EQ(raised_message<RidiziradValueError>([] { build_lm_request_processor("cohere/command-r"); }), kNoTemplate);
  // The same model id with a valid user template gets past the prompt builder, so a different
  // message comes back. With the check above, this fixes the order of the two build steps.
  EXPECT_NE(raised_message<RidiziradValueError>([] { build_lm_request_processor("cohere/command-r", nullptr, {}, "", "{query}"); }),
            kNoTemplate);
  // The template is given once by position and once in the keyword map. The clash is reported as a
  // TypeError, before the unsupported model id is noticed.
  EXPECT_EQ(raised_message<zintra_core::TypeError>([] {
              build_lm_request_processor("cohere/command-r", nullptr, {}, "", "{query}", Kwargs{{"user_template", "x"}});
            }),
            "PromptBuilder() got multiple values for keyword argument 'user_template'");
  // The structured-output factory keeps the same order: no config means no templates, and that
  // error comes out ahead of any complaint about the model.
  EXPECT_EQ(raised_message<RidiziradValueError>([] { UsesLM::with_structured_output<WeatherHost>("cohere/command-r", Json::object()); }),
            kNoTemplate);
}

TEST(BuildLMRequestProcessor, BuildsTheTemplatesAndThePromptBuilderKeywordsAndKeepsFunctionToolsByName) {
  Kwargs config;
  // One function tool and one native tool, the latter given as a plain string. Both go to the
  // invoker through the config, but the loop below expects just "lookup" in the processor's
  // dictionary.
  config.set_handle("tools", std::vector<schema::LMTool>{processor_tool("lookup"), std::string("web_search")});
  // Keywords left out and an empty keyword map must build the same processor, so both run through
  // identical checks.
  for (const std::optional<Kwargs>& kwargs : {std::optional<Kwargs>(), std::optional<Kwargs>(Kwargs())}) {
    auto processor = build_lm_request_processor("openai/gpt-4.1-mini", "sk-test", config, "", "{query}", kwargs);
    EXPECT_EQ(processor->class_name(), "LMRequestProcessor");
    EXPECT_EQ(processor->prompt_builder()->system_template, "");
    EXPECT_EQ(processor->prompt_builder()->user_template, "{query}");
    // An empty system template is stored as "" but yields no message. Formatting "{query}" with
    // "Hi" therefore gives one user message, not an empty system message followed by it.
    const auto messages = processor->prompt_builder()->format({{"query", "Hi"}});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].role, schema::MessageRole::USER);
    EXPECT_EQ(processor->lm_invoker()->class_name(), "OpenAILMInvoker");
    ASSERT_EQ(processor->tool_dict().size(), 1u) << "native tools stay out of the dictionary";
    EXPECT_EQ(processor->tool_dict().count("lookup"), 1u);
  }
  // The format call below supplies query but no role. The default from key_defaults fills that
  // gap, turning "You are {role}." into "You are helpful.", which stands first because the system
  // message precedes the user's.
  auto with_defaults = build_lm_request_processor("openai/gpt-4.1-mini", "sk-test", {}, "You are {role}.", "{query}",
                                                  Kwargs{{"key_defaults", {{"role", "helpful"}}}});
  EXPECT_EQ(std::get<std::string>(with_defaults->prompt_builder()->format({{"query", "Hi"}})[0].contents[0]),
            "You are helpful.");
}

TEST(UsesLM, EachHostKeepsACopyBoundToItsOwnClassName) {
  // One processor is handed to two hosts of different classes. If either host bound its name on
  // the shared object instead of on a copy, the other host or the original would show it.
  auto processor = std::make_shared<LMRequestProcessor>(user_prompt(), scripted_invoker("gpt-host"));
  WeatherHost plain(processor);
  CoastalWeatherHost coastal(processor);
  EXPECT_EQ(plain.lm_request_processor()->trace_component_name(), "WeatherHost");
  EXPECT_EQ(coastal.lm_request_processor()->trace_component_name(), "CoastalWeatherHost")
      << "a subclass reports its own name, although the base constructor assigned the processor";
  EXPECT_EQ(processor->trace_component_name(), "");
  EXPECT_NE(plain.lm_request_processor(), processor);
  EXPECT_EQ(plain.lm_request_processor(), plain.lm_request_processor()) << "reads copy nothing";
  // The copy is shallow: copy and original point to one invoker, so a change made on that invoker
  // shows through every holder.
  EXPECT_EQ(plain.lm_request_processor()->lm_invoker(), processor->lm_invoker());

  // Construction without a processor succeeds; the error comes on the first read and names the
  // concrete class.
  ForgetfulHost forgetful;
  EXPECT_EQ(raised_message<zintra_core::AttributeError>([&] { forgetful.lm_request_processor(); }),
            "'ForgetfulHost' object has no attribute '_lm_request_processor'");
  // The null check has to come before the stored processor is replaced, otherwise a failed call
  // would leave the host without one.
  EXPECT_THROW(plain.set_lm_request_processor(nullptr), zintra_core::TypeError);
  EXPECT_EQ(plain.lm_request_processor()->trace_component_name(), "WeatherHost") << "the processor assigned before stays";
}

TEST(UsesLM, ClassFactoriesBuildAFallbackProcessorAndPassTheRestToTheConstructor) {
  auto builder = user_prompt();
  auto invoker = scripted_invoker("gpt-factory");
  // The empty braces are the fallback list. What follows them, here the unit, goes to the host's
  // constructor after the processor that the factory makes.
  auto host = UsesLM::from_lm_components<CoastalWeatherHost>(builder, invoker, {}, "fahrenheit");
  EXPECT_EQ(host->unit, "fahrenheit");
  // The getter returns the base type, so the cast is what reveals the class. It also shows that
  // the copy bound to the host kept the derived class instead of being cut down to the base.
  auto processor = std::dynamic_pointer_cast<FallbackLMRequestProcessor>(host->lm_request_processor());
  ASSERT_NE(processor, nullptr) << "a fallback processor, even without fallbacks";
  EXPECT_TRUE(processor->fallback_lmrp().empty());
  EXPECT_EQ(processor->prompt_builder(), builder);
  EXPECT_EQ(processor->trace_component_name(), "CoastalWeatherHost");

  // From another processor only its prompt builder and invoker are kept.
  auto old_fallback = std::make_shared<LMRequestProcessor>(user_prompt(), scripted_invoker("old"));
  auto new_fallback = std::make_shared<LMRequestProcessor>(user_prompt(), scripted_invoker("new"));
  // This processor brings a fallback of its own, so the test can tell replacing the list from
  // merging two lists.
  FallbackLMRequestProcessor given(builder, invoker, {old_fallback});
  auto rebuilt = UsesLM::from_lm_request_processor<WeatherHost>(given, {new_fallback});
  auto rebuilt_processor = std::dynamic_pointer_cast<FallbackLMRequestProcessor>(rebuilt->lm_request_processor());
  ASSERT_NE(rebuilt_processor, nullptr);
  // The list holds pointers, so equality means that new_fallback itself is the single entry and
  // old_fallback is gone.
  EXPECT_EQ(rebuilt_processor->fallback_lmrp(), FallbackLMRequestProcessor::FallbackList{new_fallback});
  EXPECT_EQ(rebuilt_processor->lm_invoker(), given.lm_invoker());
  // Nothing was passed after the fallback list, so the constructor's default unit applies.
  EXPECT_EQ(rebuilt->unit, "celsius");
}

TEST(UsesLM, StructuredOutputReadingWarnsAndFallsBackOnEveryMiss) {
  const auto weather_class = schema::ModelClass::of<ProcessorWeatherRecord>(
      "Weather", Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
  schema::LMOutput with_mapping, with_empty_mapping, without, with_record;
  // A key that is present with a null value is not a miss: asking for "wind" here must give null
  // without a warning, while asking for "rain" gives the default.
  with_mapping.add_structured(Json{{"city", "Oslo"}, {"wind", nullptr}});
  with_empty_mapping.add_structured(Json::object());
  // Validation turns the mapping into a record object, whose fields are read as attributes. A miss
  // therefore says "Missing attribute", not "Missing key".
  with_record.add_structured(weather_class.model_validate(Json{{"city", "Rome"}}));
  struct Case {
    std::variant<schema::LMOutput, Json> input;
    std::string key;
    Json expected;
    std::optional<std::string> warning;
  };
  // An empty mapping inside an LMOutput counts as no structured output at all, so it gets the same
  // warning as an output with none. Arrays and strings are refused by type before the key matters,
  // and the type names in the messages are Python's.
  const std::vector<Case> cases = {
      {Json{{"city", "Oslo"}, {"wind", nullptr}}, "wind", nullptr, std::nullopt},
      {Json{{"city", "Oslo"}}, "wind", "calm", "Missing key 'wind' in LM output. Defaulting to 'calm'."},
      {with_mapping, "city", "Oslo", std::nullopt},
      {with_mapping, "rain", "calm", "Missing key 'rain' in LM output. Defaulting to 'calm'."},
      {with_empty_mapping, "city", "calm", "Missing structured output in LM output. Defaulting to 'calm'."},
      {without, "city", "calm", "Missing structured output in LM output. Defaulting to 'calm'."},
      {with_record, "city", "Rome", std::nullopt},
      {with_record, "rain", "calm", "Missing attribute 'rain' in structured output. Defaulting to 'calm'."},
      {Json::array({1}), "city", "calm", "Invalid LM output type: <class 'list'>. Defaulting to 'calm'."},
      {Json("text"), "city", "calm", "Invalid LM output type: <class 'str'>. Defaulting to 'calm'."},
  };
  WeatherHost host(std::make_shared<LMRequestProcessor>(user_prompt(), scripted_invoker("gpt-parse")));
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the warnings of earlier cases out of the count.
    LogCapture logs;
    // The table holds both LMOutput and plain Json inputs; visiting the variant passes each one
    // with its real type, so overload resolution picks the matching reader.
    const Json value = std::visit([&](const auto& input) { return host.parse_structured_output(input, c.key, "calm"); }, c.input);
    EXPECT_EQ(value, c.expected) << c.key;
    const auto warnings = logged_by(logs, "WeatherHost", Level::warning);
    // A case without an expected warning compares against an empty list, so an unexpected warning
    // fails the test as well.
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{}) << c.key;
  }
  LogCapture logs;
  // With no default argument the result is null, and the message ends in a bare None, where a
  // string default is quoted as 'calm'.
  EXPECT_EQ(host.parse_structured_output(Json(nullptr), "city"), nullptr);
  EXPECT_EQ(logged_by(logs, "WeatherHost", Level::warning),
            (std::vector<std::string>{"Invalid LM output type: <class 'NoneType'>. Defaulting to None."}));
}

class RequestProcessorOpenAI : public ::testing::Test {
 protected:
  RequestProcessorOpenAI() { openai_fake::add_routes(server_); }
  // The id carries the endpoint as well as the model, in the form openai/<base url>/v1:<model>.
  // This sends the requests to the loopback server, and the model part selects the scripted
  // behaviour, such as "rate-limited".
  std::string model_id(const std::string& model) const { return "openai/" + server_.base_url() + "/v1:" + model; }
  // Each comparison adds 0 or 1, so requests to other paths do not disturb the count.
  std::size_t responses_calls() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path == "/v1/responses";
    return count;
  }

  FakeServer server_;
  // The tests of this fixture pass no key of their own, so one has to be present in the
  // environment while processors are built and run.
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test-key"};
};

TEST_F(RequestProcessorOpenAI, StructuredOutputHostReadsTheModelsAnswer) {
  const Json schema{{"title", "Weather"},
                    {"type", "object"},
                    {"properties", {{"city", {{"type", "string"}}}}},
                    {"required", {"city"}},
                    {"additionalProperties", false}};
  // The config names just the user template. "kelvin" after it is forwarded to the WeatherHost
  // constructor, and the request below reads it back to fill {unit}.
  auto host = UsesLM::with_structured_output<WeatherHost>(model_id("structured"), schema,
                                                          {.user_template = "Where is it sunny? Answer in {unit}."}, "kelvin");
  EXPECT_EQ(host->unit, "kelvin");
  auto out = syncify(host->lm_request_processor()->process({{"unit", host->unit}}));
  EXPECT_EQ(host->parse_structured_output(out, "city"), "Paris");
  const auto requests = server_.requests();
  // Without this assertion the loop below would pass when no request matched the path, having
  // checked nothing.
  ASSERT_EQ(responses_calls(), 1u);
  for (const auto& request : requests)
    if (request.path == "/v1/responses") {
      // The schema has to travel in the request's text.format field, as the API's own structured
      // output, and not merely as words in the prompt.
      EXPECT_EQ(request.json->at("text").at("format").at("type"), "json_schema");
    }
}

TEST_F(RequestProcessorOpenAI, FallbackAfterARateLimitGivesTheSameAnswerStreamedAndNot) {
  auto primary = build_lm_request_processor(model_id("rate-limited"), nullptr, {}, "", "{query}");
  auto backup = build_lm_request_processor(model_id("gpt-4.1-mini"), nullptr, {}, "", "{query}");
  // The primary is taken apart into its builder and invoker, while the backup goes in as a whole
  // processor that keeps its own.
  auto processor = std::make_shared<FallbackLMRequestProcessor>(primary->prompt_builder(), primary->lm_invoker(),
                                                                FallbackLMRequestProcessor::FallbackList{backup});
  LogCapture logs;
  auto standard = syncify(processor->process({{"query", "Hello"}}));
  EventCollector events;
  auto streamed = syncify(processor->process({{"query", "Hello"}}, {.event_emitter = events.emitter()}));
  EXPECT_EQ(standard.text(), openai_fake::kText);
  EXPECT_EQ(streamed.text(), openai_fake::kText);
  // The rate-limited attempt must emit no text of its own: the stream holds the backup's answer
  // once, equal to the final output.
  EXPECT_EQ(events.text(), openai_fake::kText);
  // Each process call sends two requests, one refused by the rate limit and one answered by the
  // backup, so two calls make 2 x 2 = 4. A retry inside the invoker would raise this number.
  EXPECT_EQ(responses_calls(), 4u);
  const std::string warning =
      "Processor 'openai/rate-limited' failed with ProviderRateLimitError. Falling back to next processor.";
  EXPECT_EQ(logged_by(logs, "FallbackLMRequestProcessor", Level::warning), (std::vector<std::string>{warning, warning}));
}

}  // namespace
}  // namespace zintra_ridizirad::request_processor::testing
