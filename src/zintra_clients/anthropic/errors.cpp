// The Anthropic layer's error family and messages, on the shared provider base.
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/provider/stainless.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::anthropic {

namespace names = zintra_clients::errors::anthropic;

namespace {

// The status error of the SDK's `_make_status_error` for a message and a body already read (the
// secrets blanked, the texts bounded).
ExternalError status_error(provider::StatusBody read, const transport::Response& response,
                           const provider::Secrets& secrets) {
  // Built from the response itself, apart from `read`, and given the same secrets, so the error's
  // "response" attribute goes through its own pass over them.
  Json response_attribute = provider::error_response_attribute(response, secrets);
  Json attributes = Json::object();
  // Copied, not moved: the same text is still needed as the error's own message in the return
  // below. The body has no second use, so it is moved.
  attributes["message"] = read.message;
  attributes["status_code"] = response.status_code;
  attributes["request_id"] = provider::request_id_of(response, "request-id");
  attributes["body"] = std::move(read.body);
  attributes["response"] = std::move(response_attribute);
  // The status alone picks the class; nothing in the body changes it.
  return error_family().make(status_error_name(response.status_code), std::move(read.message), std::move(attributes));
}

}  // namespace

const provider::ErrorFamily& error_family() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The rows extend the shared table with one status each, given as both numbers: 529 gives
  // kOverloadedError.
  static const provider::ErrorFamily family(provider::stainless_table("anthropic", "AnthropicError",
                                                                {{413, 413, names::kRequestTooLargeError},
                                                                 {503, 503, names::kServiceUnavailableError},
                                                                 {504, 504, names::kDeadlineExceededError},
                                                                 {529, 529, names::kOverloadedError}}));
  return family;
}

std::vector<std::string> error_bases(std::string_view qualified_name) { return error_family().bases(qualified_name); }

std::string_view status_error_name(int status_code) { return error_family().status_name(status_code); }

// Raises a plain TypeError, not a member of the error family, so a handler for ExternalError does
// not see it. The wire's check calls this when the options hold no key.
void raise_missing_api_key() {
  throw zintra_core::TypeError(std::string(errors::missing_api_key::kAnthropic));
}

ExternalError make_status_error(const transport::Response& response, const provider::Secrets& secrets) {
  return status_error(provider::read_status_body(response, secrets), response, secrets);
}

// Wraps the one secret as a set, so both overloads build the error by the same path.
ExternalError make_status_error(const transport::Response& response, std::string_view secret) {
  return make_status_error(response, provider::Secrets{secret});
}

ExternalError make_stream_error(const std::string& data, const transport::Response& head, std::string_view secret) {
  return make_stream_error(data, head, provider::Secrets{secret});
}

// `data` supplies the message and body, while the class and "status_code" come from the head. An
// error event inside a stream opened with 200 is therefore named by status_error_name(200),
// whatever its text says.
ExternalError make_stream_error(const std::string& data, const transport::Response& head,
                                const provider::Secrets& secrets) {
  return status_error(provider::read_stream_error_body(data, head.status_code, secrets), head, secrets);
}

// With no response to read, the error is made from the cause, method and URL alone.
ExternalError make_connection_error(std::exception_ptr cause, std::string_view method, std::string_view url) {
  return error_family().connection_error(std::move(cause), method, url);
}

ExternalError make_timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url) {
  return error_family().timeout_error(std::move(cause), method, url);
}

// `events` is the count reported for the stream that ended before its closing event.
void raise_incomplete_stream(std::size_t events, std::string_view method, std::string_view url) {
  provider::raise_cut_stream(error_family(), "its message_stop event", events, method, url);
}

}  // namespace zintra_clients::anthropic
