/*
 * Decides whether a URL or host points to a publicly reachable place, judging by its text alone
 * with no name lookup. A URL is parsed and checked for scheme, user info and port, and its host
 * then goes to the IPv4, IPv6 or name rules; a bare host takes the same rules directly. IPv6 forms
 * that embed an IPv4 address are either refused or judged by the IPv4 rules. Loopback is refused
 * unless allowed, which for URLs depends on a process-wide count held up by test guards.
 */
#include "zintra_core/testing/allow_loopback.hpp"
#include "zintra_core/utils/validation.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <cstdint>
#include <string>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zintra_core::utils {
namespace {

// A count and not a flag, so that guards can overlap and loopback stays allowed until the last one
// ends.
std::atomic<int> loopback_allowances{0};

struct Block4 {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// IPv4 ranges that are not globally reachable (IANA special-purpose registry).
constexpr std::array<Block4, 14> kNonPublic4{{
    {v4(0, 0, 0, 0), 8},        // "this network", unspecified
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local, cloud metadata (169.254.169.254)
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
}};

bool in_block(std::uint32_t address, const Block4& block) {
  const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
  return (address & mask) == (block.base & mask);
}

bool is_loopback4(std::uint32_t address) { return (address >> 24) == 127; }

using Bytes16 = std::array<unsigned char, 16>;

std::uint32_t embedded_v4(const Bytes16& b, std::size_t at) {
  return v4(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

// Compares whole bytes and then the leading bits of the last one. For 23 bits of 20 01 00 the
// third byte has 7 bits left and the mask 0xFE, so it matches 00 and 01 but not 0D. The prefix
// must list enough bytes to cover the bits, as only listed bytes are compared.
bool starts_with_bits(const Bytes16& b, std::initializer_list<unsigned char> prefix, int bits) {
  int i = 0;
  for (unsigned char byte : prefix) {
    const int remaining = bits - i * 8;
    if (remaining <= 0) break;
    const unsigned char mask = remaining >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - remaining));
    if ((b[i] & mask) != (byte & mask)) return false;
    ++i;
  }
  return true;
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A bare "0x" counts as a number too.
bool is_hex_number(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  for (char c : text.substr(2))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only ASCII letters, digits, "-", "_" and "." pass. One trailing dot is removed, so
// "example.com." is accepted while "example.com.." still ends in an empty label and is refused.
bool public_name(std::string name, bool allow_loopback) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is localhost
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  if (name == "localhost") return allow_loopback;
  // These are refused even when loopback is allowed; that permission covers plain "localhost"
  // only.
  if (ends_with(name, ".localhost") || name == "localhost.localdomain" || name == "metadata.google.internal")
    return false;

  std::string_view rest = name;
  std::string_view last;
  std::size_t labels = 0;
  // Walks the labels from left to right and leaves the final one in last: "api.example.com" ends
  // with labels at 3 and last at "com".
  while (true) {
    const auto dot = rest.find('.');
    last = rest.substr(0, dot);
    if (last.empty()) return false;  // "a..b", ".a"
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A numeric last label makes clients read the whole name as an IPv4 address in one of the
  // short forms ("2130706433", "0x7f.1", "127.1", "0177.0.0.1").
  if (is_digits(last) || is_hex_number(last)) return false;
  // A single label is resolved through local search domains, never as a public name.
  return labels >= 2;
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;  // "http://host:/" means the default port
  // The length limit comes before the conversion, so std::stoi cannot go out of range.
  if (!is_digits(port) || port.size() > 5) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

bool is_public_ipv4(std::uint32_t address, bool allow_loopback) {
  if (is_loopback4(address)) return allow_loopback;
  for (const auto& block : kNonPublic4)
    if (in_block(address, block)) return false;
  return true;
}

bool is_public_ipv6(const std::array<unsigned char, 16>& b, bool allow_loopback) {
  bool first12_zero = true;
  for (int i = 0; i < 12; ++i) first12_zero = first12_zero && b[i] == 0;
  if (first12_zero) {
    // ::1 is loopback; every other address of ::/96 (unspecified, IPv4-compatible) is refused.
    const bool loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    return loopback && allow_loopback;
  }
  // IPv4-mapped (::ffff:0:0/96) and IPv4-translated (::ffff:0:0:0/96): refused whatever the
  // address, since clients reach the IPv4 host.
  if (starts_with_bits(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return false;
  if (starts_with_bits(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96)) return false;
  // NAT64 well-known prefix embeds an IPv4 address; the local-use prefix is never public.
  if (starts_with_bits(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return is_public_ipv4(embedded_v4(b, 12), allow_loopback);
  if (starts_with_bits(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return false;
  // 6to4 embeds an IPv4 address after the prefix.
  if (starts_with_bits(b, {0x20, 0x02}, 16)) return is_public_ipv4(embedded_v4(b, 2), allow_loopback);
  if (starts_with_bits(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;  // discard-only
  if (starts_with_bits(b, {0x20, 0x01, 0x00}, 23)) return false;               // IETF, Teredo
  if (starts_with_bits(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;         // documentation
  if (starts_with_bits(b, {0xFC}, 7)) return false;                            // unique local, fd00:ec2::254
  if (starts_with_bits(b, {0xFE, 0x80}, 10)) return false;                     // link-local
  if (starts_with_bits(b, {0xFE, 0xC0}, 10)) return false;                     // site-local
  if (starts_with_bits(b, {0xFF}, 8)) return false;                            // multicast
  return true;
}

// A colon can only mean IPv6 here, so a failed parse is a refusal and not a try as a name. IPv4 is
// tried before names because the name rules refuse a numeric last label, which would reject
// 8.8.8.8.
bool is_public_host(std::string_view host, bool allow_loopback) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) {
    auto v6 = boost::urls::parse_ipv6_address(boost::urls::string_view(host.data(), host.size()));
    return v6 && is_public_ipv6(v6->to_bytes(), allow_loopback);
  }
  if (auto v4 = boost::urls::parse_ipv4_address(boost::urls::string_view(host.data(), host.size())))
    return is_public_ipv4(v4->to_uint(), allow_loopback);
  return public_name(std::string(host), allow_loopback);
}

bool is_valid_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::https) return false;
  if (!u.has_authority() || u.has_userinfo()) return false;
  if (u.has_port() && !valid_port(u.port())) return false;

  const bool allow_loopback = loopback_allowed_for_tests();
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return is_public_ipv4(u.host_ipv4_address().to_uint(), allow_loopback);
    case boost::urls::host_type::ipv6:
      return is_public_ipv6(u.host_ipv6_address().to_bytes(), allow_loopback);
    case boost::urls::host_type::name:
      // host() returns the name with percent escapes decoded, so "%6cocalhost" is judged as
      // "localhost".
      return public_name(u.host(), allow_loopback);
    default:  // none, IPvFuture
      return false;
  }
}

// Allows loopback for the whole process, not just the current thread, while the object lives.
AllowLoopbackForTests::AllowLoopbackForTests() { loopback_allowances.fetch_add(1); }
AllowLoopbackForTests::~AllowLoopbackForTests() { loopback_allowances.fetch_sub(1); }

bool loopback_allowed_for_tests() { return loopback_allowances.load() > 0; }

}  // namespace zintra_core::utils
