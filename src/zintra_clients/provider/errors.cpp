#include "zintra_clients/provider/errors.hpp"

#include <algorithm>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::provider {

namespace pyfmt = zintra_core::pyfmt;
namespace transport_names = transport::error_names;

// ---------------------------------------------------------------------------------------------
// Secrets

Secrets::Secrets(std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) add(secret);
}

void Secrets::add(std::string_view secret) {
  // Blanking ignores placeholders anyway; keeping them out saves the scans.
  if (secret.size() < 8) return;
  if (std::find(values_.begin(), values_.end(), secret) == values_.end()) values_.emplace_back(secret);
}

void Secrets::add(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) add(secret);
}

void Secrets::blank(std::string& text) const {
  for (const std::string& secret : values_) zintra_core::text::blank_secret(text, secret);
}

void Secrets::blank(Json& value) const {
  for (const std::string& secret : values_) zintra_core::text::blank_secret(value, secret);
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
  return ExternalError(std::string(qualified_name), std::move(message), std::move(attributes), bases(qualified_name));
}

bool ErrorFamily::wraps(const ExternalError& e) const {
  if (table_.connection_error.empty()) return false;
  return e.is_instance(transport_names::kHTTPError) && !e.is_instance(transport_names::kInvalidURL) &&
         !e.is_instance(transport_names::kResponseTooLarge) && !e.is_instance(transport_names::kHTTPStatusError);
}

namespace {

ExternalError wrapper(const ErrorFamily& family, std::string_view name, const char* message, std::exception_ptr cause,
                      std::string_view method, std::string_view url) {
  ExternalError e = family.make(name, message, Json{{"message", message}, {"request", transport::request_attribute(method, url)}});
  e.set_cause(std::move(cause));
  return e;
}

}  // namespace

ExternalError ErrorFamily::connection_error(std::exception_ptr cause, std::string_view method, std::string_view url) const {
  return wrapper(*this, table_.connection_error, "Connection error.", std::move(cause), method, url);
}

ExternalError ErrorFamily::timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url) const {
  return wrapper(*this, table_.timeout_error, "Request timed out.", std::move(cause), method, url);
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

// ---------------------------------------------------------------------------------------------
// Status bodies

StatusBody read_status_body(const transport::Response& response) {
  const int status = response.status_code;
  StatusBody out;
  std::string text = pyfmt::strip(response.body);
  try {
    out.body = zintra_core::text::json_loads(text);
    out.message = "Error code: " + std::to_string(status) + " - " + pyfmt::str(out.body);
  } catch (const zintra_core::Exception&) {
    // Not JSON (an HTML page from a proxy, a plain text): the SDKs keep the text itself.
    out.message = text.empty() ? "Error code: " + std::to_string(status) : text;
    out.body = std::move(text);
  }
  return out;
}

StatusBody read_stream_error_body(std::string_view data, int status_code) {
  StatusBody out;
  try {
    out.body = zintra_core::text::json_loads(data);
    out.message = pyfmt::str(out.body);
  } catch (const zintra_core::Exception&) {
    out.body = std::string(data);
    out.message = data.empty() ? "Error code: " + std::to_string(status_code) : std::string(data);
  }
  return out;
}

Json request_id_of(const transport::Response& response, std::string_view header) {
  auto id = response.headers.get(header);
  return id ? Json(*id) : Json(nullptr);
}

}  // namespace zintra_clients::provider
