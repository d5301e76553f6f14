// The Google layer's error family and messages, on the shared provider base.
#include "zintra_clients/google/errors.hpp"

#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::google {

namespace names = zintra_clients::errors::google;
namespace pyfmt = zintra_core::pyfmt;
using zintra_core::Json;

namespace {

// A field of the error object as the SDK reads it: the body's own, else its "error" object's.
Json field_of(const Json& details, const char* key) {
  if (!details.is_object()) return nullptr;
  if (auto it = details.find(key); it != details.end()) return *it;
  if (auto error = details.find("error"); error != details.end() && error->is_object())
    if (auto it = error->find(key); it != error->end()) return *it;
  return nullptr;
}

ExternalError make_api_error(int code, Json details, Json response, const provider::Secrets& secrets) {
  Json status = field_of(details, "status");
  Json message = field_of(details, "message");
  if (code == 0) {
    Json c = field_of(details, "code");
    if (c.is_number_integer()) code = c.get<int>();
  }
  std::string text = std::to_string(code) + " " + pyfmt::str(status) + ". " + pyfmt::str(details);
  secrets.blank(text);
  secrets.blank(details);
  secrets.blank(message);
  secrets.blank(status);
  secrets.blank(response);
  Json attributes = Json::object();
  attributes["code"] = code;
  attributes["status"] = status;
  attributes["message"] = message;
  attributes["details"] = std::move(details);
  attributes["response"] = std::move(response);
  return error_family().make(error_family().status_name(code), std::move(text), std::move(attributes));
}

provider::Secrets secrets_of(std::initializer_list<std::string_view> secrets) { return provider::Secrets(secrets); }

}  // namespace

const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {{names::kClientError, names::kAPIError},
                  {names::kServerError, names::kAPIError},
                  {"google.genai.errors.UnknownApiResponseError", "ValueError"}},
      .statuses = {{400, 499, names::kClientError}, {500, 599, names::kServerError}},
      .other_status = names::kAPIError,
      // The SDK raises from 300 on and lets httpx's errors through as they are.
      .first_failed_status = 300,
      .invalid_response = "google.genai.errors.UnknownApiResponseError",
  });
  return family;
}

void blank_secrets(std::string& text, std::initializer_list<std::string_view> secrets) { secrets_of(secrets).blank(text); }

void blank_secrets(Json& value, std::initializer_list<std::string_view> secrets) { secrets_of(secrets).blank(value); }

ExternalError make_status_error(const transport::Response& response, const provider::Secrets& secrets) {
  Json details;
  bool parsed = false;
  // A body too large to be an error object is not parsed: its head is kept as a text.
  if (response.body.size() <= provider::kMaxParsedErrorBody) {
    try {
      details = zintra_core::text::json_loads_bytes(response.body);
      parsed = true;
    } catch (const zintra_core::Exception&) {
    }
  }
  // Not JSON (a proxy's HTML page): the SDK keeps the text and the reason phrase.
  if (!parsed) details = Json{{"message", secrets.blanked_head(response.body)}, {"status", response.reason_phrase}};
  return make_api_error(response.status_code, std::move(details), provider::error_response_attribute(response, secrets),
                        secrets);
}

ExternalError make_status_error(const transport::Response& response, std::initializer_list<std::string_view> secrets) {
  return make_status_error(response, secrets_of(secrets));
}

ExternalError make_chunk_error(const Json& chunk, const provider::Secrets& secrets) {
  return make_api_error(0, chunk, nullptr, secrets);
}

ExternalError make_chunk_error(const Json& chunk, std::initializer_list<std::string_view> secrets) {
  return make_chunk_error(chunk, secrets_of(secrets));
}

ExternalError make_refresh_error(std::string message, Json response) {
  Json attributes = Json::object();
  attributes["response"] = std::move(response);
  return ExternalError("google.auth.exceptions.RefreshError", std::move(message), std::move(attributes),
                       {"google.auth.exceptions.GoogleAuthError"});
}

}  // namespace zintra_clients::google
