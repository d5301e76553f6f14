#pragma once
// The errors of the Anthropic client layer, as the Python SDK raises them (names in
// zintra_clients/errors/provider_errors.hpp, namespace `anthropic`).
//
// Qualified name                      Bases (nearest first)                          Raised for
// anthropic.APIStatusError            APIError, AnthropicError                       other statuses; an `event: error` in a stream
// anthropic.BadRequestError ...       APIStatusError, APIError, AnthropicError       400 401 403 404 409 413 422 429 503 504 529, other >= 500
// anthropic.APIConnectionError        APIError, AnthropicError                       transport failure while sending; a stream cut before message_stop
// anthropic.APITimeoutError           APIConnectionError, APIError, AnthropicError   timeout while sending
//
// Status errors: message "Error code: 529 - {'type': 'error', 'error': {...}}" (the body through
// Python's str; the body text itself when it is not JSON; "Error code: N" when it is empty);
// attributes `message`, `status_code`, `request_id` ("request-id" header or null), `body` (the
// whole parsed error body, or its text) and `response` (the transport's
// `Response::to_error_attribute()`, whose headers carry retry-after).
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_clients::transport {
struct Response;
}

namespace zintra_clients::anthropic {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

// The family of the layer's errors (names, bases, status table, connection and timeout wrappers).
const provider::ErrorFamily& error_family();
// The qualified names of an Anthropic error's bases, nearest first.
std::vector<std::string> error_bases(std::string_view qualified_name);
// The status error class for an HTTP status ("anthropic.RateLimitError" for 429).
std::string_view status_error_name(int status_code);

// The SDK's TypeError when no key is known (raised when a request is built).
[[noreturn]] void raise_missing_api_key();
// The status error for a reply; `secret` (the API key) is blanked out of every text kept.
ExternalError make_status_error(const transport::Response& response, std::string_view secret);
// The same with the call's secrets already gathered.
ExternalError make_status_error(const transport::Response& response, const provider::Secrets& secrets);
// The status error for an `event: error` inside a stream whose head was `head` (status 200).
ExternalError make_stream_error(const std::string& data, const transport::Response& head, std::string_view secret);
ExternalError make_stream_error(const std::string& data, const transport::Response& head,
                                const provider::Secrets& secrets);
// The SDK's wrappers of a transport failure while sending; the failure is kept as cause.
ExternalError make_connection_error(std::exception_ptr cause, std::string_view method, std::string_view url);
ExternalError make_timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url);
// Raises the error of a stream whose body ended before "message_stop", after `events` events.
[[noreturn]] void raise_incomplete_stream(std::size_t events, std::string_view method, std::string_view url);

}  // namespace zintra_clients::anthropic
