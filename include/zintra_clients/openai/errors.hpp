#pragma once
// The errors of the OpenAI client layer, as the Python SDK raises them (names in
// zintra_clients/errors/provider_errors.hpp, namespace `openai`).
//
// Qualified name                 Bases (nearest first)                              Raised for
// openai.OpenAIError             -                                                  no API key
// openai.APIError                OpenAIError                                        an error inside a stream
// openai.APIStatusError          APIError, OpenAIError                              other 4xx/5xx
// openai.BadRequestError ...     APIStatusError, APIError, OpenAIError              400 401 403 404 409 422 429 >=500
// openai.APIConnectionError      APIError, OpenAIError                              transport failure while sending
// openai.APITimeoutError         APIConnectionError, APIError, OpenAIError          timeout while sending
//
// Status errors: message "Error code: 429 - {'error': {...}}" (the body through Python's str; the
// body text itself when it is not JSON; "Error code: N" when it is empty); attributes
// `status_code`, `request_id` (x-request-id or null), `body` (the body's "error" mapping when it has
// one, else the body), `code`, `param` and `type` (of that mapping, else null), `message` and
// `response` (the transport's `Response::to_error_attribute()`).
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

namespace zintra_clients::openai {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

// The family of the layer's errors (names, bases, status table, connection and timeout wrappers).
const provider::ErrorFamily& error_family();
// The qualified names of an OpenAI error's bases, nearest first.
std::vector<std::string> error_bases(std::string_view qualified_name);
// The status error class for an HTTP status ("openai.RateLimitError" for 429).
std::string_view status_error_name(int status_code);

// openai.OpenAIError "The api_key client option must be set ..."
ExternalError missing_api_key_error();
// The status error for a reply; `secret` (the API key) and `request_secrets` (other credentials
// the request carried: its MCP tools' authorizations, which a server may repeat) are blanked out
// of every text kept.
ExternalError make_status_error(const transport::Response& response, std::string_view secret,
                                const std::vector<std::string>& request_secrets = {});
// The same with the call's secrets already gathered.
ExternalError make_status_error(const transport::Response& response, const provider::Secrets& secrets);
// An error an event stream carries (data with a truthy "error"); secrets as above.
ExternalError make_stream_error(const Json& data, std::string_view secret,
                                const std::vector<std::string>& request_secrets = {});
ExternalError make_stream_error(const Json& data, const provider::Secrets& secrets);
// The SDK's wrappers of a transport failure while sending; the failure is kept as cause.
ExternalError make_connection_error(std::exception_ptr cause, std::string_view method, std::string_view url);
ExternalError make_timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url);

}  // namespace zintra_clients::openai
