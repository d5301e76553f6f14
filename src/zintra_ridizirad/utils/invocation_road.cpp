#include "invocation_road.hpp"

#include <memory>
#include <variant>

#include "../observability/provider_state.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::utils {

using observability::SpanAttribute;

namespace {

void set_or_replace(observability::Attributes& attributes, std::string_view key, observability::AttributeValue value) {
  for (auto& entry : attributes)
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(key), std::move(value));
}

}  // namespace

observability::Attributes span_attributes(const TraceAttributes& trace_attributes) {
  observability::Attributes out;
  out.reserve(trace_attributes.size());
  for (const auto& [key, value] : trace_attributes)
    std::visit([&, &key = key](const auto& v) { out.emplace_back(key, observability::AttributeValue(v)); }, value);
  return out;
}

bool call_spans_record() { return observability::detail::tracer_provider_installed(); }

observability::SpanScope untraced_call_span() {
  std::shared_ptr<observability::Span> current = observability::get_current_span();
  // A current span that is itself a non-recording one (no span at all, the usual case, or an
  // untraced call around this one) is what a new one with its identity would be: it stands for
  // it, and ending it does nothing.
  if (dynamic_cast<const observability::NonRecordingSpan*>(current.get()))
    return observability::SpanScope(std::move(current));
  return observability::SpanScope(std::make_shared<observability::NonRecordingSpan>(current->context()));
}

observability::SpanScope start_call_span(std::string_view operation, const std::string& provider_name,
                                         const std::string& model_name, observability::Attributes attributes,
                                         std::optional<bool> stream) {
  // Room for what is set over the caller's attributes.
  attributes.reserve(attributes.size() + 4);
  set_or_replace(attributes, SpanAttribute::OPERATION_NAME, std::string(operation));
  set_or_replace(attributes, SpanAttribute::PROVIDER_NAME, provider_name);
  if (stream) set_or_replace(attributes, SpanAttribute::REQUEST_STREAM, *stream);
  if (!model_name.empty()) set_or_replace(attributes, SpanAttribute::REQUEST_MODEL, model_name);
  std::string span_name(operation);
  if (!model_name.empty()) span_name += " " + model_name;
  return observability::get_tracer()->start_as_current_span(span_name, observability::SpanKind::CLIENT,
                                                            std::move(attributes));
}

void record_call_failure(observability::Span& span, const std::exception_ptr& raised, bool cancelled) {
  span.set_attribute(SpanAttribute::ERROR_TYPE,
                     cancelled ? std::string("CancelledError") : zintra_core::exceptions::class_name_of(raised));
  span.record_exception(raised);
  span.set_status(observability::StatusCode::ERROR, zintra_core::exceptions::describe(raised).message);
}

}  // namespace zintra_ridizirad::utils
