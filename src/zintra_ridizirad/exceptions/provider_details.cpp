// What a provider's failed call tells the caller, read from the one error shape every provider
// layer and the transport raise (zintra_clients/errors/provider_errors.hpp): the status, the
// provider's own message, the request id and the wait it asked for.
#include <array>
#include <charconv>
#include <utility>

#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/retry_after.hpp"

namespace zintra_ridizirad::exceptions {
namespace {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

// A cause chain is followed this far (a provider error wrapping a transport error is two).
constexpr int kMaxCauses = 8;

// The headers providers name a request by, most specific first.
constexpr std::array<std::string_view, 5> kRequestIdHeaders = {"x-request-id", "request-id", "x-amzn-requestid",
                                                               "x-amz-request-id", "apim-request-id"};

const Json* find_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

const Json* find_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view name : path)
    if ((at = find_member(*at, name)) == nullptr) return nullptr;
  return at;
}

std::optional<std::string> nonempty_text(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// An HTTP status: an integer in [100, 599], or its digits as text (OpenAI's `status_code` may be).
std::optional<int> http_status(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::int64_t number = 0;
  if (value->is_number_integer()) {
    number = value->get<std::int64_t>();
  } else if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (number < 100 || number > 599) return std::nullopt;
  return static_cast<int>(number);
}

// The HTTP status a gRPC status stands for (google.rpc.Code's documented mapping).
std::optional<int> status_of_grpc(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"CANCELLED", 499},         {"UNKNOWN", 500},        {"INVALID_ARGUMENT", 400},    {"DEADLINE_EXCEEDED", 504},
      {"NOT_FOUND", 404},         {"ALREADY_EXISTS", 409}, {"PERMISSION_DENIED", 403},   {"RESOURCE_EXHAUSTED", 429},
      {"FAILED_PRECONDITION", 400}, {"ABORTED", 409},      {"OUT_OF_RANGE", 400},        {"UNIMPLEMENTED", 501},
      {"INTERNAL", 500},          {"UNAVAILABLE", 503},    {"DATA_LOSS", 500},           {"UNAUTHENTICATED", 401}};
  constexpr std::string_view prefix = "StatusCode.";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  for (const auto& [code, status] : kTable)
    if (code == name) return status;
  return std::nullopt;
}

// The provider's message inside an error body, in the shapes providers send: {"error": {"message"}}
// (OpenAI, Anthropic, Google), {"message"} (OpenAI's error object itself, Cohere, AWS),
// {"error": "..."}, {"detail": "..."} or {"detail": {"message"}}, or a body that is only text.
std::optional<std::string> message_in_body(const Json& body) {
  if (body.is_string()) return nonempty_text(&body);
  if (!body.is_object()) return std::nullopt;
  if (const Json* error = find_member(body, "error")) {
    if (auto text = nonempty_text(find_member(*error, "message"))) return text;
    if (auto text = nonempty_text(error)) return text;
  }
  for (std::string_view key : {"message", "Message", "detail"})
    if (auto text = nonempty_text(find_member(body, key))) return text;
  if (const Json* detail = find_member(body, "detail"))
    if (auto text = nonempty_text(find_member(*detail, "message"))) return text;
  return std::nullopt;
}

// The message of a reply kept only as text (`response.text`, the head of its bytes): its JSON when
// it is JSON, else the text itself, stripped; a byte-order mark that opens the bytes is no part
// of either.
std::optional<std::string> message_in_text(const std::string& bytes) {
  const std::string_view text = zintra_core::text::skip_utf8_bom(bytes);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  if (text[first] == '{' || text[first] == '[') {
    try {
      return message_in_body(zintra_core::text::json_loads_bytes(bytes));
    } catch (const zintra_core::Exception&) {
      // Not JSON after all: the text is the message.
    }
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> method_text(const ExternalError& error, std::string_view name) {
  if (!error.has_method(name)) return std::nullopt;
  try {
    const Json value = error.call_method(name);
    return nonempty_text(&value);
  } catch (const zintra_core::Exception&) {
    return std::nullopt;
  }
}

// The reply's headers: the transport's `response.headers`, or botocore's `HTTPHeaders`.
const Json* headers_of(const Json& attributes) {
  if (const Json* headers = find_path(attributes, {"response", "headers"}); headers && headers->is_object())
    return headers;
  if (const Json* headers = find_path(attributes, {"response", "ResponseMetadata", "HTTPHeaders"});
      headers && headers->is_object())
    return headers;
  return nullptr;
}

void read_status(const ExternalError& error, const Json& attributes, ProviderDetails& out) {
  for (const Json* candidate : {find_path(attributes, {"response", "status_code"}),
                                find_path(attributes, {"response", "ResponseMetadata", "HTTPStatusCode"}),
                                find_member(attributes, "status_code"), find_member(attributes, "status"),
                                find_member(attributes, "http_status"), find_member(attributes, "code")}) {
    if (auto status = http_status(candidate)) {
      out.status_code = status;
      return;
    }
  }
  if (auto grpc = method_text(error, "code")) out.status_code = status_of_grpc(*grpc);
}

void read_message(const ExternalError& error, const Json& attributes, ProviderDetails& out) {
  std::optional<std::string> message;
  for (std::string_view key : {"body", "json_body", "details"}) {
    if (const Json* body = find_member(attributes, key); body && (message = message_in_body(*body))) break;
  }
  if (!message) message = nonempty_text(find_path(attributes, {"response", "Error", "Message"}));
  if (!message) message = nonempty_text(find_member(attributes, "msg"));
  if (!message) message = method_text(error, "details");
  if (!message) {
    if (const Json* text = find_path(attributes, {"response", "text"}); text && text->is_string())
      message = message_in_text(text->get_ref<const std::string&>());
  }
  if (!message) return;
  // Read from outside data that the layer has bounded and blanked already; blanked and bounded
  // again, since these texts reach the caller's logs.
  zintra_core::text::blank_known_secrets(*message);
  zintra_core::text::cut_error_text(*message);
  out.provider_message = std::move(message);
}

void read_request_id(const Json& attributes, ProviderDetails& out) {
  if (auto id = nonempty_text(find_member(attributes, "request_id"))) {
    out.request_id = std::move(id);
    return;
  }
  if (auto id = nonempty_text(find_path(attributes, {"response", "ResponseMetadata", "RequestId"}))) {
    out.request_id = std::move(id);
    return;
  }
  const Json* headers = headers_of(attributes);
  if (headers == nullptr) return;
  for (std::string_view name : kRequestIdHeaders) {
    if (auto id = nonempty_text(find_member(*headers, name))) {
      out.request_id = std::move(id);
      return;
    }
  }
}

void read_retry_after(const Json& attributes, ProviderDetails& out) {
  if (const Json* headers = headers_of(attributes)) {
    try {
      out.retry_after_seconds = utils::parse_retry_after(*headers);
    } catch (const zintra_core::Exception&) {
      // Headers that are no mapping of texts give no hint.
    }
  }
  // Google says it in the body (a google.rpc.RetryInfo), mostly without a header.
  for (std::string_view key : {"details", "body"}) {
    if (out.retry_after_seconds) return;
    if (const Json* body = find_member(attributes, key)) out.retry_after_seconds = utils::parse_retry_info(*body);
  }
}

// Fills what `error` tells and `out` does not hold yet.
void read_one(const ExternalError& error, ProviderDetails& out) {
  const Json& attributes = error.attributes();
  if (!out.status_code) read_status(error, attributes, out);
  // A reply that is no answer of the API (a page in place of a stream) carries no message of the
  // provider's: its head is only quoted apart, as the excerpt.
  if (!out.provider_message && !attributes.contains("reply_excerpt")) read_message(error, attributes, out);
  if (!out.request_id) read_request_id(attributes, out);
  if (!out.retry_after_seconds) read_retry_after(attributes, out);
}

}  // namespace

ProviderDetails BaseInvokerError::read_provider_details(const std::exception_ptr& error) {
  ProviderDetails out;
  std::exception_ptr at = error;
  for (int depth = 0; at && depth < kMaxCauses; ++depth) {
    try {
      std::rethrow_exception(at);
    } catch (const ExternalError& external) {
      read_one(external, out);
      at = external.cause();
    } catch (const BaseInvokerError& invoker) {
      // An invoker error wrapped again keeps what it read.
      const ProviderDetails& inner = invoker.provider_details();
      if (!out.status_code) out.status_code = inner.status_code;
      if (!out.provider_message) out.provider_message = inner.provider_message;
      if (!out.request_id) out.request_id = inner.request_id;
      if (!out.retry_after_seconds) out.retry_after_seconds = inner.retry_after_seconds;
      at = invoker.cause();
    } catch (const zintra_core::Exception& other) {
      at = other.cause();
    } catch (...) {
      // Cancellations and foreign errors carry nothing; the caller rethrows them as it will.
      break;
    }
  }
  return out;
}

}  // namespace zintra_ridizirad::exceptions
