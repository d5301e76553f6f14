// Prompt selection of the LM invoker catalog: builders of a prompt builder catalog attached by
// name to the invokers that have none.
#include <set>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"
#include "zintra_ridizirad/catalog/prompt_builder_catalog.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

namespace zintra_ridizirad::catalog {

using zintra_core::Json;

LMInvokerCatalog& LMInvokerCatalog::apply_prompt_selection(
    const PromptBuilderCatalog& prompt_builder_catalog,
    const std::variant<std::monostate, schema::PromptSelectionConfig, Json>& prompt_selection) {
  const schema::PromptSelectionConfig selection = resolve_prompt_selection(prompt_selection);
  // Every configured name is checked before any invoker changes.
  validate_prompt_names(prompt_builder_catalog, selection);
  for (auto& [name, invoker] : components_) {
    auto& prompt = invoker->prompt();
    // An invoker that already has a builder, from inline templates or an earlier call, keeps it,
    // so applying a second selection does not replace the first.
    if (prompt.prompt_builder()) continue;
    auto selected = select_prompt_name(name, *invoker, selection);
    // No name and an empty name both leave the invoker without a builder.
    if (!selected || selected->empty()) continue;
    prompt.build(prompt_builder_catalog.get(*selected));  // the catalog's builder itself, shared
  }
  return *this;
}

schema::PromptSelectionConfig LMInvokerCatalog::resolve_prompt_selection(
    const std::variant<std::monostate, schema::PromptSelectionConfig, Json>& prompt_selection) {
  // A ready config is copied and JSON is parsed. An absent selection and a JSON null both become
  // the default config, so names given in the records can still apply.
  if (const auto* config = std::get_if<schema::PromptSelectionConfig>(&prompt_selection)) return *config;
  if (const auto* json = std::get_if<Json>(&prompt_selection); json && !json->is_null())
    return schema::PromptSelectionConfig::from_json(*json);
  return schema::PromptSelectionConfig();
}

void LMInvokerCatalog::validate_prompt_names(const PromptBuilderCatalog& catalog,
                                             const schema::PromptSelectionConfig& selection) const {
  // The set also removes duplicates, so a name used by several invokers or rules appears once in
  // the error, in an order that does not depend on the maps.
  std::set<std::string> names;  // sorted by code point, as UTF-8 bytes sort
  // Names from the records are checked even for invokers that will be skipped because they have a
  // builder.
  for (const auto& [invoker, name] : prompt_builder_names_) names.insert(name);
  for (const auto& [model_id, name] : selection.model_id_prompt_names) names.insert(name);
  for (const auto& [provider, name] : selection.provider_prompt_names) names.insert(name);
  if (selection.default_prompt_name) names.insert(*selection.default_prompt_name);
  Json missing = Json::array();
  for (const auto& name : names)
    if (!catalog.contains(name)) missing.push_back(name);
  if (!missing.empty())
    throw exceptions::RidiziradValueError("Missing prompt builder names: " + zintra_core::pyfmt::repr(missing) +
                                          ". Define the prompt builders in the catalog and retry.");
}

std::optional<std::string> LMInvokerCatalog::select_prompt_name(const std::string& invoker_name,
                                                                const lm_invoker::BaseLMInvoker& invoker,
                                                                const schema::PromptSelectionConfig& prompt_selection) const {
  // The most specific rule wins: the name in the invoker's own record, then its model id, then its
  // provider, then the default. With "a" for the model id and "b" for the provider, "a" is chosen;
  // if the model id's name is empty, the search goes on and finds "b".
  if (const std::string* named = prompt_builder_names_.find(invoker_name); named && !named->empty()) return *named;
  // The key must equal the invoker's full model id; there is no prefix or pattern match.
  auto by_model = prompt_selection.model_id_prompt_names.find(invoker.model_id());
  if (by_model != prompt_selection.model_id_prompt_names.end() && !by_model->second.empty()) return by_model->second;
  const std::string provider = invoker.model_provider();
  // The invoker reports its provider as text while the keys need to_string, so the entries are
  // compared one by one instead of being looked up.
  for (const auto& [member, name] : prompt_selection.provider_prompt_names)
    if (to_string(member) == provider && !name.empty()) return name;
  // May hold no value, which the caller takes as nothing to attach.
  return prompt_selection.default_prompt_name;
}

}  // namespace zintra_ridizirad::catalog
