// The invocation road: one public coroutine from the caller's input to the returned output,
// with one span per model call, the retried provider attempt and the tool loop.
#include <chrono>
#include <optional>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/observability/lm_stream_trace.hpp"
#include "zintra_ridizirad/observability/lm_trace_content.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_ridizirad/utils/validation.hpp"
#include "../utils/invocation_road.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
using exceptions::RidiziradValueError;
using observability::LMStreamTraceState;
using observability::LMTraceContext;
using observability::SpanAttribute;
using output_transformer::OutputTransformerChain;
using schema::LMOutput;
using schema::Message;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

constexpr const char* OPERATION_NAME = "chat";

bool is_invalid_usage(const LMOutput& output) {
  auto it = output.metadata.find(SpanAttribute::USAGE_STATUS);
  return it != output.metadata.end() && it->is_string() && it->get_ref<const std::string&>() == OutputType::INVALID;
}

// The usage of the latest call joined to what came before. A usage declared unusable is never
// reported: once one call's usage is invalid, the combined output carries none, whichever of the
// two calls it was, and the status and reason travel forward.
void combine_usage(const LMOutput& previous, LMOutput& latest) {
  if (previous.token_usage && latest.token_usage) latest.token_usage = *latest.token_usage + *previous.token_usage;
  if (is_invalid_usage(latest)) latest.token_usage.reset();
  if (!is_invalid_usage(previous)) return;
  latest.token_usage.reset();
  if (!latest.metadata.is_object()) latest.metadata = Json::object();
  if (!latest.metadata.contains(SpanAttribute::USAGE_STATUS))
    latest.metadata[SpanAttribute::USAGE_STATUS] = OutputType::INVALID;
  auto reason = previous.metadata.find(SpanAttribute::USAGE_INVALID_REASON);
  if (reason != previous.metadata.end() && pyfmt::truthy(*reason) &&
      !latest.metadata.contains(SpanAttribute::USAGE_INVALID_REASON))
    latest.metadata[SpanAttribute::USAGE_INVALID_REASON] = *reason;
}

// Whether a response schema is set in the sense of Python's truth test: a model class, or a
// JSON value that is neither null nor an empty mapping.
bool has_response_schema(const std::optional<schema::ResponseSchema>& response_schema) {
  if (!response_schema) return false;
  if (const auto* json = std::get_if<Json>(&*response_schema)) return pyfmt::truthy(*json);
  return true;
}

}  // namespace

Task<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages) { return invoke(std::move(messages), InvokeOptions{}); }
Task<LMOutput> BaseLMInvoker::invoke(const char* text) { return invoke(std::string(text)); }
Task<LMOutput> BaseLMInvoker::invoke(std::string text) {
  return invoke(schema::LMInput(std::move(text)), InvokeOptions{});
}
Task<LMOutput> BaseLMInvoker::invoke(Message message) { return invoke(std::move(message), InvokeOptions{}); }
Task<LMOutput> BaseLMInvoker::invoke(std::initializer_list<Message> messages) {
  return invoke(messages, InvokeOptions{});
}
Task<LMOutput> BaseLMInvoker::invoke(std::initializer_list<schema::MessageContent> contents) {
  return invoke(contents, InvokeOptions{});
}

Task<LMOutput> BaseLMInvoker::invoke(Message message, InvokeOptions options) {
  return invoke(schema::LMInput(std::vector<Message>{std::move(message)}), std::move(options));
}

Task<LMOutput> BaseLMInvoker::invoke(std::initializer_list<Message> messages, InvokeOptions options) {
  return invoke(schema::LMInput(std::vector<Message>(messages)), std::move(options));
}

Task<LMOutput> BaseLMInvoker::invoke(std::initializer_list<schema::MessageContent> contents, InvokeOptions options) {
  return invoke(schema::LMInput(std::vector<schema::MessageContent>(contents)), std::move(options));
}

Task<LMOutput> BaseLMInvoker::invoke(schema::LMInput messages, InvokeOptions options) {
  if (options.max_calls < 1)
    throw RidiziradValueError("`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
  const auto invoker_scope = current_invoker_scope();
  const auto capture_scope = zintra_core::observability::capture_content(options.trace_config);
  const LMTraceContext trace_context{
      .trace_attributes = utils::span_attributes(utils::validate_trace_attributes(options.trace_attributes, logger())),
      .trace_config = observability::get_lm_trace_content_config(),
      .system_instruction = get_system_message(messages)};

  // Structured answers and generated images come whole: such calls never stream.
  std::shared_ptr<zintra_core::EventEmitter> event_emitter = std::move(options.event_emitter);
  if (event_emitter &&
      (has_response_schema(response_schema()) || has_native_tool(schema::NativeToolType::IMAGE_GENERATION)))
    event_emitter = nullptr;

  if (logger().enabled(zintra_core::logging::Level::info))
    logger().info("Invoking " + pyfmt::repr(parsed_model_id().to_log_string()));
  const auto start_time = std::chrono::steady_clock::now();
  // Nothing reads the caller's input after this: its messages and texts are taken, not copied.
  auto processed = process_input(std::move(messages), options.hyperparameters);
  std::vector<Message>& runtime_messages = processed.first;
  const Kwargs& runtime_config = processed.second;

  // With one call allowed nothing reads the messages after it, so its last attempt may take them.
  auto first_call = invoke_with_span(runtime_messages, runtime_config, event_emitter, trace_context,
                                     options.max_calls == 1 ? &runtime_messages : nullptr);
  LMOutput output = co_await std::move(first_call);
  if (options.max_calls > 1) {
    // The tool rounds run in a frame of their own, so that a call allowed one model call (the
    // default) carries none of their state in its own: a frame past glibc's small sizes is
    // allocated and freed the slow way. Captureless, its arguments pointing into this frame,
    // which awaits it.
    auto rounds = [](BaseLMInvoker* self, LMOutput* output, std::vector<Message>* runtime_messages,
                     const Kwargs* runtime_config, const std::shared_ptr<zintra_core::EventEmitter>* event_emitter,
                     const LMTraceContext* trace_context, int max_calls) -> Task<void> {
      int lm_calls = 1;
      while (lm_calls < max_calls) {
        std::vector<schema::ToolCall> tool_calls = output->tool_calls();
        if (tool_calls.empty()) break;
        Message tool_call_message = self->build_tool_call_message(*output);
        // parallel_gather cancels and joins the other tools when one fails, so no tool outlives a
        // failed round.
        std::vector<Task<Message>> runs;
        runs.reserve(tool_calls.size());
        for (auto& tool_call : tool_calls) runs.push_back(self->invoke_tool(std::move(tool_call)));
        auto gathered = zintra_core::concurrency::parallel_gather(std::move(runs));
        std::vector<Message> results = co_await std::move(gathered);
        runtime_messages->push_back(std::move(tool_call_message));
        for (auto& result : results) runtime_messages->push_back(std::move(result));

        auto next_call = self->invoke_with_span(*runtime_messages, *runtime_config, *event_emitter, *trace_context);
        LMOutput new_output = co_await std::move(next_call);
        combine_usage(*output, new_output);
        *output = std::move(new_output);
        ++lm_calls;
      }
    };
    auto running = rounds(this, &output, &runtime_messages, &runtime_config, &event_emitter, &trace_context,
                          options.max_calls);
    co_await std::move(running);
  }
  output.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  co_return output;
}

std::string BaseLMInvoker::get_otel_provider_name() const { return schema::otel_provider_name(model_provider()); }

observability::SpanScope BaseLMInvoker::build_invoke_span(bool stream, const LMTraceContext& trace_context) const {
  if (!utils::call_spans_record()) return utils::untraced_call_span();
  return utils::start_call_span(OPERATION_NAME, get_otel_provider_name(), model_name(), trace_context.trace_attributes,
                                stream);
}

Task<LMOutput> BaseLMInvoker::invoke_with_span(const std::vector<Message>& messages, const Kwargs& config,
                                               const std::shared_ptr<zintra_core::EventEmitter>& event_emitter,
                                               const LMTraceContext& trace_context,
                                               std::vector<Message>* takeable) {
  // The caller awaits the call at once, so the call may read its arguments where they are.
  struct Call {
    using Output = LMOutput;
    // An attempt that has handed an event to the caller is not repeated: the caller could not
    // tell the first attempt's partial stream from the second attempt's.
    struct State {
      std::optional<LMStreamTraceState> stream_trace;
      bool delivered = false;
    };
    BaseLMInvoker* invoker;
    const std::vector<Message>& messages;
    const Kwargs& config;
    const std::shared_ptr<zintra_core::EventEmitter>& event_emitter;
    const LMTraceContext& trace_context;
    std::vector<Message>* takeable;

    observability::SpanScope start_span() { return invoker->build_invoke_span(event_emitter != nullptr, trace_context); }
    State open(const observability::SpanScope& scope) {
      State state;
      if (event_emitter) state.stream_trace.emplace(scope.span_ptr());
      observability::Span& span = scope.span();
      const auto& setter = invoker->span_setter();
      setter.set_system_instructions(span, trace_context, messages);
      std::vector<schema::LMTool> tool_definitions;
      tool_definitions.reserve(invoker->tools().size() + invoker->native_tools().size());
      for (const auto& tool : invoker->tools()) tool_definitions.emplace_back(tool);
      for (const auto& tool : invoker->native_tools()) tool_definitions.emplace_back(tool);
      setter.set_tool_definitions(span, trace_context, tool_definitions);
      setter.set_input_content(span, trace_context, messages);
      return state;
    }
    const zintra_core::RetryConfig& retry_config() const { return invoker->retry_config(); }
    zintra_core::retry::RetryHooks retry_hooks(State& state) const {
      zintra_core::retry::RetryHooks hooks;
      hooks.may_retry = [&delivered = state.delivered] { return !delivered; };
      return hooks;
    }
    Task<void> attempt_into(State& state, bool last, std::optional<LMOutput>& out) {
      LMStreamTraceState* trace = state.stream_trace ? &*state.stream_trace : nullptr;
      return invoker->invoke_single(messages, last ? takeable : nullptr, config, event_emitter, trace, state.delivered,
                                    out);
    }
    // The retry configuration's translator has made every failure the library's own.
    std::exception_ptr translate(std::exception_ptr error) const { return error; }
    void succeeded(observability::Span& span, const LMOutput& output) const {
      const auto& setter = invoker->span_setter();
      setter.set_output_content(span, trace_context, output);
      setter.set_usage(span, output);
      setter.set_response_metadata(span, output);
    }
  };
  return utils::call_model(Call{this, messages, config, event_emitter, trace_context, takeable});
}

Task<LMOutput> BaseLMInvoker::invoke_prepared(const std::vector<Message>& messages, const Kwargs& config,
                                              OutputTransformerChain* streamer, bool stream) {
  return do_invoke(format_messages(messages), config, streamer, stream);
}

Task<void> BaseLMInvoker::invoke_single(const std::vector<Message>& messages, std::vector<Message>* takeable,
                                        const Kwargs& config,
                                        const std::shared_ptr<zintra_core::EventEmitter>& event_emitter,
                                        LMStreamTraceState* stream_trace, bool& delivered,
                                        std::optional<LMOutput>& out) {
  // An invoker that keeps the base's preparation (which hands the messages back as they are) sends
  // the call's messages from where they lie: no copy of them, no coroutine.
  std::vector<Message> prepared;
  const std::vector<Message>* sent = &messages;
  if (prepares_messages()) {
    auto preparing = prepare_messages(takeable ? std::move(*takeable) : std::vector<Message>(messages));
    prepared = co_await std::move(preparing);
    sent = &prepared;
  }
  std::function<void()> first_chunk;
  if (stream_trace) first_chunk = stream_trace->first_chunk_callback();
  auto chain = OutputTransformerChain::from_configs(output_transformers(), event_emitter, std::move(first_chunk));
  OutputTransformerChain* streamer = event_emitter ? &chain : nullptr;
  // The messages are formatted here, before the request starts; the call is awaited below.
  auto call = invoke_prepared(*sent, config, streamer, event_emitter != nullptr);
  if (stream_trace) stream_trace->start_request();
  std::exception_ptr error;
  // The output goes straight into the caller's slot (the call road's), not through this frame.
  out.reset();
  try {
    out.emplace(co_await std::move(call));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    out.reset();
    if (chain.delivered()) delivered = true;
    std::rethrow_exception(error);
  }
  chain.transform(*out);
}

}  // namespace zintra_ridizirad::lm_invoker
