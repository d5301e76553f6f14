// FallbackLMRequestProcessor: the order of attempts, which failures a fallback answers, the
// warning per failed attempt, the last error raised as itself, component names, and the invoker
// cascade for components.
#include <gtest/gtest.h>

#include "processor_test_support.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"

namespace zintra_ridizirad::request_processor::testing {
namespace {

using exceptions::InvokerRuntimeError;
using exceptions::ProviderRateLimitError;
using exceptions::RidiziradValueError;
using lm_invoker::testing::RecordingTracer;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Builds the expected log line from a bare model name and an error class name; ("second",
// "TimeoutError") gives "Processor 'openai/second' failed with TimeoutError. Falling back to next
// processor." The class name is plain text here, so renaming an error class means changing the
// callers.
std::string fallback_warning(const std::string& model, const std::string& error_class) {
  return "Processor 'openai/" + model + "' failed with " + error_class + ". Falling back to next processor.";
}

// The caller picks the error class, and the step makes the scripted invoker fail with it. E must
// accept the message and class_name fields by designated initializer, so RidiziradValueError,
// built from a bare string in these tests, goes through ScriptStep::fail directly.
template <class E>
ScriptStep failing_with(std::string message) {
  return ScriptStep::fail(E({.message = std::move(message), .class_name = "ScriptedLMInvoker"}));
}

TEST(FallbackLMRequestProcessor, TriesEachCandidateInOrderUntilOneSucceeds) {
  auto primary = scripted_invoker("primary", {failing_with<ProviderRateLimitError>("slow down")});
  auto second = timing_out_invoker("second");
  auto third = scripted_invoker("third", {ScriptStep::text("third answers")});
  // This invoker gets no script, since the request must end at the third candidate before reaching
  // it.
  auto unused = scripted_invoker("unused");
  FallbackLMRequestProcessor processor(
      user_prompt("P: {query}"), primary,
      {std::make_shared<LMRequestProcessor>(user_prompt("S: {query}"), second),
       std::make_shared<LMRequestProcessor>(user_prompt("T: {query}"), third),
       std::make_shared<LMRequestProcessor>(user_prompt(), unused)});
  LogCapture logs;
  // The primary hits its rate limit, the second times out, the third answers and the fourth is not
  // asked. Two different kinds of failure are used because both have to lead on to the next
  // candidate.
  auto out = syncify(processor.process({{"query", "Q"}}));
  EXPECT_EQ(out.text(), "third answers");
  // Each candidate formats with its own prompt builder.
  EXPECT_EQ(last_user_text(*primary), "P: Q");
  // The second candidate did receive its formatted prompt, so its failure came from the model call
  // and not from the formatting.
  EXPECT_EQ(last_user_text(*second), "S: Q");
  EXPECT_EQ(last_user_text(*third), "T: Q");
  EXPECT_TRUE(unused->attempts().empty());
  // Warnings appear in the order of the attempts, one for each failure; the successful third
  // attempt adds none.
  EXPECT_EQ(logged_by(logs, "FallbackLMRequestProcessor", Level::warning),
            (std::vector<std::string>{fallback_warning("primary", "ProviderRateLimitError"),
                                      fallback_warning("second", "TimeoutError")}));
}

TEST(FallbackLMRequestProcessor, WhenEveryCandidateFailsTheLastErrorIsRaisedAsItselfAfterAWarningEach) {
  // Without fallbacks (none given, or an empty list) the one attempt warns too.
  {
    auto only = scripted_invoker("only", {failing_with<InvokerRuntimeError>("boom")});
    // The two-argument constructor stands for "no fallbacks given".
    FallbackLMRequestProcessor processor(user_prompt(), only);
    LogCapture logs;
    EXPECT_THROW(syncify(processor.process({{"query", "Q"}})), InvokerRuntimeError);
    // The wording promises a next processor even when there is none, because the text is the same
    // for every failed attempt.
    EXPECT_EQ(logged_by(logs, "FallbackLMRequestProcessor", Level::warning), (std::vector<std::string>{fallback_warning("only", "InvokerRuntimeError")}));
  }
  // The error is created up front so that the test can hold the very object that the third invoker
  // will raise and later compare addresses.
  auto last_error = std::make_exception_ptr(ProviderRateLimitError({.message = "third", .class_name = "ScriptedLMInvoker"}));
  const void* last_error_address = nullptr;
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr. last_error keeps the
    // object alive, so the address stays valid for comparison after the handler has ended.
    std::rethrow_exception(last_error);
  } catch (const std::exception& error) {
    last_error_address = &error;
  }
  ScriptStep third_step;
  // The stored pointer goes into the step as it is. A step made from a newly built error would
  // raise another object, and the address check below would fail.
  third_step.error = last_error;
  auto first = scripted_invoker("first", {failing_with<InvokerRuntimeError>("first")});
  auto second = scripted_invoker("second", {failing_with<ProviderRateLimitError>("second")});
  auto third = scripted_invoker("third", {third_step});
  FallbackLMRequestProcessor processor(user_prompt(), first,
                                       {std::make_shared<LMRequestProcessor>(user_prompt(), second),
                                        std::make_shared<LMRequestProcessor>(user_prompt(), third)});
  LogCapture logs;
  try {
    syncify(processor.process({{"query", "Q"}}));
    // If process returned normally, no handler would run and the test would pass without this
    // line.
    ADD_FAILURE() << "no error";
  } catch (const ProviderRateLimitError& error) {
    // The earlier address was taken through std::exception, so this one goes through the same
    // base. A base part can lie at a different address than the full object, which would make a
    // direct comparison unreliable.
    EXPECT_EQ(static_cast<const void*>(&static_cast<const std::exception&>(error)), last_error_address)
        << "the very error object of the last attempt";
    EXPECT_NE(std::string(error.what()).find("third"), std::string::npos);
  }
  // Three failures give three warnings: the last candidate is logged in the same way before its
  // error leaves process.
  EXPECT_EQ(logged_by(logs, "FallbackLMRequestProcessor", Level::warning),
            (std::vector<std::string>{fallback_warning("first", "InvokerRuntimeError"),
                                      fallback_warning("second", "ProviderRateLimitError"),
                                      fallback_warning("third", "ProviderRateLimitError")}));
}

TEST(FallbackLMRequestProcessor, OtherErrorsEndTheRequestAtOnceWithoutAWarning) {
  // The primary's own value error, and a fallback whose template needs a variable the request
  // does not give: neither is answered by a later candidate.
  auto primary_fails = scripted_invoker("primary", {ScriptStep::fail(RidiziradValueError("bad value"))});
  // The spare would answer if asked, so a wrong fallback would show as a normal result instead of
  // the expected error.
  auto spare = scripted_invoker("spare", {ScriptStep::text("never")});
  FallbackLMRequestProcessor first(user_prompt(), primary_fails, {std::make_shared<LMRequestProcessor>(user_prompt(), spare)});
  LogCapture logs;
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(first.process({{"query", "Q"}})); }), "bad value");
  EXPECT_TRUE(spare->attempts().empty());
  EXPECT_TRUE(logged_by(logs, "FallbackLMRequestProcessor", Level::warning).empty());

  auto primary = scripted_invoker("primary", {failing_with<ProviderRateLimitError>("slow down")});
  auto needs_more = scripted_invoker("needs-more");
  auto later = scripted_invoker("later", {ScriptStep::text("never")});
  // The primary's rate limit leads to the second candidate, whose template also needs {tone}. The
  // request gives query alone, so formatting raises a value error, and that ends the request
  // although a working candidate follows.
  FallbackLMRequestProcessor second(user_prompt(), primary,
                                    {std::make_shared<LMRequestProcessor>(user_prompt("{query} {tone}"), needs_more),
                                     std::make_shared<LMRequestProcessor>(user_prompt(), later)});
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the list of missing keys open.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(second.process({{"query", "Q"}})); }).rfind(
                "Missing required keys: ", 0),
            0u);
  // Formatting comes before the model call, so the failing candidate's invoker sees no attempt.
  EXPECT_TRUE(needs_more->attempts().empty());
  EXPECT_TRUE(later->attempts().empty());
  // Just the primary's failure is logged; the formatting error passes through without a warning of
  // its own.
  EXPECT_EQ(logged_by(logs, "FallbackLMRequestProcessor", Level::warning), (std::vector<std::string>{fallback_warning("primary", "ProviderRateLimitError")}));
}

TEST(FallbackLMRequestProcessor, EveryAttemptReportsThePrimarysBoundNameAndNoOther) {
  // Runs one request with two attempts, a rate-limited primary and a fallback that answers, and
  // returns the component name found on each span, in order.
  auto run = [&](bool bind_primary, const Json& caller) {
    // The tracer lives inside the lambda, so each run collects its own spans and the two results
    // cannot mix.
    RecordingTracer tracer;
    auto primary = scripted_invoker("primary", {failing_with<ProviderRateLimitError>("slow down")});
    auto fallback_invoker = scripted_invoker("fallback", {ScriptStep::text("ok")});
    // The fallback itself is bound to a name of its own, which its attempts never report.
    auto fallback = std::make_shared<LMRequestProcessor>(user_prompt(), fallback_invoker)->with_trace_component_name("Own");
    auto processor = std::make_shared<FallbackLMRequestProcessor>(user_prompt(), primary, FallbackLMRequestProcessor::FallbackList{fallback});
    // Both branches need one common type. The unbound processor is therefore converted to the base
    // pointer that binding a name also yields.
    auto used = bind_primary ? processor->with_trace_component_name("Host") : LMRequestProcessor::Ptr(processor);
    syncify(used->process({{"query", "Q"}}, {.trace_attributes = caller}));
    EXPECT_EQ(fallback->trace_component_name(), "Own") << "the fallback itself is left as it was";
    std::vector<std::optional<std::string>> names;
    for (const auto& span : tracer.spans()) {
      names.push_back(span_component_name(span));
      if (caller.contains("team")) {
        EXPECT_TRUE(span.has_attribute("team"));
      }
    }
    return names;
  };
  const Json caller{{"team", "search"}};
  // One span for each attempt, both with the primary's name; the fallback's "Own" must not appear
  // on the second.
  EXPECT_EQ(run(true, caller), (std::vector<std::optional<std::string>>{"Host", "Host"}));
  // The name is added to the attributes sent with the request, which must not write into the
  // caller's mapping.
  EXPECT_EQ(caller, (Json{{"team", "search"}}));
  // With no name on the primary, the fallback's attempt reports none either: the missing name also
  // overrides "Own".
  EXPECT_EQ(run(false, nullptr), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST(FallbackLMRequestProcessor, CopiesShareTheFallbackListAndNestedFallbacksCountAsOneAttempt) {
  auto inner_primary = scripted_invoker("inner-primary", {failing_with<ProviderRateLimitError>("a")});
  auto inner_backup = scripted_invoker("inner-backup", {ScriptStep::text("inner backup answers")});
  auto nested = std::make_shared<FallbackLMRequestProcessor>(
      user_prompt(), inner_primary, FallbackLMRequestProcessor::FallbackList{std::make_shared<LMRequestProcessor>(user_prompt(), inner_backup)});
  auto outer_primary = scripted_invoker("outer-primary", {failing_with<ProviderRateLimitError>("b")});
  auto outer = std::make_shared<FallbackLMRequestProcessor>(user_prompt(), outer_primary, FallbackLMRequestProcessor::FallbackList{nested});
  auto bound = std::dynamic_pointer_cast<FallbackLMRequestProcessor>(outer->with_trace_component_name("Host"));
  ASSERT_NE(bound, nullptr) << "a copy keeps its class";
  // Addresses are compared, not contents, so the copy has to refer to the same list object. An
  // equal but separate list would fail.
  EXPECT_EQ(&bound->fallback_lmrp(), &outer->fallback_lmrp());
  LogCapture logs;
  // The outer primary fails, then the nested processor runs as a single candidate: its own primary
  // fails and its backup answers. The outer one sees a success, so there are two warnings in all
  // and not three.
  EXPECT_EQ(syncify(bound->process({{"query", "Q"}})).text(), "inner backup answers");
  EXPECT_EQ(logged_by(logs, "FallbackLMRequestProcessor", Level::warning),
            (std::vector<std::string>{fallback_warning("outer-primary", "ProviderRateLimitError"),
                                      fallback_warning("inner-primary", "ProviderRateLimitError")}));
}

TEST(FallbackLMRequestProcessor, TheCascadeCopiesEachPrimaryInvokerWithItsOwnBuilderAndLeavesTheOriginalsBare) {
  auto primary = scripted_invoker("primary");
  auto first = scripted_invoker("first");
  auto inner_primary = scripted_invoker("inner-primary");
  auto inner_backup = scripted_invoker("inner-backup");
  auto primary_builder = user_prompt("P {query}");
  auto first_builder = user_prompt("F {query}");
  auto inner_builder = user_prompt("I {query}");
  auto nested = std::make_shared<FallbackLMRequestProcessor>(
      inner_builder, inner_primary, FallbackLMRequestProcessor::FallbackList{std::make_shared<LMRequestProcessor>(user_prompt(), inner_backup)});
  FallbackLMRequestProcessor processor(primary_builder, primary,
                                       {std::make_shared<LMRequestProcessor>(first_builder, first), nested});
  // The cascade is made of invokers, not processors, so each prompt builder has to travel on its
  // invoker's copy.
  LMInvokerCascade cascade = processor.to_lm_invoker_cascade();
  ASSERT_EQ(cascade.fallback_lms.size(), 2u) << "a nested fallback processor gives its primary only";
  // Each copy is paired with the invoker it was made from: the primary, the first fallback and the
  // nested processor's primary. inner_backup has no place here, as the nested list is not
  // followed.
  const std::vector<std::pair<std::shared_ptr<lm_invoker::BaseLMInvoker>, std::shared_ptr<ScriptedLMInvoker>>> pairs = {
      {cascade.lm_invoker, primary}, {cascade.fallback_lms[0], first}, {cascade.fallback_lms[1], inner_primary}};
  // Same order as the pairs above, because the loop uses one index for both lists.
  const std::vector<std::shared_ptr<prompt_builder::PromptBuilder>> builders = {primary_builder, first_builder, inner_builder};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // A different object with the same model name is a copy. The copy carries the builder and the
    // original has none, so other users of the original invoker notice nothing.
    EXPECT_NE(pairs[i].first, pairs[i].second) << i;
    EXPECT_EQ(pairs[i].first->model_name(), pairs[i].second->model_name()) << i;
    EXPECT_EQ(pairs[i].first->prompt().prompt_builder(), builders[i]) << i;
    EXPECT_EQ(pairs[i].second->prompt().prompt_builder(), nullptr) << i;
  }
}

}  // namespace
}  // namespace zintra_ridizirad::request_processor::testing
