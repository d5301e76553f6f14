#include "zintra_clients/anthropic/errors.hpp"

#include <map>
#include <string>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::anthropic {

namespace names = zintra_clients::errors::anthropic;
namespace pyfmt = zintra_core::pyfmt;

namespace {

const std::map<std::string_view, std::string_view>& parents() {
  static const std::map<std::string_view, std::string_view> table = {
      {names::kAPIError, names::kAnthropicError},
      {names::kAPIStatusError, names::kAPIError},
      {names::kAPIConnectionError, names::kAPIError},
      {names::kAPITimeoutError, names::kAPIConnectionError},
      {names::kBadRequestError, names::kAPIStatusError},
      {names::kAuthenticationError, names::kAPIStatusError},
      {names::kPermissionDeniedError, names::kAPIStatusError},
      {names::kNotFoundError, names::kAPIStatusError},
      {names::kConflictError, names::kAPIStatusError},
      {names::kRequestTooLargeError, names::kAPIStatusError},
      {names::kUnprocessableEntityError, names::kAPIStatusError},
      {names::kRateLimitError, names::kAPIStatusError},
      {names::kServiceUnavailableError, names::kAPIStatusError},
      {names::kDeadlineExceededError, names::kAPIStatusError},
      {names::kOverloadedError, names::kAPIStatusError},
      {names::kInternalServerError, names::kAPIStatusError},
  };
  return table;
}

ExternalError make_error(std::string_view name, std::string message, Json attributes) {
  return ExternalError(std::string(name), std::move(message), std::move(attributes), error_bases(name));
}

using zintra_core::text::blank_secret;

// The status error of the SDK's `_make_status_error` for a message and a body already read.
ExternalError status_error(std::string message, Json body, const transport::Response& response, std::string_view secret) {
  Json response_attribute = response.to_error_attribute();
  blank_secret(message, secret);
  blank_secret(body, secret);
  blank_secret(response_attribute, secret);
  Json attributes = Json::object();
  attributes["message"] = message;
  attributes["status_code"] = response.status_code;
  auto request_id = response.headers.get("request-id");
  attributes["request_id"] = request_id ? Json(*request_id) : Json(nullptr);
  attributes["body"] = std::move(body);
  attributes["response"] = std::move(response_attribute);
  return make_error(status_error_name(response.status_code), std::move(message), std::move(attributes));
}

}  // namespace

std::vector<std::string> error_bases(std::string_view qualified_name) {
  std::vector<std::string> out;
  const auto& table = parents();
  for (auto it = table.find(qualified_name); it != table.end(); it = table.find(it->second))
    out.emplace_back(it->second);
  return out;
}

std::string_view status_error_name(int status_code) {
  switch (status_code) {
    case 400: return names::kBadRequestError;
    case 401: return names::kAuthenticationError;
    case 403: return names::kPermissionDeniedError;
    case 404: return names::kNotFoundError;
    case 409: return names::kConflictError;
    case 413: return names::kRequestTooLargeError;
    case 422: return names::kUnprocessableEntityError;
    case 429: return names::kRateLimitError;
    case 503: return names::kServiceUnavailableError;
    case 504: return names::kDeadlineExceededError;
    case 529: return names::kOverloadedError;
    default: return status_code >= 500 ? names::kInternalServerError : names::kAPIStatusError;
  }
}

void raise_missing_api_key() {
  throw zintra_core::TypeError(
      "\"Could not resolve authentication method. Expected either api_key or auth_token to be set. Or for one of "
      "the `X-Api-Key` or `Authorization` headers to be explicitly omitted\"");
}

ExternalError make_status_error(const transport::Response& response, std::string_view secret) {
  std::string text = pyfmt::strip(response.body);
  Json body = text;
  std::string message;
  try {
    body = zintra_core::text::json_loads(text);
    message = "Error code: " + std::to_string(response.status_code) + " - " + pyfmt::str(body);
  } catch (const zintra_core::Exception&) {
    // Not JSON (an HTML page from a proxy, a plain text): the SDK keeps the text itself.
    message = text.empty() ? "Error code: " + std::to_string(response.status_code) : text;
  }
  return status_error(std::move(message), std::move(body), response, secret);
}

ExternalError make_stream_error(const std::string& data, const transport::Response& head, std::string_view secret) {
  Json body = data;
  std::string message;
  try {
    body = zintra_core::text::json_loads(data);
    message = pyfmt::str(body);
  } catch (const zintra_core::Exception&) {
    message = data.empty() ? "Error code: " + std::to_string(head.status_code) : data;
  }
  return status_error(std::move(message), std::move(body), head, secret);
}

ExternalError make_connection_error(std::exception_ptr cause, std::string_view method, std::string_view url) {
  ExternalError e = make_error(names::kAPIConnectionError, "Connection error.",
                               Json{{"message", "Connection error."}, {"request", transport::request_attribute(method, url)}});
  e.set_cause(std::move(cause));
  return e;
}

ExternalError make_timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url) {
  ExternalError e = make_error(names::kAPITimeoutError, "Request timed out.",
                               Json{{"message", "Request timed out."}, {"request", transport::request_attribute(method, url)}});
  e.set_cause(std::move(cause));
  return e;
}

ExternalError make_incomplete_stream_error(std::string_view method, std::string_view url) {
  const std::string message = "Connection error: the event stream ended before its message_stop event.";
  return make_error(names::kAPIConnectionError, message,
                    Json{{"message", message}, {"request", transport::request_attribute(method, url)}});
}

}  // namespace zintra_clients::anthropic
