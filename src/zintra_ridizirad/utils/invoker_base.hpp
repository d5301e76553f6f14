#pragma once
// What the bases of the three invoker families (LM, EM, DM) do alike in their construction and
// identity, private to the library; the call road they share is in invocation_road.hpp.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/kwargs.hpp"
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

// TypeError "<Class>.__init__() got a value of the wrong type for 'x'".
[[noreturn]] void raise_wrong_option_type(std::string_view class_name, std::string_view key);

// One keyword of a family's common options: its handle of type T, or its JSON value read by
// `from_json` (a JSON null is not given); a value `from_json` refuses (nullopt) is
// raise_wrong_option_type().
template <class T, class FromJson>
std::optional<T> read_option(const zintra_core::Kwargs& kwargs, std::string_view key, std::string_view class_name,
                             FromJson&& from_json) {
  if (const T* handle = kwargs.handle<T>(key)) return *handle;
  auto value = kwargs.find(key);
  if (!value || value->is_null()) return std::nullopt;
  std::optional<T> read = from_json(*value);
  if (!read) raise_wrong_option_type(class_name, key);
  return read;
}

// The reader of an option given as a JSON object: `make(value)` for an object, refused otherwise.
template <class Make>
auto object_option(Make make) {
  return [make](const zintra_core::Json& value) -> decltype(std::optional(make(value))) {
    if (!value.is_object()) return std::nullopt;
    return make(value);
  };
}

}  // namespace zintra_ridizirad::utils
