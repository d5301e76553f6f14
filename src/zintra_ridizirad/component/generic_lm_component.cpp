/*
 * Provides a ready-made component with one prompt variable, query, whose default user template is
 * just that variable. Typed calls enter through invoke() and keyword-only calls through main();
 * both end in invoke_lm().
 */
#include "zintra_ridizirad/component/generic_lm_component.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::component {

using zintra_core::Kwargs;

const LMComponentSpec& GenericLMComponent::class_spec() {
  static const LMComponentSpec spec{.prompt_vars = {"query"}, .default_system_template = "", .default_user_template = "{query}"};
  return spec;
}

zintra_core::Task<schema::LMOutput> GenericLMComponent::invoke(std::string query, Kwargs prompt_kwargs,
                                                               InvokeLMOptions options) {
  // Rejected before the merge, which would otherwise have two values for query.
  if (prompt_kwargs.contains("query"))
    throw zintra_core::TypeError("GenericLMComponent.invoke() got multiple values for argument 'query'");
  Kwargs kwargs{{"query", std::move(query)}};
  kwargs = kwargs.merged(prompt_kwargs);
  auto call = invoke_lm(std::move(kwargs), std::move(options));
  co_return co_await std::move(call);
}

zintra_core::Task<std::any> GenericLMComponent::main(Kwargs kwargs) {
  if (!kwargs.contains("query"))
    throw zintra_core::TypeError("GenericLMComponent.invoke() missing 1 required positional argument: 'query'");
  // No options are passed: those present among the kwargs, such as slot, are bound by invoke_lm()
  // itself.
  auto call = invoke_lm(std::move(kwargs));
  co_return std::any(co_await std::move(call));
}

}  // namespace zintra_ridizirad::component
