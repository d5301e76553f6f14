#pragma once
// The errors of the Google client layer, as the Python SDK (`google.genai.errors`) and google-auth
// raise them (names in zintra_clients/errors/provider_errors.hpp, namespace `google`).
//
// Qualified name                          Bases                                    Raised for
// google.genai.errors.ClientError         APIError                                 4xx replies
// google.genai.errors.ServerError         APIError                                 5xx replies
// google.genai.errors.APIError            -                                        other failed statuses
// google.auth.exceptions.RefreshError     GoogleAuthError                          a refused token exchange
//
// Status errors: message "<code> <status>. <details>" (the SDK's: `details` through Python's str);
// attributes `code` (the HTTP status), `status` and `message` (of the body's "error" object, else
// null), `details` (the parsed body; for a body that is not JSON {"message": text, "status": reason})
// and `response` (`Response::to_error_attribute()`, for the retry-after headers). Every text given
// in `secrets` is blanked out of all of them.
#include <initializer_list>
#include <string>
#include <string_view>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_clients::transport {
struct Response;
}

namespace zintra_clients::google {

using zintra_core::exceptions::ExternalError;

// The family of the layer's errors (names, bases, the status table from 300 on, no wrapping of
// transport failures).
const provider::ErrorFamily& error_family();
// The status error of a reply.
ExternalError make_status_error(const transport::Response& response, const provider::Secrets& secrets);
ExternalError make_status_error(const transport::Response& response, std::initializer_list<std::string_view> secrets);
// The status error of an error object inside a streamed chunk (`chunk` holds "error").
ExternalError make_chunk_error(const zintra_core::Json& chunk, const provider::Secrets& secrets);
ExternalError make_chunk_error(const zintra_core::Json& chunk, std::initializer_list<std::string_view> secrets);
// A refused or unreadable token answer; `response` null when the answer was read but unusable.
ExternalError make_refresh_error(std::string message, zintra_core::Json response);

// Blanks each secret (of 8 characters or more) out of a text or of every text in a value.
void blank_secrets(std::string& text, std::initializer_list<std::string_view> secrets);
void blank_secrets(zintra_core::Json& value, std::initializer_list<std::string_view> secrets);

}  // namespace zintra_clients::google
