/*
 * Supplies the pieces invokers share when they are set up: a starting retry configuration, the
 * provider's error translator and texts for messages. The functions keep no state, and only
 * add_invoker_error_translation changes its argument.
 */
#include "invoker_base.hpp"

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"

namespace zintra_ridizirad::utils {

zintra_core::RetryConfig default_invoker_retry_config() {
  zintra_core::RetryConfig config;
  config.timeout = constants::INVOKER_DEFAULT_TIMEOUT;
  return config;
}

void add_invoker_error_translation(zintra_core::RetryConfig& retry_config, schema::ModelProvider provider,
                                   std::string class_name) {
  // Each call appends another translator, so one configuration should pass through here once.
  retry_config.error_translators.push_back(exceptions::InvokerErrorTranslator(provider, std::move(class_name)));
}

std::string provider_text(const schema::ModelId& model_id) {
  return std::string(zintra_core::enums::value(model_id.provider));
}

std::string joined_attachment_types(const std::set<schema::AttachmentType>& types) {
  if (types.empty()) return "None";
  std::string out;
  // A std::set iterates in sorted order, so the text does not depend on the order in which the
  // types were inserted.
  for (auto type : types) {
    if (!out.empty()) out += ", ";
    out += zintra_core::enums::value(type);
  }
  return out;
}

void raise_wrong_option_type(std::string_view class_name, std::string_view key) {
  throw zintra_core::TypeError(std::string(class_name) + ".__init__() got a value of the wrong type for " +
                               zintra_core::pyfmt::repr(std::string(key)));
}

}  // namespace zintra_ridizirad::utils
