#pragma once
// Helpers shared by the OpenAI and OpenAI-compatible provider code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::utils {

// A status code from a provider's `code` or `status_code` value: an integer as is (no range
// check), a non-empty text of ASCII digits as its integer value; nullopt for booleans, reals,
// other texts and every other value (also for digit texts beyond int64).
std::optional<std::int64_t> coerce_openai_status_code(const zintra_core::Json& value);

// Text of an embedded provider error that came without a message.
inline constexpr const char* EMBEDDED_ERROR_DEFAULT_MESSAGE = "The model provider reported an error in the response.";

// The error for a failure a provider reported inside a successful response, so that it passes
// the same retry and translation as a client-library error. A plain error (class "Exception")
// whose attributes are `code` (unchanged), `status_code` (from `status_code` when that coerces to
// a non-zero integer, else from `code`; null when neither does) and `body` (unchanged). Returned,
// not raised.
zintra_core::ExternalError build_openai_embedded_error(const std::optional<std::string>& message,
                                                       const zintra_core::Json& code,
                                                       const zintra_core::Json& status_code = nullptr,
                                                       const zintra_core::Json& body = nullptr);

// The model-id path for a base URL: nullopt for the default OpenAI URL (trailing slashes
// ignored), else `base_url` unchanged.
std::optional<std::string> get_openai_model_id_path(std::string_view base_url);

// The key of an Azure OpenAI invoker: `given` when non-empty, else AZURE_OPENAI_API_KEY; neither
// raises RidiziradValueError "The API key is missing. Provide `api_key` or set the
// 'AZURE_OPENAI_API_KEY' environment variable and retry.".
zintra_core::SecretStr resolve_azure_openai_api_key(const std::optional<zintra_core::SecretStr>& given);

// Refuses an Azure OpenAI endpoint that does not end exactly with AZURE_OPENAI_URL_SUFFIX:
// ProviderInvalidArgsError of `class_name` (the instance's class) whose text shows the endpoint
// redacted (it may carry user information or a key in its query) and the suffix, each in repr.
// Returns `endpoint`.
const std::string& check_azure_openai_endpoint(const std::string& endpoint, const std::string& class_name);

}  // namespace zintra_ridizirad::utils
