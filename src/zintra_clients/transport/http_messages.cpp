#include <boost/asio/ip/address.hpp>

#include "ascii.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_core/json_depth.hpp"

// The plain parts of the HTTP client: headers, responses, address guards and the body streams
// that sit on a response. The connection work is in http_client.cpp.

namespace zintra_clients::transport {

using namespace detail;
namespace asio = boost::asio;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Headers


void Headers::set(std::string name, std::string value) {
  // A head's fields mostly come one by one (a request's set, a response's first one parsed): room
  // for a usual head at the first, instead of growing through 1, 2, 4 and 8 fields.
  if (fields_.capacity() == 0) fields_.reserve(8);
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (!iequals(n, name)) continue;
    if (out)
      *out += ", " + v;
    else
      out = v;
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

Json Headers::to_json() const {
  Json out = Json::object();
  for (const auto& [n, v] : fields_) {
    std::string key = lower(n);
    if (out.contains(key))
      out[key] = out[key].get<std::string>() + ", " + v;
    else
      out[key] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Address guards

namespace {

// The one deny-list of the library (zintra_core::utils), so that the connect-time guard and
// is_valid_url never disagree about an address.
bool address_public(const asio::ip::address& addr, bool allow_loopback) {
  if (addr.is_v4()) return zintra_core::utils::is_public_ipv4(addr.to_v4().to_uint(), allow_loopback);
  return zintra_core::utils::is_public_ipv6(addr.to_v6().to_bytes(), allow_loopback);
}

}  // namespace

AddressGuard public_addresses_only(bool allow_loopback) {
  return [allow_loopback](const ConnectTarget& target) {
    auto refuse = [&](const std::string& what) {
      throw AddressRefused("Refused to connect to " + what, "CONNECT", target.url);
    };
    if (target.via_proxy) {
      // The proxy resolves the name: only the name can be judged here, by the rules of
      // is_valid_url (numeric short forms such as 127.1 or 2130706433, trailing dots, metadata
      // and single-label names are refused with the literals).
      if (!zintra_core::utils::is_public_host(target.host, allow_loopback)) refuse("a non-public address");
      return;
    }
    error_code ec;
    auto addr = asio::ip::make_address(target.address, ec);
    if (ec || !address_public(addr, allow_loopback)) refuse("a non-public address");
  };
}

RedirectPolicy follow_all_redirects() {
  return [](const RedirectHop&) { return true; };
}

// ---------------------------------------------------------------------------------------------
// Response

Json Response::json() const {
  try {
    return zintra_core::parse_json(body);
  } catch (const zintra_core::ValueError& e) {
    throw zintra_core::ValueError("Response body is not JSON: " + e.message());
  }
}

Json Response::to_error_attribute() const {
  constexpr std::size_t kTextLimit = 64 * 1024;
  return Json{{"status_code", status_code},
              {"reason_phrase", reason_phrase},
              {"headers", headers.to_json()},
              {"text", body.size() > kTextLimit ? body.substr(0, kTextLimit) : body},
              {"url", redact_url(url)}};
}

void Response::raise_for_status() const {
  if (status_code < 400) return;
  throw HTTPStatusError(method, url, to_error_attribute());
}

// ---------------------------------------------------------------------------------------------
// SSE and JSON lines

SseStream::SseStream(std::unique_ptr<AsyncStream<std::string>> body, SseParserOptions options)
    : body_(std::move(body)), response_(dynamic_cast<ResponseStream*>(body_.get())), parser_(std::move(options)) {
  if (response_) parser_.set_source(response_->method(), response_->url());
}

Task<bool> SseStream::read_more() {
  if (parser_.done() || !body_) co_return false;
  bool more = false;
  if (response_) {
    // The body's bytes go straight to the end of the parser's buffer.
    auto reading = response_->next_into(parser_.append_target());
    more = co_await std::move(reading);
    parser_.appended();
  } else {
    auto reading = body_->next();
    std::optional<std::string> chunk = co_await std::move(reading);
    more = chunk.has_value();
    if (chunk) parser_.append(std::move(*chunk));
  }
  if (!more) {
    // A partial event at a clean end of the body is dropped, as the event-stream standard says.
    body_.reset();
    response_ = nullptr;
  }
  co_return true;
}

Task<std::optional<SseEventView>> SseStream::next_view() {
  while (true) {
    if (auto ev = parser_.next_view()) co_return ev;
    if (parser_.foreign()) co_return std::nullopt;
    auto reading = read_more();
    if (!co_await std::move(reading)) co_return std::nullopt;
  }
}

Task<std::optional<SseEvent>> SseStream::next() {
  while (true) {
    if (auto ev = parser_.next_view()) co_return ev->to_event();
    if (parser_.foreign()) co_return std::nullopt;
    auto reading = read_more();
    if (!co_await std::move(reading)) co_return std::nullopt;
  }
}

JsonLinesStream::JsonLinesStream(std::unique_ptr<AsyncStream<std::string>> body) : body_(std::move(body)) {}

Task<std::optional<Json>> JsonLinesStream::next() {
  while (true) {
    auto nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos || (ended_ && !pending_.empty())) {
      std::size_t end = nl == std::string::npos ? pending_.size() : nl;
      std::string line = pending_.substr(0, end);
      pending_.erase(0, nl == std::string::npos ? end : end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // Nested beyond zintra_core::MAX_JSON_DEPTH: RecursionError, as from every JSON entry.
      try {
        co_return zintra_core::parse_json(line);
      } catch (const zintra_core::ValueError& e) {
        throw DecodingError("Invalid JSON line: " + e.message(), "GET", "");
      }
    }
    scanned_ = pending_.size();
    if (ended_) co_return std::nullopt;
    auto chunk = co_await body_->next();
    if (!chunk)
      ended_ = true;
    else
      pending_ += *chunk;
  }
}

}  // namespace zintra_clients::transport
