// The decision road: from the caller's state and questions to the returned output, with one
// "decisions" span around the retried provider call.
#include <chrono>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "../utils/invocation_road.hpp"

namespace zintra_ridizirad::dm_invoker {

using observability::SpanAttribute;
using zintra_core::Json;
using zintra_core::Task;

namespace {

constexpr const char* OPERATION_NAME = "decisions";
constexpr const char* EMPTY_QUESTIONS_MESSAGE =
    "`questions` must contain at least one question. Provide at least one question and retry.";

}  // namespace

Task<schema::DMOutput> BaseDMInvoker::invoke(schema::DMContent state, schema::DMQuestions questions,
                                             std::optional<Json> hyperparameters,
                                             std::optional<Json> trace_attributes) {
  // Everything up to the span fails as it is: never retried, translated or traced.
  if (questions.empty()) throw exceptions::RidiziradValueError(EMPTY_QUESTIONS_MESSAGE);
  const auto invoker_scope = current_invoker_scope();
  const utils::TraceAttributes attributes =
      utils::validate_trace_attributes(trace_attributes ? *trace_attributes : Json(nullptr), logger());
  schema::DMInput dm_input = prepare_dm_input(std::move(state), std::move(questions), hyperparameters, attributes);

  if (logger().enabled(zintra_core::logging::Level::info))
    logger().info("Invoking " + zintra_core::pyfmt::repr(parsed_model_id().to_log_string()));
  // The steady clock: a wall-clock step during the call must not give a negative duration.
  const auto start_time = std::chrono::steady_clock::now();
  struct Call {
    using Output = schema::DMOutput;
    struct State {};
    BaseDMInvoker* invoker;
    // Each attempt's task owns its record: an attempt that may be followed by another gets a copy,
    // the last possible one the record itself.
    schema::DMInput& dm_input;
    const utils::TraceAttributes& attributes;
    std::chrono::steady_clock::time_point start_time;

    observability::SpanScope start_span() const { return invoker->build_invoke_span(attributes); }
    State open(const observability::SpanScope&) const { return {}; }
    const zintra_core::RetryConfig& retry_config() const { return invoker->retry_config(); }
    zintra_core::retry::RetryHooks retry_hooks(State&) const { return {}; }
    Task<Output> attempt(State&, bool last) {
      return last ? invoker->do_invoke(std::move(dm_input)) : invoker->do_invoke(dm_input);
    }
    // The retry configuration's translator has made every failure the library's own.
    std::exception_ptr translate(std::exception_ptr error) const { return error; }
    void succeeded(observability::Span& span, Output& output) const {
      if (!output.duration)
        output.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
      invoker->set_response_span_attributes(span, output);
    }
  };
  auto call = utils::call_model(Call{this, dm_input, attributes, start_time});
  co_return co_await std::move(call);
}

observability::SpanScope BaseDMInvoker::build_invoke_span(const utils::TraceAttributes& trace_attributes) const {
  if (!utils::call_spans_record()) return utils::untraced_call_span();
  return utils::start_call_span(OPERATION_NAME, get_otel_provider_name(), model_name(),
                                utils::span_attributes(trace_attributes));
}

void BaseDMInvoker::set_response_span_attributes(observability::Span& span, const schema::DMOutput& output) const {
  if (output.metadata.is_object()) {
    if (auto provider = output.metadata.find(Key::PROVIDER);
        provider != output.metadata.end() && provider->is_string())
      span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, provider->get<std::string>());
    if (auto is_byok = output.metadata.find(Key::IS_BYOK); is_byok != output.metadata.end() && is_byok->is_boolean())
      span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, is_byok->get<bool>());
  }
  if (output.token_usage) {
    span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, output.token_usage->input_tokens);
    span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, output.token_usage->output_tokens);
  }
}

}  // namespace zintra_ridizirad::dm_invoker
