#include <boost/asio/ip/address.hpp>

#include "ascii.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

// The plain parts of the HTTP client: headers, responses, address guards and the body streams
// that sit on a response. The connection work is in http_client.cpp.

namespace zintra_clients::transport {

using namespace detail;
namespace asio = boost::asio;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Headers


void Headers::set(std::string name, std::string value) {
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

bool v4_forbidden(const asio::ip::address_v4& a, bool allow_loopback) {
  auto b = a.to_bytes();
  auto in = [&](int o0, int bits, std::uint32_t net) {
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    (void)o0;
    return (v & mask) == (net & mask);
  };
  if (in(0, 8, 0x7F000000)) return !allow_loopback;  // 127/8
  return in(0, 8, 0x00000000) ||                       // 0/8 "this network"
         in(0, 8, 0x0A000000) ||                       // 10/8
         in(0, 10, 0x64400000) ||                      // 100.64/10 carrier-grade NAT
         in(0, 16, 0xA9FE0000) ||                      // 169.254/16 link-local, cloud metadata
         in(0, 12, 0xAC100000) ||                      // 172.16/12
         in(0, 24, 0xC0000000) ||                      // 192.0.0/24
         in(0, 24, 0xC0000200) ||                      // 192.0.2/24 documentation
         in(0, 16, 0xC0A80000) ||                      // 192.168/16
         in(0, 15, 0xC6120000) ||                      // 198.18/15 benchmarking
         in(0, 24, 0xC6336400) ||                      // 198.51.100/24 documentation
         in(0, 24, 0xCB007100) ||                      // 203.0.113/24 documentation
         in(0, 4, 0xE0000000) ||                       // 224/4 multicast
         in(0, 4, 0xF0000000);                         // 240/4 reserved, broadcast
}

bool address_forbidden(const asio::ip::address& addr, bool allow_loopback) {
  if (addr.is_v4()) return v4_forbidden(addr.to_v4(), allow_loopback);
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return v4_forbidden(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), allow_loopback);
  if (v6.is_loopback()) return !allow_loopback;
  auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_multicast() || v6.is_link_local()) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                       // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;       // fec0::/10 site-local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // documentation
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {             // NAT64 64:ff9b::/96
    asio::ip::address_v4::bytes_type v4{b[12], b[13], b[14], b[15]};
    return v4_forbidden(asio::ip::address_v4(v4), allow_loopback);
  }
  bool v4_compat = std::all_of(b.begin(), b.begin() + 12, [](auto x) { return x == 0; });
  if (v4_compat) return true;  // deprecated ::a.b.c.d
  return false;
}

}  // namespace

AddressGuard public_addresses_only(bool allow_loopback) {
  return [allow_loopback](const ConnectTarget& target) {
    auto refuse = [&](const std::string& what) {
      throw AddressRefused("Refused to connect to " + what, "CONNECT", target.url);
    };
    if (target.via_proxy) {
      std::string host = lower(target.host);
      error_code ec;
      auto literal = asio::ip::make_address(host, ec);
      if (!ec && address_forbidden(literal, allow_loopback)) refuse("a non-public address");
      if (!allow_loopback && (host == "localhost" || host.ends_with(".localhost"))) refuse("a non-public address");
      return;
    }
    error_code ec;
    auto addr = asio::ip::make_address(target.address, ec);
    if (ec || address_forbidden(addr, allow_loopback)) refuse("a non-public address");
  };
}

RedirectPolicy follow_all_redirects() {
  return [](const RedirectHop&) { return true; };
}

// ---------------------------------------------------------------------------------------------
// Response

Json Response::json() const {
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    throw zintra_core::ValueError(std::string("Response body is not JSON: ") + e.what());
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
    : body_(std::move(body)), parser_(std::move(options)) {}

Task<std::optional<SseEvent>> SseStream::next() {
  while (true) {
    if (auto ev = parser_.next()) co_return ev;
    if (parser_.done() || !body_) co_return std::nullopt;
    auto chunk = co_await body_->next();
    if (!chunk) {
      body_.reset();
      continue;
    }
    parser_.feed(*chunk);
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
      try {
        co_return Json::parse(line);
      } catch (const Json::parse_error& e) {
        throw DecodingError(std::string("Invalid JSON line: ") + e.what(), "GET", "");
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
