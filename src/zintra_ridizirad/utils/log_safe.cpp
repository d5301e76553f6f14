#include "zintra_ridizirad/utils/log_safe.hpp"

#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A scheme-relative remainder that holds credentials without an authority part ("user:pass@host")
// would otherwise come out whole as the path: mask it up to the last "@".
std::string masked_opaque_part(std::string_view after_scheme) {
  std::size_t at = after_scheme.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = after_scheme.substr(at + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(ASTERISK) + "@" + std::string(rest);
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
    std::string safe;
    if (parsed.netloc.empty()) {
      std::string_view text = url.substr(url.find(':') + 1);
      if (!text.starts_with("//")) {
        std::string masked = masked_opaque_part(text);
        if (!masked.empty()) return truncate_text(masked, max_length);
      }
    }
    std::string netloc = parsed.hostname().value_or("");
    if (auto port = parsed.port(); port && *port != 0) netloc += ":" + std::to_string(*port);
    if (!parsed.username().value_or("").empty() || !parsed.password().value_or("").empty())
      netloc = std::string(ASTERISK) + "@" + netloc;
    safe = parsed.scheme + "://" + netloc + parsed.path;
    return truncate_text(safe, max_length);
  } catch (const std::exception&) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    return std::string(ASTERISK);
  }
}

}  // namespace zintra_ridizirad::utils
