/*
 * Forwards single and batch EM calls to the component's invoker and compares vectors by cosine
 * similarity. Both coroutine overloads first pass their options through with_component_name(), so
 * the trace attributes carry the component's name; the initializer-list overload gets there
 * through the vector one.
 */
#include "zintra_ridizirad/component/em_component.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/utils/similarity.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::component {

using em_invoker::EMContent;
using em_invoker::EMInvokeOptions;
using em_invoker::Vector;
using zintra_core::Json;
using zintra_core::Task;

EMInvokeOptions EMComponent::with_component_name(EMInvokeOptions options) const {
  // The options are the call's own copy, so the caller's mapping keeps its own value.
  Json& attributes = options.trace_attributes;
  // Anything but an object is replaced by an empty one before the name is set by key; the other
  // entries of an existing object are kept.
  if (!attributes.is_object()) attributes = Json::object();
  attributes[observability::SpanAttribute::COMPONENT_NAME] = get_trace_component_name();
  return options;
}

Task<Vector> EMComponent::invoke_em(EMContent content, EMInvokeOptions options) {
  options = with_component_name(std::move(options));
  auto call = em_invoker->invoke(std::move(content), std::move(options));
  co_return co_await std::move(call);
}

Task<std::vector<Vector>> EMComponent::invoke_em(std::vector<EMContent> content, EMInvokeOptions options) {
  options = with_component_name(std::move(options));
  auto call = em_invoker->invoke(std::move(content), std::move(options));
  co_return co_await std::move(call);
}

// Not a coroutine: the list's elements are copied before the caller's expression ends.
Task<std::vector<Vector>> EMComponent::invoke_em(std::initializer_list<EMContent> content, EMInvokeOptions options) {
  return invoke_em(std::vector<EMContent>(content), std::move(options));
}

std::vector<double> EMComponent::calculate_similarities(const Vector& reference_vector,
                                                        const std::vector<Vector>& candidate_vectors) const {
  // No candidates gives an empty result, so cosine() is never handed an empty list.
  if (candidate_vectors.empty()) return {};
  return zintra_core::utils::cosine(reference_vector, candidate_vectors);
}

}  // namespace zintra_ridizirad::component
