// LMComponent invocation: slot selection, the component name on spans, fallbacks with their
// warnings and the last error raised as itself, and structured-output parsing.
#include <gtest/gtest.h>

#include "component_test_support.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::component::testing {
namespace {

using exceptions::ProviderRateLimitError;
using exceptions::RidiziradValueError;
using InvokerPtr = LMComponent::InvokerPtr;
using lm_invoker::testing::RecordingTracer;
using request_processor::testing::last_user_text;
using request_processor::testing::span_component_name;
using request_processor::testing::timing_out_invoker;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// `model` is given without its "openai/" prefix, and `error` is the exception's class name without
// its message.
std::string invoker_warning(const std::string& model, const std::string& slot, const std::string& error) {
  return "Invoker 'openai/" + model + "' failed for slot '" + slot + "' with " + error + ". Falling back to next invoker.";
}

TEST(LMComponentInvocation, SlotsAreChosenByNameAndAnUnknownOneIsRefusedBeforeAnyCall) {
  auto map_invoker = scripted_invoker("gpt-map", {ScriptStep::text("mapped")});
  auto reduce_invoker = scripted_invoker("gpt-reduce", {ScriptStep::text("reduced")});
  auto component =
      LMComponent::make<MapReduceComponent>(LMSlotMap<InvokerPtr>{{"map", map_invoker}, {"reduce", reduce_invoker}});
  // The slot can be named among the prompt variables or, as in the "map" call below, in the
  // options. Either way it is only a selector: the formatted prompt is just "Combine: a, b".
  EXPECT_EQ(syncify(component->invoke_lm({{"parts", "a, b"}, {"slot", "reduce"}})).text(), "reduced");
  EXPECT_EQ(last_user_text(*reduce_invoker), "Combine: a, b");
  EXPECT_EQ(syncify(component->invoke_lm({{"chunk", "text"}}, {.slot = "map"})).text(), "mapped");
  // Leaving the slot out means "default", which a component with named slots does not have.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(component->invoke_lm({{"chunk", "x"}})); }),
            "Unknown slot 'default'. Known slots are: ['map', 'reduce']. Use one of the known slots and retry.");
  // Three calls were made but only two attempts recorded, so the refused one stopped before either
  // invoker.
  EXPECT_EQ(map_invoker->attempts().size() + reduce_invoker->attempts().size(), 2u);
}

TEST(LMComponentInvocation, EveryCallReportsTheComponentNameOnACopyOfTheCallersAttributes) {
  const std::string key = observability::SpanAttribute::COMPONENT_NAME;
  // The three callers cover no attributes, an unrelated one, and one that already uses the
  // component name key.
  for (const Json& caller : {Json(nullptr), Json{{"team", "search"}}, Json{{key, "Caller"}}}) {
    // Made anew for each caller and before the call, so the single span found belongs to this
    // round.
    RecordingTracer tracer;
    auto component = LMComponent::make<ContextAnswerer>(scripted_invoker("gpt-trace", {ScriptStep::text("ok")}));
    // A separate copy is passed, so a change made by the call would show as a difference from
    // `caller`.
    const Json given = caller;
    syncify(component->invoke_lm({{"context", "c"}, {"query", "q"}}, {.trace_attributes = given}));
    EXPECT_EQ(given, caller);
    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(span_component_name(spans[0]), "ContextAnswerer") << caller.dump();
    // True only for the second caller: its own attribute has to survive next to the added
    // component name.
    EXPECT_EQ(spans[0].has_attribute("team"), caller.contains("team"));
  }
}

TEST(LMComponentInvocation, FallbacksRunInOrderOnInvokerErrorsAndTimeoutsOnly) {
  // The primary is rate limited; the first fallback answers.
  {
    // The script holds a single failure, so this candidate is tried once and then given up.
    auto primary = scripted_invoker("primary", {ScriptStep::fail(ProviderRateLimitError({.class_name = "ScriptedLMInvoker"}))});
    auto first = scripted_invoker("first", {ScriptStep::text("first answers")});
    auto second = scripted_invoker("second");
    auto component = LMComponent::make<ContextAnswerer>(primary, LMComponent::FallbackList{first, second});
    LogCapture logs;
    EXPECT_EQ(syncify(component->invoke_lm({{"context", "c"}, {"query", "q"}})).text(), "first answers");
    // The chain stops at the first answer; later fallbacks are not called at all.
    EXPECT_TRUE(second->attempts().empty());
    // The component logs under its own class name, which is why the capture is filtered by
    // "ContextAnswerer".
    EXPECT_EQ(logged_by(logs, "ContextAnswerer", Level::warning),
              (std::vector<std::string>{invoker_warning("primary", "default", "ProviderRateLimitError")}));
  }
  // Three timeouts: three warnings, then the third candidate's error.
  {
    auto component = LMComponent::make<ContextAnswerer>(
        timing_out_invoker("t1"), LMComponent::FallbackList{timing_out_invoker("t2"), timing_out_invoker("t3")});
    LogCapture logs;
    // The error arrives with its own type and is not wrapped, so callers can catch it as they
    // would without fallbacks.
    EXPECT_THROW(syncify(component->invoke_lm({{"context", "c"}, {"query", "q"}})), zintra_core::TimeoutError);
    EXPECT_EQ(logged_by(logs, "ContextAnswerer", Level::warning),
              (std::vector<std::string>{invoker_warning("t1", "default", "TimeoutError"),
                                        invoker_warning("t2", "default", "TimeoutError"),
                                        invoker_warning("t3", "default", "TimeoutError")}));
  }
  // Each candidate formats with its own builder: a variable only a fallback needs ends the call
  // there, with the prompt builder's error, although a later fallback remains.
  {
    auto primary = scripted_invoker("primary", {ScriptStep::fail(ProviderRateLimitError({.class_name = "ScriptedLMInvoker"}))});
    // This builder has the required {context} and {query}, so construction accepts it. The missing
    // {tone} only shows when the call formats the prompt.
    auto needs_tone = prompted_invoker("needs-tone", "{context} {query} {tone}");
    auto later = scripted_invoker("later", {ScriptStep::text("never")});
    auto component = LMComponent::make<ContextAnswerer>(primary, LMComponent::FallbackList{needs_tone, later});
    LogCapture logs;
    EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(component->invoke_lm({{"context", "c"}, {"query", "q"}})); })
                  .rfind("Missing required keys: ", 0),
              0u);
    EXPECT_TRUE(later->attempts().empty());
    // The one warning is for the primary's rate limit. The formatting error is raised directly: it
    // is neither an invoker error nor a timeout, so it neither warns nor moves on to `later`.
    EXPECT_EQ(logged_by(logs, "ContextAnswerer", Level::warning).size(), 1u);
  }
  // The primary's own value error ends the call without a warning.
  {
    auto spare = scripted_invoker("spare", {ScriptStep::text("never")});
    // The primary has no scripted reply and needs none: "context" is missing, so the call fails
    // while formatting the prompt.
    auto component = LMComponent::make<ContextAnswerer>(scripted_invoker("primary"), LMComponent::FallbackList{spare});
    LogCapture logs;
    EXPECT_THROW(syncify(component->invoke_lm({{"query", "q"}})), RidiziradValueError);
    EXPECT_TRUE(spare->attempts().empty());
    EXPECT_TRUE(logged_by(logs, "ContextAnswerer", Level::warning).empty());
  }
}

TEST(LMComponentInvocation, StructuredOutputBecomesAMappingOrNoneWithAWarning) {
  // No call is made in this test; the component is needed only for its parser and its logger name.
  auto component = LMComponent::make<ContextAnswerer>(scripted_invoker("gpt-parse"));
  const auto weather = schema::ModelClass::of<request_processor::testing::ProcessorWeatherRecord>(
      "Weather", Json{{"type", "object"}});
  schema::LMOutput with_record, with_mapping, without;
  // One output holds a validated record and the other a plain mapping. Both must come back as
  // plain mappings, so callers need not know which form the invoker produced.
  with_record.add_structured(weather.model_validate(Json{{"city", "Rome"}}));
  with_mapping.add_structured(Json{{"city", "Oslo"}});
  LogCapture logs;
  EXPECT_EQ(component->parse_structured_output(with_record), (Json{{"city", "Rome"}}));
  EXPECT_EQ(component->parse_structured_output(with_mapping), (Json{{"city", "Oslo"}}));
  // Checked before the third parse, so the warning expected below can only come from the output
  // without structured content.
  EXPECT_TRUE(logged_by(logs, "ContextAnswerer", Level::warning).empty());
  // An output with nothing to parse gives an empty optional and does not throw, so callers must
  // test the result before using it.
  EXPECT_EQ(component->parse_structured_output(without), std::nullopt);
  EXPECT_EQ(logged_by(logs, "ContextAnswerer", Level::warning),
            (std::vector<std::string>{"Failed to parse structured output: None"}));
}

}  // namespace
}  // namespace zintra_ridizirad::component::testing
