#pragma once
// A catalog of named LM request processors, one per record: the invoker columns read as the LM
// invoker catalog reads them (placeholders, credentials, configuration with object references)
// and the prompt columns, all seven required:
//
//   name | model_id | credentials | config | system_template | user_template | prompt_builder_kwargs
//
// A record's configuration faults come before its prompt faults, which come before the invoker's.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_ridizirad/catalog/catalog.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"

namespace zintra_ridizirad::catalog {

inline constexpr std::array<std::string_view, 7> LM_REQUEST_PROCESSOR_REQUIRED_COLUMNS = {
    "name", "model_id", "credentials", "config", "system_template", "user_template", "prompt_builder_kwargs"};

class LMRequestProcessorCatalog
    : public BaseCatalog<LMRequestProcessorCatalog, std::shared_ptr<request_processor::LMRequestProcessor>> {
 public:
  static std::pair<std::string, std::shared_ptr<request_processor::LMRequestProcessor>> init_component(
      const Record& data, const ObjectRegistry* objects = nullptr);
};

}  // namespace zintra_ridizirad::catalog
