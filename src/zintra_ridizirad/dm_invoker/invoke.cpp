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

namespace zintra_ridizirad::dm_invoker {

using observability::SpanAttribute;
using zintra_core::Json;
using zintra_core::Task;

namespace {

constexpr const char* OPERATION_NAME = "decisions";
constexpr const char* EMPTY_QUESTIONS_MESSAGE =
    "`questions` must contain at least one question. Provide at least one question and retry.";

void set_or_replace(observability::Attributes& attributes, std::string_view key, observability::AttributeValue value) {
  for (auto& entry : attributes)
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(key), std::move(value));
}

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
  const auto scope = build_invoke_span(attributes);
  observability::Span& span = scope.span();

  std::exception_ptr error;
  schema::DMOutput output;
  try {
    // Each attempt's task owns its record: an attempt that may be followed by another gets a copy,
    // the last possible one (the only one without retries) the record itself.
    zintra_core::RetryConfig retrying = retry_config();
    int copies = retrying.max_retries;
    auto call = zintra_core::retry::retry(std::move(retrying), [&] {
      return copies-- > 0 ? do_invoke(dm_input) : do_invoke(std::move(dm_input));
    });
    output = co_await std::move(call);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The scope cannot see the error (a destructor cannot tell it from unwinding): record it here.
    const std::string type = zintra_core::exceptions::is_cancellation(error)
                                 ? std::string("CancelledError")
                                 : zintra_core::exceptions::class_name_of(error);
    span.set_attribute(SpanAttribute::ERROR_TYPE, type);
    span.record_exception(error);
    span.set_status(observability::StatusCode::ERROR, zintra_core::exceptions::describe(error).message);
    std::rethrow_exception(error);
  }
  if (!output.duration)
    output.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  set_response_span_attributes(span, output);
  co_return output;
}

observability::SpanScope BaseDMInvoker::build_invoke_span(const utils::TraceAttributes& trace_attributes) const {
  observability::Attributes attributes;
  attributes.reserve(trace_attributes.size() + 3);
  for (const auto& [key, value] : trace_attributes)
    std::visit([&, &key = key](const auto& v) { attributes.emplace_back(key, observability::AttributeValue(v)); },
               value);
  set_or_replace(attributes, SpanAttribute::OPERATION_NAME, OPERATION_NAME);
  set_or_replace(attributes, SpanAttribute::PROVIDER_NAME, get_otel_provider_name());
  const std::string name = model_name();
  if (!name.empty()) set_or_replace(attributes, SpanAttribute::REQUEST_MODEL, name);
  const std::string span_name = name.empty() ? std::string(OPERATION_NAME) : std::string(OPERATION_NAME) + " " + name;
  return observability::get_tracer()->start_as_current_span(span_name, observability::SpanKind::CLIENT,
                                                            std::move(attributes));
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
