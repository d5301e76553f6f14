#pragma once
// Helpers shared by the OpenAI and OpenAI-compatible provider code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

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

}  // namespace zintra_ridizirad::utils
