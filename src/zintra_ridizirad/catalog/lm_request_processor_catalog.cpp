#include "zintra_ridizirad/catalog/lm_request_processor_catalog.hpp"

#include "binding.hpp"
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"
#include "zintra_ridizirad/request_processor/build_lm_request_processor.hpp"

namespace zintra_ridizirad::catalog {

std::pair<std::string, std::shared_ptr<request_processor::LMRequestProcessor>>
LMRequestProcessorCatalog::init_component(const Record& data, const ObjectRegistry* objects) {
  validate_columns(data, LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS);
  std::string name = record_rules::name_of(extract_string_data(data, "name"));
  Value prompt_builder_kwargs = extract_dict_data(data, "prompt_builder_kwargs");
  std::string model_id = LMInvokerCatalog::load_model_id(data);
  zintra_core::Json credentials = LMInvokerCatalog::load_credentials(data);
  zintra_core::Kwargs config = LMInvokerCatalog::load_config(data, objects);
  std::string system_template = detail::template_text(extract_string_data(data, "system_template"));
  std::string user_template = detail::template_text(extract_string_data(data, "user_template"));
  // The keywords are bound here, where Python unpacks them into the builder, so that a cell that
  // is not a mapping fails after the configuration's faults.
  auto processor = request_processor::build_lm_request_processor(
      model_id, credentials, config, std::move(system_template), std::move(user_template),
      detail::prompt_builder_kwargs_of(prompt_builder_kwargs, "prompt_builder_kwargs"));
  return {std::move(name), std::move(processor)};
}

}  // namespace zintra_ridizirad::catalog
