/*
 * Runs a DM call through the component's invoker after stamping the component's name into the
 * call's trace attributes. Missing or non-object attributes are replaced by an empty object first,
 * so the name can be set by key.
 */
#include "zintra_ridizirad/component/dm_component.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::component {

zintra_core::Task<schema::DMOutput> DMComponent::invoke_dm(schema::DMContent state, schema::DMQuestions questions,
                                                           std::optional<zintra_core::Json> hyperparameters,
                                                           std::optional<zintra_core::Json> trace_attributes) {
  // A copy per call: concurrent calls never see each other's attributes, the caller's stay its own.
  zintra_core::Json attributes = trace_attributes && trace_attributes->is_object() ? *trace_attributes
                                                                                   : zintra_core::Json::object();
  // Overwrites an entry the caller supplied under the same key, so the component's own name wins.
  attributes[observability::SpanAttribute::COMPONENT_NAME] = get_trace_component_name();
  auto call = dm_invoker->invoke(std::move(state), std::move(questions), std::move(hyperparameters),
                                 std::move(attributes));
  co_return co_await std::move(call);
}

}  // namespace zintra_ridizirad::component
