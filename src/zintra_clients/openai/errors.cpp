#include "zintra_clients/openai/errors.hpp"

#include <map>
#include <string>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::openai {

namespace names = zintra_clients::errors::openai;
namespace pyfmt = zintra_core::pyfmt;

namespace {

const std::map<std::string_view, std::string_view>& parents() {
  static const std::map<std::string_view, std::string_view> table = {
      {names::kAPIError, names::kOpenAIError},
      {names::kAPIStatusError, names::kAPIError},
      {names::kAPIConnectionError, names::kAPIError},
      {names::kAPITimeoutError, names::kAPIConnectionError},
      {names::kBadRequestError, names::kAPIStatusError},
      {names::kAuthenticationError, names::kAPIStatusError},
      {names::kPermissionDeniedError, names::kAPIStatusError},
      {names::kNotFoundError, names::kAPIStatusError},
      {names::kConflictError, names::kAPIStatusError},
      {names::kUnprocessableEntityError, names::kAPIStatusError},
      {names::kRateLimitError, names::kAPIStatusError},
      {names::kInternalServerError, names::kAPIStatusError},
  };
  return table;
}

ExternalError make_error(std::string_view name, std::string message, Json attributes) {
  return ExternalError(std::string(name), std::move(message), std::move(attributes), error_bases(name));
}

using zintra_core::text::blank_secret;

// The key first, then the request's own secrets.
std::vector<std::string_view> secrets_of(std::string_view secret, const std::vector<std::string>& request_secrets) {
  std::vector<std::string_view> out{secret};
  out.insert(out.end(), request_secrets.begin(), request_secrets.end());
  return out;
}

// `code`, `param` and `type` of an error mapping, as APIError reads them.
void add_error_fields(Json& attributes, const Json& body) {
  for (const char* key : {"code", "param", "type"})
    attributes[key] = body.is_object() && body.contains(key) ? body[key] : Json(nullptr);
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
    case 422: return names::kUnprocessableEntityError;
    case 429: return names::kRateLimitError;
    default: return status_code >= 500 ? names::kInternalServerError : names::kAPIStatusError;
  }
}

ExternalError missing_api_key_error() {
  return make_error(names::kOpenAIError,
                    "The api_key client option must be set either by passing api_key to the client or by "
                    "setting the OPENAI_API_KEY environment variable",
                    Json::object());
}

ExternalError make_status_error(const transport::Response& response, std::string_view secret,
                                const std::vector<std::string>& request_secrets) {
  const int status = response.status_code;
  std::string text = pyfmt::strip(response.body);
  Json body = text;
  std::string message;
  try {
    body = zintra_core::text::json_loads(text);
    message = "Error code: " + std::to_string(status) + " - " + pyfmt::str(body);
  } catch (const zintra_core::Exception&) {
    // Not JSON (an HTML page from a proxy, a plain text): the SDK keeps the text itself.
    message = text.empty() ? "Error code: " + std::to_string(status) : text;
  }
  Json data = body.is_object() && body.contains("error") ? body["error"] : body;
  Json response_attribute = response.to_error_attribute();
  for (std::string_view each : secrets_of(secret, request_secrets)) {
    blank_secret(message, each);
    blank_secret(data, each);
    blank_secret(response_attribute, each);
  }

  Json attributes = Json::object();
  attributes["message"] = message;
  attributes["status_code"] = status;
  attributes["request_id"] = response.headers.get("x-request-id") ? Json(*response.headers.get("x-request-id")) : Json(nullptr);
  attributes["body"] = data;
  add_error_fields(attributes, data);
  attributes["response"] = std::move(response_attribute);
  return make_error(status_error_name(status), std::move(message), std::move(attributes));
}

ExternalError make_stream_error(const Json& data, std::string_view secret,
                                const std::vector<std::string>& request_secrets) {
  const Json& error = data["error"];
  std::string message;
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    message = error["message"].get<std::string>();
  if (message.empty()) message = "An error occurred during streaming";
  Json body = error;
  for (std::string_view each : secrets_of(secret, request_secrets)) {
    blank_secret(message, each);
    blank_secret(body, each);
  }
  Json attributes = Json::object();
  attributes["message"] = message;
  attributes["body"] = body;
  add_error_fields(attributes, body);
  return make_error(names::kAPIError, std::move(message), std::move(attributes));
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

}  // namespace zintra_clients::openai
