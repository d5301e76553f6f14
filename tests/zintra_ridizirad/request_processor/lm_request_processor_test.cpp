// LMRequestProcessor over the scripted invoker: the call limit, named options that bind to
// parameters, component names on spans, copies, tools and the invoker form for components.
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"

#include <gtest/gtest.h>

#include "processor_test_support.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::request_processor::testing {
namespace {

using exceptions::RidiziradValueError;
using lm_invoker::testing::EventCollector;
using lm_invoker::testing::RecordingTracer;
using zintra_core::concurrency::syncify;

TEST(LMRequestProcessor, TheCallLimitIsMaxLmCallsOnlyWhenToolsRunAutomatically) {
  struct Case {
    bool auto_execute_tools;
    int max_lm_calls;
    std::size_t model_calls;  // the model asks for the tool on every call
  };
  // With automatic tools off the limit is not consulted: 5 still gives one call, and 0 is not
  // refused. With them on, a model that keeps asking for the tool is called exactly as often as
  // the limit allows, once for 1 and three times for 3.
  for (const Case& c : {Case{false, 5, 1}, Case{false, 0, 1}, Case{true, 1, 1}, Case{true, 3, 3}}) {
    // Three tool-call steps cover the largest case; the cases with one call leave the other two
    // unused.
    auto invoker = scripted_invoker("gpt-limit", {tool_call_step(), tool_call_step(), tool_call_step()},
                                    {processor_tool("lookup")});
    LMRequestProcessor processor(user_prompt(), invoker);
    auto out = syncify(processor.process(
        {{"query", "Q"}}, {.auto_execute_tools = c.auto_execute_tools, .max_lm_calls = c.max_lm_calls}));
    EXPECT_EQ(invoker->attempts().size(), c.model_calls) << c.auto_execute_tools << " " << c.max_lm_calls;
    // The last call's tool call stays unexecuted in the output.
    EXPECT_EQ(out.tool_calls().size(), 1u);
  }

  // A limit below 1 is the invoker's refusal, after the prompt was formatted and before any call.
  auto invoker = scripted_invoker("gpt-limit");
  LMRequestProcessor processor(user_prompt(), invoker);
  // No value is given for auto_execute_tools, so this refusal also shows that automatic tools are
  // on by default. The message speaks of `max_calls`, the invoker's parameter, not of the option
  // the caller set.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(processor.process({{"query", "Q"}}, {.max_lm_calls = 0})); }),
            "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  // Two things are wrong here, a missing query and a limit of 0. The missing key is reported,
  // which fixes the order of the two steps.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(processor.process({}, {.max_lm_calls = 0})); }).rfind(
                "Missing required keys: ", 0),
            0u)
      << "the prompt is formatted before the limit is checked";
  // Neither refused request got as far as a model call.
  EXPECT_TRUE(invoker->attempts().empty());
}

TEST(LMRequestProcessor, NamedOptionsOfParameterNamesBindToTheParametersAndNeverReachTheTemplates) {
  auto invoker = scripted_invoker("gpt-bind", {ScriptStep::text("A"), ScriptStep::text("B")});
  LMRequestProcessor processor(user_prompt("{query}"), invoker);
  const Json history = Json::array({schema::Message::user(std::string("Hi")).to_json(), schema::Message::assistant(std::string("Hello")).to_json()});
  EventCollector events;
  // Of these entries only query belongs to the template; the others carry names of process()
  // parameters. The limit of 0 is accepted because auto_execute_tools is bound to false; with
  // tools on it would be refused.
  Kwargs kwargs{{"query", "Q"},
                {"history", history},
                {"hyperparameters", {{"temperature", 0.5}}},
                {"auto_execute_tools", false},
                {"max_lm_calls", 0},
                {"trace_attributes", {{"team", "search"}}}};
  // The emitter is a C++ object, not a JSON value, so it is set as a handle.
  kwargs.set_handle("event_emitter", events.emitter());
  zintra_core::logging::LogCapture logs;
  auto out = syncify(processor.process(std::move(kwargs)));
  EXPECT_EQ(out.text(), "A");
  const auto attempt = invoker->attempts().at(0);
  // Two history messages plus the formatted query make three, with the history in front.
  ASSERT_EQ(attempt.formatted_messages.size(), 3u) << "the history, then the user message";
  EXPECT_EQ(attempt.formatted_messages[0].at("contents"), Json::array({"Hi"}));
  EXPECT_EQ(last_user_text(*invoker), "Q");
  EXPECT_EQ(attempt.config_values.at("temperature"), 0.5);
  EXPECT_TRUE(attempt.stream) << "the emitter bound to event_emitter";
  // A parameter name passed on to the prompt builder would be an unknown variable there and show
  // up in this log line.
  EXPECT_FALSE(logs.contains("Ignoring extra keys")) << "no parameter name reached the prompt builder";

  // A parameter given the wrong kind of value is refused before anything runs.
  EXPECT_EQ(raised_message<zintra_core::TypeError>([&] {
              syncify(processor.process({{"query", "Q"}, {"max_lm_calls", "three"}}));
            }),
            "process() argument 'max_lm_calls' must be an int, not str");
  // The count stays at the one earlier attempt, and the scripted answer "B" is left unused.
  EXPECT_EQ(invoker->attempts().size(), 1u);
}

TEST(LMRequestProcessor, ComponentNameReachesEverySpanOnACopyOfTheCallersAttributes) {
  const std::string key = observability::SpanAttribute::COMPONENT_NAME;
  struct Case {
    std::string bound;
    Json caller;
    std::optional<std::string> reported;  // nullopt: no component name on the span
  };
  // A bound name wins over one the caller puts in the attributes; without a bound name the
  // caller's stands; with neither, the span has no name. Other attributes such as "team" are kept
  // in each case.
  const std::vector<Case> cases = {
      {"", nullptr, std::nullopt},
      {"", Json{{"team", "a"}}, std::nullopt},
      {"", Json{{key, "Caller"}}, "Caller"},
      {"Summarizer", nullptr, "Summarizer"},
      {"Summarizer", Json::object(), "Summarizer"},
      {"Summarizer", Json{{key, "Caller"}, {"team", "a"}}, "Summarizer"},
  };
  for (const auto& c : cases) {
    RecordingTracer tracer;
    // A tool call followed by a text answer makes the loop call the model twice, so the name can
    // be checked on the second call as well as on the first.
    auto invoker = scripted_invoker("gpt-trace", {tool_call_step(), ScriptStep::text("done")}, {processor_tool("lookup")});
    auto processor = std::make_shared<LMRequestProcessor>(user_prompt(), invoker);
    auto bound = c.bound.empty() ? processor : processor->with_trace_component_name(c.bound);
    const Json caller = c.caller;
    // The processor has to add the name to a copy of these attributes, since the caller may reuse
    // its mapping for other requests.
    syncify(bound->process({{"query", "Q"}}, {.trace_attributes = caller}));
    EXPECT_EQ(caller, c.caller) << "the caller's mapping is never changed";
    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), 2u) << "both calls of the tool loop";
    for (const auto& span : spans) {
      EXPECT_EQ(span_component_name(span), c.reported) << c.bound;
      if (c.caller.contains("team")) {
        EXPECT_TRUE(span.has_attribute("team"));
      }
    }
  }
}

TEST(LMRequestProcessor, BoundCopiesAreIndependentAndShareTheBuilderAndInvoker) {
  auto invoker = scripted_invoker("gpt-copy", {}, {processor_tool("lookup")});
  auto builder = user_prompt();
  auto processor = std::make_shared<LMRequestProcessor>(builder, invoker);
  auto first = processor->with_trace_component_name("First");
  auto second = processor->with_trace_component_name("Second");
  EXPECT_EQ(processor->trace_component_name(), "");
  EXPECT_EQ(first->trace_component_name(), "First");
  EXPECT_EQ(second->trace_component_name(), "Second");
  EXPECT_EQ(first->class_name(), "LMRequestProcessor");
  EXPECT_EQ(first->prompt_builder(), builder);
  EXPECT_EQ(first->lm_invoker(), processor->lm_invoker());

  // Tools: the invoker gets every tool, the dictionary the later of two with one name; only the
  // processor set on gets a new dictionary.
  processor->set_tools({processor_tool("lookup", "first"), processor_tool("lookup", "second"), processor_tool("sum")});
  // The invoker keeps both tools named "lookup", so it counts three, while the dictionary is keyed
  // by name and counts two.
  EXPECT_EQ(invoker->tools().size(), 3u);
  ASSERT_EQ(processor->tool_dict().size(), 2u);
  EXPECT_EQ(processor->tool_dict().at("lookup").description(), "second");
  // The earlier copy still has its old single "lookup", although it shares the invoker whose tools
  // have just changed.
  EXPECT_EQ(first->tool_dict().size(), 1u) << "a copy made earlier keeps its dictionary";
  processor->clear_tools();
  EXPECT_TRUE(processor->tool_dict().empty());
  // Clearing has to reach both places, the processor's dictionary and the shared invoker.
  EXPECT_TRUE(invoker->tools().empty());

  // A refused tool leaves the dictionary as it was.
  processor->set_tools({processor_tool("kept")});
  // The scripted invoker refuses the native tool. It has to be given the tools before the
  // dictionary is rebuilt, or a refusal would leave the processor without "kept".
  EXPECT_THROW(processor->set_tools({std::string("web_search")}), RidiziradValueError);
  EXPECT_EQ(processor->tool_dict().count("kept"), 1u);
}

TEST(LMRequestProcessor, TheInvokerFormIsACopyCarryingThePromptBuilderAndTheOriginalStaysBare) {
  auto invoker = scripted_invoker("gpt-cascade", {ScriptStep::text("from copy")});
  // The invoker's own prompt namespace exists already; the copy must still not touch it.
  (void)invoker->prompt();
  auto builder = user_prompt("Say {query}");
  LMRequestProcessor processor(builder, invoker);
  // Conversion copies the invoker and puts the prompt builder on the copy's prompt namespace. A
  // plain processor has no fallbacks, so that list is empty.
  LMInvokerCascade cascade = processor.to_lm_invoker_cascade();
  ASSERT_NE(cascade.lm_invoker, nullptr);
  EXPECT_NE(cascade.lm_invoker, processor.lm_invoker());
  EXPECT_TRUE(cascade.fallback_lms.empty());
  EXPECT_EQ(cascade.lm_invoker->prompt().prompt_builder(), builder);
  EXPECT_EQ(invoker->prompt().prompt_builder(), nullptr);
  // Variables go to the prompt namespace, which formats them with the carried builder, so the
  // cascade's invoker can be used without the processor.
  auto out = syncify(cascade.lm_invoker->prompt().invoke({{"query", "hi"}}));
  EXPECT_EQ(out.text(), "from copy");
  // The request was made on the copy but is read from the original, so the two share one script
  // and one record of attempts.
  EXPECT_EQ(last_user_text(*invoker), "Say hi") << "the copy runs the same provider script";

  // Without a prompt builder the prompt namespace refuses.
  LMRequestProcessor bare(nullptr, invoker);
  // A processor may be built with a null prompt builder; the refusal comes when the invoker form
  // is asked for.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { bare.to_lm_invoker_cascade(); }),
            "Prompt builder input is required. Provide prompt_builder or at least one template.");
}

TEST(LMRequestProcessor, ASuccessfulRequestLogsItsResultAndAFailedOneNothing) {
  auto invoker = scripted_invoker("gpt-log", {ScriptStep::text("logged"), ScriptStep::fail(exceptions::ProviderRateLimitError())});
  LMRequestProcessor processor(user_prompt(), invoker);
  zintra_core::logging::LogCapture logs;
  syncify(processor.process({{"query", "Q"}}));
  const auto lines = logged_by(logs, "LMRequestProcessor", zintra_core::logging::Level::info);
  ASSERT_EQ(lines.size(), 1u);
  // The result starts on the line after the heading, so the prefix and the answer text are checked
  // separately and the layout between them stays free.
  EXPECT_EQ(lines[0].rfind("LM invocation result:\n", 0), 0u);
  EXPECT_NE(lines[0].find("logged"), std::string::npos);
  // Dropping the first request's records leaves just those of the failing one for the loop below.
  logs.clear();
  EXPECT_THROW(syncify(processor.process({{"query", "Q"}})), exceptions::ProviderRateLimitError);
  // No level is filtered here, so the processor's logger must stay silent altogether on failure,
  // while other loggers may still write.
  for (const auto& record : logs.records()) EXPECT_NE(record.logger, "LMRequestProcessor");
}

}  // namespace
}  // namespace zintra_ridizirad::request_processor::testing
