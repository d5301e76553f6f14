#include "zintra_ridizirad/utils/log_safe.hpp"

#include <optional>

#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_ridizirad::utils {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The port as Python's parser reads it: nullopt when absent, empty or 0; ValueError when it is
// not a number in 0..65535 (the caller then masks the whole URL).
std::optional<int> port_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  for (char c : *text)
    if (c < '0' || c > '9') throw zintra_core::ValueError("Port could not be cast to integer value");
  std::string_view digits = *text;
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() > 5) throw zintra_core::ValueError("Port out of range 0-65535");
  const int value = std::stoi(std::string(digits));
  if (value > 65535) throw zintra_core::ValueError("Port out of range 0-65535");
  if (value == 0) return std::nullopt;
  return value;
}

// The path without the parameters of its last segment.
std::string without_params(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  return path.substr(0, semicolon);
}

}  // namespace

std::string truncate_text(std::string_view value, std::size_t max_length) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (is_continuation(value[i])) continue;
    if (points == max_length) return std::string(value.substr(0, i)) + std::string(ELLIPSIS);
    ++points;
  }
  return std::string(value);
}

std::string redact_url(std::string_view url, std::size_t max_length) {
  try {
    auto parsed = zintra_clients::transport::urlparse(url);
    if (parsed.scheme.empty()) return std::string(ASTERISK);
    const auto parts = zintra_core::text::split_url_parts(url);
    if (!parts.has_authority) return truncate_text(parsed.scheme + "://" + parsed.path, max_length);
    if (parts.scheme.empty()) {
      // "user:pass@proxy:3128", "mailto:a@b": no "//", so the scheme may be a user name.
      std::string rest = parts.host + (parts.port ? ":" + *parts.port : std::string()) + parts.path;
      return truncate_text(std::string(ASTERISK) + "@" + rest, max_length);
    }
    // The host in lower case; an IPv6 literal keeps its brackets, so that its port stays apart.
    std::string netloc = ascii_lower(parts.host);
    if (auto port = port_number(parts.port)) netloc += ":" + std::to_string(*port);
    if (parts.has_userinfo && !parts.userinfo_empty) netloc = std::string(ASTERISK) + "@" + netloc;
    return truncate_text(parts.scheme + "://" + netloc + without_params(parts.path), max_length);
  } catch (const std::exception&) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    return std::string(ASTERISK);
  }
}

}  // namespace zintra_ridizirad::utils
