// The invocation road against the scripted provider: spans, retries, streaming, the tool loop
// and its usage bookkeeping.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

#include "lm_invoker_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_config.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

namespace zc = zintra_core::concurrency;
using exceptions::ProviderRateLimitError;
using exceptions::RidiziradValueError;
using observability::SpanAttribute;
using observability::SpanData;
using schema::LMOutput;
using schema::Message;
using schema::MessageContent;
using schema::TokenUsage;
using schema::ToolCall;
using testing::EventCollector;
using testing::RecordingTracer;
using testing::ScriptedLMInvoker;
using testing::ScriptStep;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// Zero delays and no jitter make a retry start at once, so a retry test costs no waiting time.
// `max_retries` counts the attempts after the first: `retries(1)` against two scripted failures
// gives two attempts, and the second error is the one raised.
zintra_core::RetryConfig retries(int max_retries) {
  zintra_core::RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay = 0.0;
  config.max_delay = 0.0;
  config.jitter = false;
  config.timeout = 30.0;
  return config;
}

// Replaces whatever usage the output carried; passing `nullopt` clears it, which lets a script
// hold a call that reported no usage at all.
LMOutput with_usage(LMOutput output, std::optional<TokenUsage> usage) {
  output.token_usage = std::move(usage);
  return output;
}

// The fixed text goes in before the calls, so an output with two calls holds three contents. The
// tool loop test relies on that count when it inspects the assistant turn.
LMOutput tool_call_output(std::vector<ToolCall> calls, std::optional<TokenUsage> usage = std::nullopt) {
  LMOutput output;
  output.add_text("Let me check.");
  output.add_tool_call(std::move(calls));
  return with_usage(std::move(output), std::move(usage));
}

// The counts (5, 5) stay on the output beside the "invalid" status. A sum that wrongly included
// them would therefore show up in the result. With no `reason` the metadata key is left out
// entirely instead of being set to null.
LMOutput invalid_usage(std::optional<std::string> reason, std::optional<TokenUsage> usage = TokenUsage(5, 5)) {
  LMOutput output = tool_call_output({{.id = "c", .name = "echo"}}, std::move(usage));
  output.metadata[SpanAttribute::USAGE_STATUS] = "invalid";
  if (reason) output.metadata[SpanAttribute::USAGE_INVALID_REASON] = *reason;
  return output;
}

// The counter pointer is captured by value, so the counted `int` has to outlive the tool; null
// turns counting off. An argument `value` that is present but null is echoed as null, and only a
// missing `value` gives "echoed".
zintra_core::Tool echo_tool(int* calls = nullptr) {
  return zintra_core::Tool::from_sync("echo", "Echoes.", Json{{"type", "object"}}, [calls](const Json& args) {
    if (calls) ++*calls;
    return args.contains("value") ? args["value"] : Json("echoed");
  });
}

// The vector is taken by value so that its tools can be moved into the options, leaving the
// caller's tools usable when they are passed as copies.
LMInvokerOptions with_tools(std::vector<zintra_core::Tool> tools) {
  LMInvokerOptions common;
  for (auto& tool : tools) common.tools.emplace_back(std::move(tool));
  return common;
}

// An absent attribute comes back as an empty optional, which compares unequal to an
// `AttributeValue`. An `EXPECT_EQ` on the result therefore fails for a missing attribute as well
// as for a wrong one.
std::optional<observability::AttributeValue> attribute(const SpanData& span, std::string_view key) {
  return span.attribute(key);
}

// The order is what counts here: the limit is checked before the log line, the span and the
// provider attempt, so a refused call leaves no trace of itself in the three places checked.
TEST(InvokeRoad, RefusesMaxCallsBelowOneBeforeAnythingElse) {
  RecordingTracer tracer;
  zintra_core::logging::LogCapture logs;
  // The scripted "never" is an answer that must not be used; the empty `attempts()` at the end
  // proves it was not.
  auto invoker = ScriptedLMInvoker::create({.script = {ScriptStep::text("never")}});
  try {
    zc::syncify(invoker->invoke("hi", {.max_calls = 0}));
    FAIL() << "no error";
  } catch (const RidiziradValueError& error) {
    EXPECT_EQ(error.message(), "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  }
  EXPECT_FALSE(logs.contains("Invoking"));
  EXPECT_TRUE(tracer.spans().empty());
  EXPECT_TRUE(invoker->attempts().empty());
}

// An empty message list passes the `max_calls` check, so it is refused one stage later than a bad
// limit: the "Invoking" line is already logged, but no span is open and the provider has not been
// tried.
TEST(InvokeRoad, InputErrorsLeaveAfterTheInvokingLineAndBeforeAnySpan) {
  RecordingTracer tracer;
  zintra_core::logging::LogCapture logs;
  auto invoker = ScriptedLMInvoker::create({.script = {ScriptStep::text("never")}});
  EXPECT_THROW(zc::syncify(invoker->invoke(std::vector<Message>{})), RidiziradValueError);
  // No model id is given to `create`, so the name in the log line is the scripted invoker's
  // default one.
  EXPECT_TRUE(logs.contains("Invoking 'openai/gpt-test'"));
  EXPECT_TRUE(tracer.spans().empty());
  EXPECT_TRUE(invoker->attempts().empty());
}

// Attributes from the caller and from the road meet on one span, and the table fixes which side
// wins. The road's operation name replaces the caller's "mine". The model attribute is replaced
// only when the invoker has a model name; otherwise the caller's value stays.
TEST(InvokeRoad, OneSpanPerCallWithTheRoadsAttributes) {
  struct Case {
    const char* name;
    std::optional<std::string> model_name;
    Json trace_attributes;
    std::string span_name;
    std::optional<std::string> request_model;
  };
  // In the first case "tenant" passes through while "bad", whose value is an array, is dropped. In
  // the second the span name is plain "chat", although the caller supplied a model attribute: the
  // span name follows the invoker's own model name only.
  const std::vector<Case> cases = {
      {"named model, caller attributes", "gpt-test",
       Json{{"gen_ai.operation.name", "mine"}, {"tenant", "acme"}, {"gen_ai.request.model", "caller"}, {"bad", {1}}},
       "chat gpt-test", "gpt-test"},
      {"no model name keeps the caller's model attribute", std::nullopt, Json{{"gen_ai.request.model", "caller"}},
       "chat", "caller"},
      {"no model name, no attribute", std::nullopt, nullptr, "chat", std::nullopt},
  };
  // Tracer and invoker are built anew for each case, so the count of one span is not mixed with
  // spans of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTracer tracer;
    auto invoker = ScriptedLMInvoker::create(
        {.model_id = {schema::ModelProvider::AZURE_OPENAI, c.model_name, std::nullopt},
         .script = {ScriptStep::answer(with_usage(LMOutput().add_text("hi"), TokenUsage(3, 4)))}});
    zc::syncify(invoker->invoke("hello", {.trace_attributes = c.trace_attributes}));
    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), 1u);
    const SpanData& span = spans[0];
    EXPECT_EQ(span.name, c.span_name);
    EXPECT_EQ(span.kind, observability::SpanKind::CLIENT);
    EXPECT_EQ(attribute(span, SpanAttribute::OPERATION_NAME), observability::AttributeValue("chat"));
    EXPECT_EQ(attribute(span, SpanAttribute::PROVIDER_NAME), observability::AttributeValue("azure.ai.openai"));
    EXPECT_EQ(attribute(span, SpanAttribute::REQUEST_STREAM), observability::AttributeValue(false));
    // For an expected `nullopt` the attribute must be absent, not present with an empty value.
    if (c.request_model)
      EXPECT_EQ(attribute(span, SpanAttribute::REQUEST_MODEL), observability::AttributeValue(*c.request_model));
    else
      EXPECT_FALSE(span.has_attribute(SpanAttribute::REQUEST_MODEL));
    // Only the first case carries "tenant", and the same case carries "bad", so this one condition
    // selects both checks.
    if (c.trace_attributes.contains("tenant")) {
      EXPECT_EQ(attribute(span, "tenant"), observability::AttributeValue("acme"));
      EXPECT_FALSE(span.has_attribute("bad"));
    }
    EXPECT_EQ(attribute(span, SpanAttribute::USAGE_INPUT_TOKENS), observability::AttributeValue(3));
    EXPECT_EQ(attribute(span, SpanAttribute::USAGE_OUTPUT_TOKENS), observability::AttributeValue(4));
    EXPECT_FALSE(span.has_attribute(SpanAttribute::ERROR_TYPE));
  }
}

// The tagged part must move out of the text and appear as a single thinking entry:
// "<think>plan</think>answer" becomes the text "answer" plus the thinking "plan". A transformer
// applied to a copy, or not at all, would leave the tags in the text.
TEST(InvokeRoad, OutputTransformersApplyOnceToTheReturnedOutput) {
  LMInvokerOptions common;
  common.output_transformers.emplace_back(std::string("think_tag"));
  auto invoker = ScriptedLMInvoker::create(
      {.common = std::move(common), .script = {ScriptStep::text("<think>plan</think>answer")}});
  LMOutput output = zc::syncify(invoker->invoke("q"));
  EXPECT_EQ(output.text(), "answer");
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, "plan");
}

// With `max_calls` at 3 the model is called three times, but tools run only between calls: two
// after the first answer and one after the second, giving three runs. Usage is summed over all
// three calls, 10 + 20 + 30 = 60 input and 1 + 2 + 3 = 6 output tokens.
TEST(InvokeRoad, ToolLoopRunsToolsInCallOrderAndSumsUsage) {
  RecordingTracer tracer;
  int tool_runs = 0;
  const ToolCall first{.id = "c1", .name = "echo", .args = {{"value", 42}}};
  // The null argument makes the tool return null, which must reach the model as the text "None";
  // the number 42 of the first call must arrive as the string "42".
  const ToolCall second{.id = "c2", .name = "echo", .args = {{"value", nullptr}}};
  auto invoker = ScriptedLMInvoker::create(
      {.common = with_tools({echo_tool(&tool_runs)}),
       .script = {ScriptStep::answer(tool_call_output({first, second}, TokenUsage(10, 1))),
                  ScriptStep::answer(tool_call_output({first}, TokenUsage(20, 2))),
                  ScriptStep::answer(tool_call_output({second}, TokenUsage(30, 3)))}});
  LMOutput output = zc::syncify(invoker->invoke("q", {.max_calls = 3}));
  EXPECT_EQ(tracer.spans().size(), 3u);
  EXPECT_EQ(tool_runs, 3);
  // The limit ended the loop: the last call's tool calls were not run and stay on the output.
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].id, "c2");
  EXPECT_EQ(output.token_usage, TokenUsage(60, 6));

  // The second call saw the assistant turn and one result message per call, in call order.
  const auto attempts = invoker->attempts();
  // These two size checks are fatal on purpose of indexing: the lines after them read fixed
  // positions, which would be out of range if the loop had ended early.
  ASSERT_EQ(attempts.size(), 3u);
  const Json& second_call = attempts[1].formatted_messages;
  // Four messages are the user's query, the assistant turn and two tool results. The assistant
  // turn counts three contents because its text is sent along with both calls.
  ASSERT_EQ(second_call.size(), 4u);
  EXPECT_EQ(second_call[1]["role"], "assistant");
  EXPECT_EQ(second_call[1]["contents"].size(), 3u);
  EXPECT_EQ(second_call[2]["contents"], Json::array({{{"id", "c1"}, {"output", "42"}}}));
  EXPECT_EQ(second_call[3]["contents"], Json::array({{{"id", "c2"}, {"output", "None"}}}));
  // One configuration object for every call of the request.
  EXPECT_EQ(attempts[0].config_address, attempts[2].config_address);
}

// Without an explicit `max_calls` the first answer is also the last one, so its tool call is
// handed back to the caller to deal with. Having tools configured does not change this.
TEST(InvokeRoad, DefaultMaxCallsReturnsToolCallsUnrun) {
  int tool_runs = 0;
  auto invoker = ScriptedLMInvoker::create(
      {.common = with_tools({echo_tool(&tool_runs)}),
       .script = {ScriptStep::answer(tool_call_output({{.id = "c1", .name = "echo"}}))}});
  LMOutput output = zc::syncify(invoker->invoke("q"));
  EXPECT_EQ(tool_runs, 0);
  EXPECT_EQ(output.tool_calls().size(), 1u);
}

TEST(InvokeRoad, ToolFailuresLeaveInvokeAndStopTheLoop) {
  // The explicit `-> Json` is required: the body only throws, so the return type would otherwise
  // be deduced as `void`.
  auto failing = zintra_core::Tool::from_sync("fail", std::nullopt, Json{{"type", "object"}}, [](const Json&) -> Json {
    throw zintra_core::ValueError("tool broke");
  });
  struct Case {
    const char* name;
    ToolCall call;
    std::string message;
  };
  // One case fails while the tool is looked up, the other while it runs. Both must reach the
  // caller with their message unchanged instead of being sent to the model as a tool result.
  const std::vector<Case> cases = {
      {"unknown tool", {.id = "c", .name = "missing"},
       "Tool 'missing' not found in the tool dictionary. Add the tool to the tools list and retry."},
      {"tool raises", {.id = "c", .name = "fail"}, "tool broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = ScriptedLMInvoker::create(
        {.common = with_tools({failing}),
         .script = {ScriptStep::answer(tool_call_output({c.call})), ScriptStep::text("never")}});
    // Catching the base `zintra_core::ValueError` covers both cases: the lookup raises
    // `RidiziradValueError`, the tool itself a plain `ValueError`.
    try {
      zc::syncify(invoker->invoke("q", {.max_calls = 2}));
      FAIL() << "no error";
    } catch (const zintra_core::ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    // A limit of 2 would have allowed another model call, so a single attempt shows that the error
    // ended the loop.
    EXPECT_EQ(invoker->attempts().size(), 1u);
  }
  // Creating the coroutine of an unknown tool raises nothing; awaiting it does.
  auto invoker = ScriptedLMInvoker::create({});
  // The unknown name is accepted at this point because the coroutine body has not run yet. Code
  // that calls `invoke_tool` must therefore put its error handling around the await, not around
  // the creation.
  auto pending = invoker->invoke_tool({.id = "c", .name = "missing"});
  EXPECT_THROW(zc::syncify(std::move(pending)), RidiziradValueError);
}

// One invalid call spoils the usage of the whole request, whatever its position. The returned
// output then has no token usage, the status "invalid", and the latest reason given. Calls that
// merely lack usage are different: they are skipped, and the others are still summed.
TEST(InvokeRoad, InvalidUsageIsNeverReported) {
  struct Case {
    const char* name;
    std::vector<LMOutput> outputs;
    std::optional<TokenUsage> usage;
    Json status;
    Json reason;
  };
  // In the first case the valid (1, 1) is dropped along with the invalid (5, 5). In the third the
  // limit of two calls ends the loop on the invalid answer, and the earlier (7, 7) is not
  // reported. In the last, no usage + (2, 3) + (4, 5) gives (6, 8) and no status.
  const std::vector<Case> cases = {
      {"first invalid with a reason, then valid",
       {invalid_usage("no counts"), with_usage(LMOutput().add_text("done"), TokenUsage(1, 1))},
       std::nullopt, "invalid", "no counts"},
      {"both invalid: the later reason stays",
       {invalid_usage("first"), invalid_usage("second"), with_usage(LMOutput().add_text("done"), TokenUsage(1, 1))},
       std::nullopt, "invalid", "second"},
      {"valid, then invalid: the sum is not reported either",
       {tool_call_output({{.id = "c", .name = "echo"}}, TokenUsage(7, 7)), invalid_usage(std::nullopt)},
       std::nullopt, "invalid", nullptr},
      {"first without usage: the sum of the later calls",
       {tool_call_output({{.id = "c", .name = "echo"}}), tool_call_output({{.id = "d", .name = "echo"}}, TokenUsage(2, 3)),
        with_usage(LMOutput().add_text("done"), TokenUsage(4, 5))},
       TokenUsage(6, 8), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTracer tracer;
    std::vector<ScriptStep> script;
    for (const auto& output : c.outputs) script.push_back(ScriptStep::answer(output));
    auto invoker = ScriptedLMInvoker::create({.common = with_tools({echo_tool()}), .script = std::move(script)});
    // The limit equals the number of scripted outputs, so each of them is used once, even where
    // the last one still asks for a tool.
    LMOutput output = zc::syncify(invoker->invoke("q", {.max_calls = static_cast<int>(c.outputs.size())}));
    EXPECT_EQ(output.token_usage, c.usage);
    // The null default turns a missing key into null, so `nullptr` in the table stands for a key
    // that is not there.
    EXPECT_EQ(output.metadata.value(SpanAttribute::USAGE_STATUS, Json(nullptr)), c.status);
    EXPECT_EQ(output.metadata.value(SpanAttribute::USAGE_INVALID_REASON, Json(nullptr)), c.reason);
    // Each span reports its own call: an invalid call records the status and no token counts.
    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), c.outputs.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // The expectation comes from the scripted output of call `i`, not from the returned output,
      // whose status may have been carried over from an earlier call. In the first case span 1 has
      // token counts although the final output has none.
      const bool invalid = c.outputs[i].metadata.contains(SpanAttribute::USAGE_STATUS);
      EXPECT_EQ(spans[i].has_attribute(SpanAttribute::USAGE_INPUT_TOKENS),
                !invalid && c.outputs[i].token_usage.has_value())
          << "span " << i;
      EXPECT_EQ(spans[i].has_attribute(SpanAttribute::USAGE_STATUS), invalid) << "span " << i;
    }
  }
}

TEST(InvokeRoad, ProviderErrorsAreRecordedOnTheSpanAndRaised) {
  RecordingTracer tracer;
  // Both input and output capture are requested, so the missing output messages further down
  // result from the failure and not from the settings.
  zintra_core::observability::CaptureMapping capture = {
      {"lm_trace_content", Json{{"output_text", true}, {"input_text", true}}}};
  LMInvokerOptions common;
  // One retry and two scripted failures use up all attempts. The error that leaves is the last
  // one, "still slow"; the first appears nowhere in the raised message.
  common.retry_config = retries(1);
  auto invoker = ScriptedLMInvoker::create(
      {.common = std::move(common),
       .script = {ScriptStep::fail(ProviderRateLimitError({.message = "slow down"})),
                  ScriptStep::fail(ProviderRateLimitError({.message = "still slow"}))}});
  try {
    zc::syncify(invoker->invoke("q", {.trace_config = capture}));
    FAIL() << "no error";
  } catch (const ProviderRateLimitError& error) {
    EXPECT_EQ(error.message(), "still slow");
  }
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 1u);  // the retry stays inside the call's span
  EXPECT_EQ(attribute(spans[0], SpanAttribute::ERROR_TYPE), observability::AttributeValue("ProviderRateLimitError"));
  EXPECT_EQ(spans[0].status, observability::StatusCode::ERROR);
  EXPECT_TRUE(spans[0].has_attribute(SpanAttribute::INPUT_MESSAGES));
  EXPECT_FALSE(spans[0].has_attribute(SpanAttribute::OUTPUT_MESSAGES));
  EXPECT_FALSE(spans[0].has_attribute(SpanAttribute::USAGE_INPUT_TOKENS));
  const auto attempts = invoker->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  // The address comparison shows that a retry reuses the configuration object of the first attempt
  // and does not build its own.
  EXPECT_EQ(attempts[0].config_address, attempts[1].config_address);
  // The last attempt takes the messages the first one copied: both send the same ones.
  EXPECT_EQ(attempts[0].formatted_messages, attempts[1].formatted_messages);
  EXPECT_FALSE(attempts[1].formatted_messages.empty());
  // Every attempt runs with the invoker as the task's current invoker (errors built there name it).
  EXPECT_EQ(attempts[0].current_invoker, "ScriptedLMInvoker");
  EXPECT_EQ(attempts[1].current_invoker, "ScriptedLMInvoker");
}

// The provider contract's checks, run on the scripted provider: a provider that keeps it passes,
// one that catches its client's errors or transforms its own output is caught.
TEST(ProviderContract, ChecksPassAKeptContractAndCatchABrokenOne) {
  // A factory, since several scripts below need an error of their own. Its type name must match
  // the "openai.RateLimitError" passed to the contract check, which looks for the client layer's
  // error.
  const auto client_error = [] {
    return zintra_core::ExternalError("openai.RateLimitError", "slow down", Json::object(), {"openai.APIStatusError"});
  };
  LMOutput structured;
  structured.add_structured(Json{{"city", "Paris"}});
  // Each mode fails once and then succeeds. The JSON text must end up as structured output with no
  // plain text left, whether it arrives whole or in two chunks that only form valid JSON once
  // joined.
  for (const bool stream : {false, true}) {
    auto kept = stream ? ScriptStep::streamed_text({"{\"city\": ", "\"Paris\"}"}) : ScriptStep::text("{\"city\": \"Paris\"}");
    const LMOutput result = testing::check_provider_contract<ScriptedLMInvoker>(
        {.script = {ScriptStep::fail(client_error()), kept}}, "openai.RateLimitError", stream);
    EXPECT_TRUE(result.structured_output().has_value());
    EXPECT_EQ(result.text(), "");
  }
  // `EXPECT_NONFATAL_FAILURE` passes only if the statement yields exactly one non-fatal failure
  // containing the given text, so the contract check must report each broken rule once. Here the
  // provider raises an already converted `ProviderRateLimitError`.
  EXPECT_NONFATAL_FAILURE(
      testing::check_provider_contract<ScriptedLMInvoker>(
          {.script = {ScriptStep::fail(ProviderRateLimitError({.message = "slow down"})), ScriptStep::text("{}")}},
          "openai.RateLimitError", false),
      "instead of the client layer's error");
  // The second step answers with a structured output instead of raw text, as a provider would that
  // had done the transformer's work already.
  EXPECT_NONFATAL_FAILURE(testing::check_provider_contract<ScriptedLMInvoker>(
                              {.script = {ScriptStep::fail(client_error()), ScriptStep::answer(structured)}},
                              "openai.RateLimitError", false),
                          "transformed the output itself");
  // Over a fake of any transport the call must reach it once per attempt.
  std::size_t received = 0;
  // The counter grows when it is read, not when a call is made, so it cannot follow the two
  // attempts, and the check has to notice the mismatch.
  EXPECT_NONFATAL_FAILURE(testing::check_provider_contract<ScriptedLMInvoker>(
                              {.script = {ScriptStep::fail(client_error()), ScriptStep::text("{\"city\": \"Paris\"}")}},
                              "openai.RateLimitError", false, [&] { return received++; }),
                          "once per attempt");
}

// The same event has two names: the caller gets a `TimeoutError` from `with_timeout`, while the
// span inside the cancelled call records "CancelledError". The 30 second delay is far above the
// 0.05 second limit, so the timeout comes first.
TEST(InvokeRoad, CancellationIsRecordedAsCancelledError) {
  RecordingTracer tracer;
  auto invoker = ScriptedLMInvoker::create({.script = {ScriptStep{.delay_seconds = 30.0}}});
  auto bounded = zc::with_timeout(invoker->invoke("q"), 0.05);
  EXPECT_THROW(zc::syncify(std::move(bounded)), zintra_core::TimeoutError);
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(attribute(spans[0], SpanAttribute::ERROR_TYPE), observability::AttributeValue("CancelledError"));
}

TEST(InvokeRoad, StreamsThroughAFreshChainPerAttempt) {
  RecordingTracer tracer;
  EventCollector events;
  LMInvokerOptions common;
  common.retry_config = retries(2);
  common.output_transformers.emplace_back(std::string("think_tag"));
  // The first attempt sends a text the think-tag transformer holds back (it may start a tag),
  // then fails: nothing reached the caller, so the call is retried, and the new chain must not
  // carry the held-back text into the second attempt's stream.
  auto held_back = ScriptStep::fail(ProviderRateLimitError({.message = "slow"}));
  // "<thi" is an unfinished "<think>", so the transformer cannot decide yet whether it is text. If
  // the chain survived the failure, the caller would receive "<thiHello" instead of "Hello".
  held_back.events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content("t", "<thi")));
  auto invoker = ScriptedLMInvoker::create(
      {.common = std::move(common), .script = {held_back, ScriptStep::streamed_text({"Hel", "lo"}, "t")}});
  LMOutput output = zc::syncify(invoker->invoke("q", {.event_emitter = events.emitter()}));
  // The returned output and the delivered events are built along different ways, so both are
  // compared with the full text.
  EXPECT_EQ(output.text(), "Hello");
  EXPECT_EQ(events.text(), "Hello");
  testing::check_stream_contract(events.events());
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(attribute(spans[0], SpanAttribute::REQUEST_STREAM), observability::AttributeValue(true));
  EXPECT_TRUE(spans[0].has_attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK));
  for (const auto& attempt : invoker->attempts()) {
    EXPECT_TRUE(attempt.has_streamer);
    EXPECT_TRUE(attempt.stream);
  }
}

// A retry after delivery would send the caller the start of one answer followed by another, such
// as "partialwhole answer". Delivery therefore decides whether an error is retried, even though
// `retries(2)` leaves attempts to spare.
TEST(InvokeRoad, NoRetryOnceAnEventReachedTheCaller) {
  struct Case {
    const char* name;
    bool emits_before_failing;
    std::size_t attempts;
    std::string delivered;
  };
  const std::vector<Case> cases = {
      {"failure after an event is raised", true, 1, "partial"},
      {"failure before any event is retried", false, 2, "whole answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventCollector events;
    LMInvokerOptions common;
    common.retry_config = retries(2);
    auto failing = ScriptStep::fail(ProviderRateLimitError({.message = "dropped"}));
    // Set in both cases: a first chunk that was only marked, with no event delivered, must not
    // block the retry.
    failing.mark_first_chunk = true;
    if (c.emits_before_failing)
      failing.events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content("t", "partial")));
    auto invoker = ScriptedLMInvoker::create(
        {.common = std::move(common), .script = {failing, ScriptStep::streamed_text({"whole", " answer"})}});
    // The call is only created here; it runs inside one of the two branches, each of which moves
    // it into `syncify` once.
    auto call = invoker->invoke("q", {.event_emitter = events.emitter()});
    if (c.emits_before_failing)
      EXPECT_THROW(zc::syncify(std::move(call)), ProviderRateLimitError);
    else
      EXPECT_EQ(zc::syncify(std::move(call)).text(), "whole answer");
    EXPECT_EQ(invoker->attempts().size(), c.attempts);
    EXPECT_EQ(events.text(), c.delivered);
  }
}

// The time to first chunk belongs to the whole call, not to the attempt that succeeds. The failing
// step marks its chunk immediately, and the second waits 0.05 seconds, so a value overwritten by
// the retry would not stay below 0.05.
TEST(InvokeRoad, FirstChunkOfAFailedAttemptIsKept) {
  RecordingTracer tracer;
  EventCollector events;
  LMInvokerOptions common;
  common.retry_config = retries(1);
  auto failing = ScriptStep::fail(ProviderRateLimitError({.message = "dropped"}));
  failing.mark_first_chunk = true;
  auto invoker = ScriptedLMInvoker::create(
      {.common = std::move(common),
       .script = {failing, ScriptStep{.delay_seconds = 0.05, .events = ScriptStep::streamed_text({"x"}).events,
                                      .output = LMOutput().add_text("x")}}});
  zc::syncify(invoker->invoke("q", {.event_emitter = events.emitter()}));
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 1u);
  auto first_chunk = attribute(spans[0], SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(first_chunk);
  EXPECT_LT(first_chunk->as_double(), 0.05);  // measured in the first attempt, before the delay
}

// A response schema outranks the event emitter: the emitter is supplied, yet it receives nothing,
// the provider is asked for a standard call and the span says the same.
TEST(InvokeRoad, ResponseSchemaTurnsStreamingOff) {
  RecordingTracer tracer;
  EventCollector events;
  LMInvokerOptions common;
  common.response_schema = schema::ResponseSchema(Json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}});
  auto invoker = ScriptedLMInvoker::create(
      {.common = std::move(common), .script = {ScriptStep::streamed_text({"{\"a\": \"b\"}"})}});
  zc::syncify(invoker->invoke("q", {.event_emitter = events.emitter()}));
  EXPECT_TRUE(events.events().empty());
  ASSERT_EQ(invoker->attempts().size(), 1u);
  EXPECT_FALSE(invoker->attempts()[0].has_streamer);
  EXPECT_FALSE(invoker->attempts()[0].stream);
  EXPECT_EQ(attribute(tracer.spans().at(0), SpanAttribute::REQUEST_STREAM), observability::AttributeValue(false));
}

// The same step is scripted twice, so the only difference between the two calls is the emitter.
TEST(InvokeRoad, StreamedAndStandardCallsGiveTheSameOutput) {
  auto streamed_step = ScriptStep::streamed_text({"a", "b"});
  auto invoker = ScriptedLMInvoker::create({.script = {streamed_step, streamed_step}});
  EventCollector events;
  LMOutput streamed = zc::syncify(invoker->invoke("q", {.event_emitter = events.emitter()}));
  LMOutput standard = zc::syncify(invoker->invoke("q"));
  EXPECT_EQ(testing::comparable(streamed), testing::comparable(standard));
}

// The two calls wait 0.02 seconds each and run side by side, so their capture settings are in
// force at the same time. Settings kept in shared state would leak the input of "plain" into its
// span or lose that of "captured".
TEST(InvokeRoad, CaptureScopesBelongToTheirInvocation) {
  RecordingTracer tracer;
  auto invoker = ScriptedLMInvoker::create(
      {.script = {ScriptStep{.delay_seconds = 0.02, .output = LMOutput().add_text("a")},
                  ScriptStep{.delay_seconds = 0.02, .output = LMOutput().add_text("b")}}});
  zintra_core::observability::CaptureMapping capture = {{"lm_trace_content", Json{{"input_text", true}}}};
  // The lambda is a coroutine, and its captures live in the closure object, not in the coroutine
  // frame. Keeping it in the named local `both` lets the closure outlive the run; calling a
  // temporary lambda and running the task later would leave the references dangling.
  auto both = [&]() -> Task<void> {
    auto captured = invoker->invoke("captured", {.trace_attributes = Json{{"which", "captured"}}, .trace_config = capture});
    auto plain = invoker->invoke("plain", {.trace_attributes = Json{{"which", "plain"}}});
    auto gathered = zc::parallel_gather(std::move(captured), std::move(plain));
    co_await std::move(gathered);
  };
  zc::syncify(both());
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& span : spans) {
    // Spans are told apart by the "which" attribute, so the check does not depend on which call
    // finishes first.
    const bool captured = span.attribute("which")->as_string() == "captured";
    EXPECT_EQ(span.has_attribute(SpanAttribute::INPUT_MESSAGES), captured);
    if (captured) {
      EXPECT_NE(span.attribute(SpanAttribute::INPUT_MESSAGES)->as_string().find("captured"), std::string::npos);
    }
  }
}

TEST(InvokeRoad, DurationCoversEveryCallAndTool) {
  // The handler has no captures and takes its arguments by value, so nothing it uses can disappear
  // while it is suspended in `sleep`.
  auto slow_tool = zintra_core::Tool("slow", std::nullopt, Json{{"type", "object"}}, [](Json) -> Task<Json> {
    co_await zc::sleep(0.03);
    co_return Json("done");
  });
  auto invoker = ScriptedLMInvoker::create(
      {.common = with_tools({slow_tool}),
       .script = {ScriptStep{.delay_seconds = 0.02, .output = tool_call_output({{.id = "c", .name = "slow"}})},
                  ScriptStep{.delay_seconds = 0.02, .output = LMOutput().add_text("ok")}}});
  LMOutput output = zc::syncify(invoker->invoke("q", {.max_calls = 2}));
  ASSERT_TRUE(output.duration);
  // Two model calls and one tool run give 0.02 + 0.03 + 0.02 = 0.07 seconds. Timing only the last
  // call would give about 0.02, and leaving out the tool about 0.04. There is only a lower bound,
  // as scheduling can add time.
  EXPECT_GE(*output.duration, 0.07);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
