#include "zintra_clients/provider/errors.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/provider/stainless.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_clients::provider {

namespace pyfmt = zintra_core::pyfmt;
namespace transport_names = transport::error_names;

// ---------------------------------------------------------------------------------------------
// Secrets

Secrets::Secrets(std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) add(secret);
}

bool Secrets::holds(std::string_view secret) const {
  if (shared_ && std::find(shared_->begin(), shared_->end(), secret) != shared_->end()) return true;
  return std::find(values_.begin(), values_.end(), secret) != values_.end();
}

void Secrets::add(std::string_view secret) {
  // Blanking ignores placeholders anyway; keeping them out saves the scans.
  if (secret.size() < 8 || holds(secret)) return;
  if (values_.empty()) {
    // A call's set holds a key and a credential or two: one allocation each instead of regrowth.
    values_.reserve(4);
    known_.reserve(4);
  }
  values_.emplace_back(secret);
  known_.emplace_back(std::string(secret));
}

void Secrets::add(std::string_view secret, const std::shared_ptr<const void>& keeper) {
  // One keeper per set: a secret of another is held as add() holds it.
  if (!keeper || (keeper_ && keeper_ != keeper)) return add(secret);
  if (secret.size() < 8 || holds(secret)) return;
  if (values_.empty()) values_.reserve(4);
  values_.emplace_back(secret);
  keeper_ = keeper;
}

void Secrets::add(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) add(secret);
}

void Secrets::share(std::shared_ptr<const std::vector<std::string>> shared) {
  if (shared_ || !values_.empty()) {
    // Not an empty set: the shared secrets join it one by one, each held by the list's owner.
    if (shared)
      for (const std::string& secret : *shared) add(secret, shared);
    return;
  }
  shared_ = std::move(shared);
}

std::vector<std::string> Secrets::values() const {
  std::vector<std::string> out;
  if (shared_) out = *shared_;
  out.insert(out.end(), values_.begin(), values_.end());
  return out;
}

void Secrets::blank(std::string& text) const {
  if (shared_)
    for (const std::string& secret : *shared_) zintra_core::text::blank_secret(text, secret);
  for (const std::string& secret : values_) zintra_core::text::blank_secret(text, secret);
}

void Secrets::blank(Json& value) const {
  if (shared_)
    for (const std::string& secret : *shared_) zintra_core::text::blank_secret(value, secret);
  for (const std::string& secret : values_) zintra_core::text::blank_secret(value, secret);
}

std::string Secrets::blanked_head(std::string_view text, std::size_t limit, bool mark, bool* left_out) const {
  if (!shared_ || shared_->empty()) return zintra_core::text::blanked_head(text, values_, limit, mark, left_out);
  if (values_.empty()) return zintra_core::text::blanked_head(text, *shared_, limit, mark, left_out);
  return zintra_core::text::blanked_head(text, values(), limit, mark, left_out);
}

// ---------------------------------------------------------------------------------------------
// Error families

ErrorFamily::ErrorFamily(Table table) : table_(std::move(table)) {}

std::vector<std::string> ErrorFamily::bases(std::string_view qualified_name) const {
  std::vector<std::string> out;
  std::string_view current = qualified_name;
  // Bounded by the table's size: a cycle in a table cannot hang a raise.
  for (std::size_t step = 0; step <= table_.parents.size(); ++step) {
    auto it = std::find_if(table_.parents.begin(), table_.parents.end(),
                           [&](const Parent& p) { return p.name == current; });
    if (it == table_.parents.end()) break;
    out.emplace_back(it->parent);
    current = it->parent;
  }
  return out;
}

std::string_view ErrorFamily::status_name(int status_code) const {
  for (const StatusRow& row : table_.statuses)
    if (status_code >= row.from && status_code <= row.to) return row.name;
  return table_.other_status;
}

ExternalError ErrorFamily::make(std::string_view qualified_name, std::string message, Json attributes) const {
  // Every error of a layer is bounded here, whatever built its texts (a status body, a stream's
  // error event, a chunk's error object); the layers blank their secrets before they call this.
  zintra_core::text::cut_error_text(message);
  if (attributes.is_object()) {
    for (const char* key : {"message", "body", "details"}) {
      auto it = attributes.find(key);
      if (it == attributes.end()) continue;
      if (it->is_string()) {
        zintra_core::text::cut_error_text(it->get_ref<std::string&>());
      } else {
        zintra_core::text::cut_error_json(*it);
      }
    }
  }
  return ExternalError(std::string(qualified_name), std::move(message), std::move(attributes), bases(qualified_name));
}

ExternalError invalid_response(const ErrorFamily& family, std::string_view qualified_name, std::string_view field,
                               std::string_view expected, const Json& value) {
  std::string what = field.empty() ? std::string("the reply") : "`" + std::string(field) + "`";
  std::string message = "Data returned by API invalid for expected schema: " + what + " must be " +
                        std::string(expected) + ", not " + std::string(zintra_core::types::python_type_name(value)) + ".";
  Json attributes{{"message", message},
                  {"field", field.empty() ? Json(nullptr) : Json(std::string(field))},
                  {"body", nullptr}};
  return family.make(qualified_name, std::move(message), std::move(attributes));
}

bool ErrorFamily::wraps(const ExternalError& e) const {
  if (table_.connection_error.empty()) return false;
  return e.is_instance(transport_names::kHTTPError) && !e.is_instance(transport_names::kInvalidURL) &&
         !e.is_instance(transport_names::kResponseTooLarge) && !e.is_instance(transport_names::kHTTPStatusError);
}

namespace {

ExternalError wrapper(const ErrorFamily& family, std::string_view name, std::string message, std::exception_ptr cause,
                      std::string_view method, std::string_view url) {
  Json attributes{{"message", message}, {"request", transport::request_attribute(method, url)}};
  ExternalError e = family.make(name, std::move(message), std::move(attributes));
  e.set_cause(std::move(cause));
  return e;
}

// The request a transport failure stopped, redacted (no query, user information or fragment),
// so that the text names the host the request went to: a base URL or a variable that sent it
// elsewhere than meant shows without debug logging.
std::string failed_request_text(std::string_view method, std::string_view url) {
  if (url.empty()) return {};
  return std::string(method) + (method.empty() ? "" : " ") + transport::redact_url(url);
}

// The SDK's sentence, the request and why the connection failed, as the cause gives it
// ("Connection error. (POST https://api.openai.com/v1/responses: httpx.ConnectError: [Errno 111]
// Connection refused)"): the transport's texts hold no key and only redacted URLs.
std::string connection_failure_text(const std::exception_ptr& cause, std::string_view method, std::string_view url) {
  std::string text = "Connection error.";
  std::string detail = failed_request_text(method, url);
  if (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const ExternalError& e) {
      if (!e.message().empty()) detail += (detail.empty() ? "" : ": ") + e.qualified_name() + ": " + e.message();
    } catch (...) {
    }
  }
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

std::string timeout_text(std::string_view method, std::string_view url) {
  std::string text = "Request timed out.";
  std::string request = failed_request_text(method, url);
  if (!request.empty()) text += " (" + request + ")";
  return text;
}

// The media type of a Content-Type value in lower case: before its parameters, without the
// spaces around it.
std::string media_type(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!content_type.empty() && space(content_type.front())) content_type.remove_prefix(1);
  while (!content_type.empty() && space(content_type.back())) content_type.remove_suffix(1);
  std::string type(content_type);
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type;
}

// A text from outside as one short line for a message: valid UTF-8, control characters as spaces,
// at most `limit` bytes (never inside a character), marked when cut.
std::string one_line(std::string text, std::size_t limit) {
  zintra_core::text::make_valid_utf8(text);
  zintra_core::text::cut_error_text(text, limit);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  return text;
}

}  // namespace

bool may_be_event_stream(std::string_view content_type) {
  const std::string type = media_type(content_type);
  if (type.empty() || type == "text/event-stream") return true;
  for (std::string_view document : {"text/html", "application/xhtml+xml", "text/xml", "application/xml",
                                    "application/json", "application/x-ndjson", "application/jsonl",
                                    "application/pdf"})
    if (type == document) return false;
  for (std::string_view kind : {"image/", "audio/", "video/"})
    if (type.starts_with(kind)) return false;
  return !(type.ends_with("+json") || type.ends_with("+xml"));
}

bool names_json(std::string_view content_type) {
  const std::string type = media_type(content_type);
  return type == "application/json" || type.ends_with("+json");
}

ExternalError not_event_stream_error(const ErrorFamily& family, const NonStreamReply& what, const Secrets& secrets) {
  const transport::Response& reply = what.reply;
  const std::optional<std::string> header = reply.headers.get("content-type");
  const std::string type = one_line(header.value_or(""), 200);
  // The request, when it is known (a replayed body answers none), and the status.
  std::string request = failed_request_text(reply.method, reply.url);
  request += (request.empty() ? "status " : ", status ") + std::to_string(reply.status_code);
  std::string message = "The reply to a streamed request is not an event stream: ";
  if (what.known_by_body) {
    message += "its body holds nothing of one (" + (header ? "Content-Type " + type : std::string("no Content-Type")) +
               "; " + request + ").";
  } else {
    message += "its Content-Type is " + type + ", where a stream's is " + std::string(media_type_of(what.format)) + " (" +
               request + ").";
  }
  message += " A proxy, or a server that ignores \"stream\", answered instead of the API.";
  bool left_out = false;
  std::string excerpt = one_line(secrets.blanked_head(reply.body, kReplyExcerptBytes, /*mark=*/false, &left_out),
                                 kReplyExcerptBytes);
  if (!excerpt.empty() && (left_out || !what.whole)) excerpt += " ...";
  Json response = error_response_attribute(reply, secrets);
  response["text"] = excerpt;
  Json attributes{{"message", message},
                  {"status_code", reply.status_code},
                  {"content_type", type},
                  {"reply_excerpt", std::move(excerpt)},
                  {"body", nullptr},
                  {"request", transport::request_attribute(reply.method, reply.url)},
                  {"response", std::move(response)}};
  const std::string_view name = family.table().invalid_response;
  return family.make(name.empty() ? "zintra_clients.NotAnEventStream" : name, std::move(message), std::move(attributes));
}

std::optional<Json> json_error_object(const transport::Response& reply) {
  if (reply.body.size() > kMaxParsedErrorBody) return std::nullopt;
  try {
    Json body = zintra_core::text::json_loads_bytes(reply.body);
    if (auto error = body.is_object() ? body.find("error") : body.end(); error != body.end() && pyfmt::truthy(*error))
      return body;
  } catch (const zintra_core::Exception&) {
  }
  return std::nullopt;
}

std::string cut_stream_text(std::string_view ended, std::size_t events, std::string_view method, std::string_view url) {
  std::string what = std::string(ended) + ", after " + std::to_string(events) + (events == 1 ? " event" : " events");
  const std::string request = failed_request_text(method, url);
  if (!request.empty()) what += " (" + request + ")";
  what += ".";
  return what;
}

void raise_cut_stream(const ErrorFamily& family, std::string_view terminator, std::size_t events,
                      std::string_view method, std::string_view url) {
  std::string what = cut_stream_text("the event stream ended before " + std::string(terminator), events, method, url);
  if (family.table().connection_error.empty()) {
    what[0] = 'T';
    throw transport::RemoteProtocolError(std::move(what), method, url);
  }
  std::string message = "Connection error: " + what;
  Json attributes{{"message", message}, {"request", transport::request_attribute(method, url)}};
  throw family.make(family.table().connection_error, std::move(message), std::move(attributes));
}

ExternalError ErrorFamily::connection_error(std::exception_ptr cause, std::string_view method, std::string_view url) const {
  std::string message = connection_failure_text(cause, method, url);
  return wrapper(*this, table_.connection_error, std::move(message), std::move(cause), method, url);
}

ExternalError ErrorFamily::timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url) const {
  return wrapper(*this, table_.timeout_error, timeout_text(method, url), std::move(cause), method, url);
}

ExternalError ErrorFamily::wrap_transport_failure(std::exception_ptr failure, std::string_view method,
                                                  std::string_view url) const {
  bool timeout = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ExternalError& e) {
    timeout = e.is_instance(transport_names::kTimeoutException);
  } catch (...) {
  }
  if (timeout && !table_.timeout_error.empty()) return timeout_error(std::move(failure), method, url);
  return connection_error(std::move(failure), method, url);
}

namespace {

// A generated class name kept for the life of the program, so tables can hold views of it.
std::string_view interned(std::string name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;
  std::lock_guard lock(mutex);
  return *names.insert(std::move(name)).first;
}

}  // namespace

ErrorFamily::Table stainless_table(std::string_view sdk, std::string_view root,
                                   std::vector<ErrorFamily::StatusRow> more_statuses) {
  auto name = [&](std::string_view cls) { return interned(std::string(sdk) + "." + std::string(cls)); };
  const std::string_view status_error = name("APIStatusError");
  ErrorFamily::Table table{
      .parents = {{name("APIError"), name(root)},
                  {status_error, name("APIError")},
                  {name("APIConnectionError"), name("APIError")},
                  {name("APITimeoutError"), name("APIConnectionError")},
                  {name("APIResponseValidationError"), name("APIError")}},
      .statuses = {{400, 400, name("BadRequestError")},
                   {401, 401, name("AuthenticationError")},
                   {403, 403, name("PermissionDeniedError")},
                   {404, 404, name("NotFoundError")},
                   {409, 409, name("ConflictError")},
                   {422, 422, name("UnprocessableEntityError")},
                   {429, 429, name("RateLimitError")}},
      .other_status = status_error,
      .status_base = status_error,
      .connection_error = name("APIConnectionError"),
      .timeout_error = name("APITimeoutError"),
      .invalid_response = name("APIResponseValidationError"),
  };
  for (auto& row : more_statuses) table.statuses.push_back(row);
  table.statuses.push_back({500, std::numeric_limits<int>::max(), name("InternalServerError")});
  for (const auto& row : table.statuses) table.parents.push_back({row.name, status_error});
  return table;
}

// ---------------------------------------------------------------------------------------------
// Status bodies

namespace {

// The body text without the whitespace around it (ASCII: what JSON allows; Python's strip also
// takes Unicode spaces, which only a text body would carry, and which then stay).
std::string_view ascii_stripped(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// `text` read as the SDKs read an error body: JSON when it is (and small enough to parse), with
// the secrets blanked and the message and body bounded; else the head of the text.
StatusBody read_error_text(std::string_view text, const std::string& prefix, const std::string& empty_message,
                           const Secrets& secrets) {
  StatusBody out;
  if (text.size() <= kMaxParsedErrorBody) {
    try {
      out.body = zintra_core::text::json_loads(text);
      secrets.blank(out.body);
      out.message = pyfmt::str(out.body);
      secrets.blank(out.message);
      zintra_core::text::cut_error_text(out.message, zintra_core::text::MAX_ERROR_TEXT_BYTES - prefix.size());
      out.message.insert(0, prefix);
      zintra_core::text::cut_error_json(out.body);
      return out;
    } catch (const zintra_core::Exception&) {
      // Not JSON (an HTML page from a proxy, a plain text): the SDKs keep the text itself.
    }
  }
  std::string head = secrets.blanked_head(text);
  out.message = head.empty() ? empty_message : head;
  out.body = std::move(head);
  return out;
}

}  // namespace

StatusBody read_status_body(const transport::Response& response, const Secrets& secrets) {
  const int status = response.status_code;
  // The body's text as the SDKs decode its bytes (a byte-order mark that opens them dropped).
  std::string_view text = ascii_stripped(zintra_core::text::skip_utf8_bom(response.body));
  // Python's strip also takes the Unicode spaces: only a short text is worth the copy.
  std::string stripped;
  if (text.size() <= kMaxParsedErrorBody) {
    stripped = pyfmt::strip(text);
    text = stripped;
  }
  return read_error_text(text, "Error code: " + std::to_string(status) + " - ",
                         "Error code: " + std::to_string(status), secrets);
}

StatusBody read_stream_error_body(std::string_view data, int status_code, const Secrets& secrets) {
  return read_error_text(data, "", "Error code: " + std::to_string(status_code), secrets);
}

Json error_response_attribute(const transport::Response& response, const Secrets& secrets) {
  Json out{{"status_code", response.status_code},
           {"reason_phrase", response.reason_phrase},
           {"headers", response.headers.to_json()},
           {"text", secrets.blanked_head(response.body, zintra_core::text::MAX_ERROR_TEXT_BYTES, false)},
           {"url", transport::redact_url(response.url)}};
  secrets.blank(out["headers"]);
  secrets.blank(out["reason_phrase"].get_ref<std::string&>());
  return out;
}

ExternalError out_of_memory_error(std::string_view doing) {
  const std::string message = "Out of memory while " + std::string(doing) + ".";
  return ExternalError("zintra_clients.OutOfMemoryError", message, Json{{"message", message}}, {"MemoryError"});
}

Json request_id_of(const transport::Response& response, std::string_view header) {
  auto id = response.headers.get(header);
  return id ? Json(*id) : Json(nullptr);
}

}  // namespace zintra_clients::provider
