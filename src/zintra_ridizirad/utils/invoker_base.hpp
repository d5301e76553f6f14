#pragma once
// What the bases of the three invoker families (LM, EM, DM) do alike in their construction and
// identity, private to the library; the call road they share is in invocation_road.hpp.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::utils {

// The retry configuration of an invoker given none: no retries, the invokers' default time limit.
zintra_core::RetryConfig default_invoker_retry_config();

// Puts the provider's error translation last on the invoker's own copy of its retry
// configuration (the caller's record keeps its list), so every attempt's failure leaves the
// loop as the library's invoker error.
void add_invoker_error_translation(zintra_core::RetryConfig& retry_config, schema::ModelProvider provider,
                                   std::string class_name);

// The provider of a model id as its text ("openai").
std::string provider_text(const schema::ModelId& model_id);

// Attachment types in the enum's order as an error text lists them ("image, video"), or "None".
std::string joined_attachment_types(const std::set<schema::AttachmentType>& types);

// The invoker's logger, named after its class and made on first use.
template <class ClassName>
const zintra_core::Logger& lazy_logger(std::once_flag& once, std::optional<zintra_core::Logger>& logger,
                                       ClassName class_name) {
  std::call_once(once, [&] { logger.emplace(zintra_core::logging::LoggerManager().get_logger(class_name())); });
  return *logger;
}

}  // namespace zintra_ridizirad::utils
