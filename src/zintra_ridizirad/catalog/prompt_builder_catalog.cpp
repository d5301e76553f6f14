/*
 * Builds one named prompt builder from a record, checking the columns before it reads the
 * templates and extra keywords. The registry parameter is unnamed, so "obj:" texts in a record are
 * not resolved here.
 */
#include "zintra_ridizirad/catalog/prompt_builder_catalog.hpp"

#include "binding.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/request_processor/build_lm_request_processor.hpp"

namespace zintra_ridizirad::catalog {

std::pair<std::string, std::shared_ptr<prompt_builder::PromptBuilder>> PromptBuilderCatalog::init_component(
    const Record& data, const ObjectRegistry*) {
  validate_columns(data, PROMPT_BUILDER_REQUIRED_COLUMNS);
  std::string name = record_rules::name_of(extract_string_data(data, "name"));
  std::string system_template = detail::template_text(extract_string_data(data, "system"));
  std::string user_template = detail::template_text(extract_string_data(data, "user"));
  Value kwargs = extract_dict_data(data, "kwargs");
  // Keywords that are not a mapping raise while the arguments are being evaluated, so no builder
  // is made.
  auto builder = request_processor::make_prompt_builder(std::move(system_template), std::move(user_template),
                                                        detail::prompt_builder_kwargs_of(kwargs, "kwargs"));
  return {std::move(name), std::move(builder)};
}

}  // namespace zintra_ridizirad::catalog
