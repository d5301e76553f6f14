// The OpenAI layer's error family and messages, on the shared provider base.
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include "zintra_clients/provider/stainless.hpp"
#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::openai {

namespace names = zintra_clients::errors::openai;

namespace {

// `code`, `param` and `type` of an error mapping, as APIError reads them.
void add_error_fields(Json& attributes, const Json& body) {
  // All three keys are set in every case, null when the body lacks them or is no object, so
  // readers need not test for presence: {"code": "x"} gives code "x" and null for param and type.
  for (const char* key : {"code", "param", "type"})
    attributes[key] = body.is_object() && body.contains(key) ? body[key] : Json(nullptr);
}

provider::Secrets secrets_of(std::string_view secret, const std::vector<std::string>& request_secrets) {
  provider::Secrets out{secret};
  out.add(request_secrets);
  return out;
}

}  // namespace

// Built on first use and kept for the rest of the program, so the returned reference can be held.
// C++ makes the initialization of a local static thread-safe.
const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family(provider::stainless_table("openai", "OpenAIError"));
  return family;
}

// The LiteLLM layer also calls this, to list the bases behind the OpenAI class that it puts under
// its own name.
std::vector<std::string> error_bases(std::string_view qualified_name) { return error_family().bases(qualified_name); }

std::string_view status_error_name(int status_code) { return error_family().status_name(status_code); }

// No request has been made at this point, so the attributes are an empty object, without
// status_code or body.
ExternalError missing_api_key_error() {
  return error_family().make(names::kOpenAIError, std::string(errors::missing_api_key::kOpenAI), Json::object());
}

ExternalError make_status_error(const transport::Response& response, const provider::Secrets& secrets) {
  // Secrets blanked, texts bounded.
  provider::StatusBody read = provider::read_status_body(response, secrets);
  // The wrapper is taken off: {"error": {"code": "x"}} leaves {"code": "x"}, from which
  // add_error_fields() then reads. A body without "error" is used whole, whether or not it is an
  // object.
  Json data = read.body.is_object() && read.body.contains("error") ? read.body["error"] : read.body;
  Json response_attribute = provider::error_response_attribute(response, secrets);

  Json attributes = Json::object();
  // Copied here because the message itself is moved into the error at the end.
  attributes["message"] = read.message;
  // LiteLLM's map_error() reads this attribute to choose its exception class, so it must stay an
  // integer.
  attributes["status_code"] = response.status_code;
  attributes["request_id"] = provider::request_id_of(response, "x-request-id");
  attributes["body"] = data;
  add_error_fields(attributes, data);
  attributes["response"] = std::move(response_attribute);
  return error_family().make(status_error_name(response.status_code), std::move(read.message), std::move(attributes));
}

ExternalError make_status_error(const transport::Response& response, std::string_view secret,
                                const std::vector<std::string>& request_secrets) {
  return make_status_error(response, secrets_of(secret, request_secrets));
}

ExternalError make_stream_error(const Json& data, std::string_view secret,
                                const std::vector<std::string>& request_secrets) {
  return make_stream_error(data, secrets_of(secret, request_secrets));
}

ExternalError make_stream_error(const Json& data, const provider::Secrets& secrets) {
  // The data must be an object that holds "error": a lookup in const JSON cannot insert a missing
  // key. The event readers wrap or check their data before they call this.
  const Json& error = data["error"];
  std::string message;
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    message = error["message"].get<std::string>();
  // Covers a missing message, one that is no string and an empty one. If "error" is just the
  // string "overloaded", this text is the message and the body is "overloaded".
  if (message.empty()) message = "An error occurred during streaming";
  Json body = error;
  // Blanking comes before the attributes are filled, so code, param and type are taken from the
  // blanked body too. It works on copies; the caller's data stays as it was.
  secrets.blank(message);
  secrets.blank(body);
  Json attributes = Json::object();
  attributes["message"] = message;
  attributes["body"] = body;
  add_error_fields(attributes, body);
  // A stream error has no status_code attribute, since no HTTP status belongs to it.
  return error_family().make(names::kAPIError, std::move(message), std::move(attributes));
}

ExternalError make_connection_error(std::exception_ptr cause, std::string_view method, std::string_view url) {
  return error_family().connection_error(std::move(cause), method, url);
}

ExternalError make_timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url) {
  return error_family().timeout_error(std::move(cause), method, url);
}

}  // namespace zintra_clients::openai
