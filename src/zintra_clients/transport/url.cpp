/*
 * Splits a URL into scheme, netloc, path, params, query and fragment, puts such parts together
 * again, and percent-encodes and decodes text for paths and queries. A split strips pieces off one
 * working string in a fixed order, and what is left at the end is the path. Host, port, username
 * and password are not stored: the accessors of both result types work them out from the netloc at
 * each call, so a bad port throws from `port()` and not from the split. No state is kept between
 * calls; the tables are constant.
 */
#include "zintra_clients/transport/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::transport {

namespace {

using zintra_core::ValueError;

// Plain comparisons instead of <cctype>, so the locale has no say and bytes of 0x80 and above
// never match.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Schemes for which `urlparse` splits off ";params". The empty entry covers URLs without a scheme.
constexpr std::array<std::string_view, 16> kUsesParams = {
    "", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtsps", "rtspu", "sip", "sips", "mms", "sftp", "tel"};
constexpr std::array<std::string_view, 21> kUsesNetloc = {
    "", "ftp", "http", "gopher", "nntp", "telnet", "imap", "wais", "file", "mms", "https",
    "shttp", "snews", "prospero", "rtsp", "rtsps", "rtspu", "rsync", "svn", "svn+ssh", "sftp"};

template <class List>
bool contains(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Takes the text between the brackets and returns quietly if it is acceptable, otherwise throws.
void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    // IPvFuture: "v" hex+ "." anything
    std::size_t i = 1;
    while (i < host.size() && std::isxdigit(static_cast<unsigned char>(host[i]))) ++i;
    // At least one hex digit, the dot and one more character are required: "v1.x" passes, "v.x"
    // and "v1." throw.
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size())
      throw ValueError("IPvFuture address is invalid");
    return;
  }
  // inet_pton knows no zone, so it is cut off first: "fe80::1%eth0" is checked as "fe80::1".
  std::string addr(host.substr(0, host.find('%')));
  unsigned char buf[16];
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return;
  // Both ways out throw; the IPv4 test only picks the clearer message.
  if (host.find('%') == std::string_view::npos && inet_pton(AF_INET, addr.c_str(), buf) == 1)
    throw ValueError("An IPv4 address cannot be in brackets");
  // Python quotes the host here; what stands in brackets may be part of a password.
  throw ValueError("The bracketed host does not appear to be an IPv4 or IPv6 address");
}

// `port` is unset both for "host" and for "host:", and is never an empty string.
struct HostInfo {
  std::string hostname;
  std::optional<std::string> port;
};

// The last '@' ends the userinfo, so a raw '@' in a password does no harm: "u:p@ss@h:80" gives
// host "h" and port "80". With brackets the port colon is looked for after the ']', as the address
// has colons of its own: "[::1]:80" gives "::1" and "80".
HostInfo host_info(std::string_view netloc) {
  auto at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  HostInfo out;
  std::string_view port;
  auto open = hostinfo.find('[');
  if (open != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(open + 1);
    auto close = bracketed.find(']');
    if (close == std::string_view::npos) {
      out.hostname = std::string(bracketed);
    } else {
      out.hostname = std::string(bracketed.substr(0, close));
      std::string_view rest = bracketed.substr(close + 1);
      auto colon = rest.find(':');
      if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
  } else {
    auto colon = hostinfo.find(':');
    out.hostname = std::string(hostinfo.substr(0, colon));
    if (colon != std::string_view::npos) port = hostinfo.substr(colon + 1);
  }
  if (!port.empty()) out.port = std::string(port);
  return out;
}

// Only the part before '%' is lowered, as a zone may depend on case: "FE80::1%Eth0" becomes
// "fe80::1%Eth0".
std::optional<std::string> hostname_of(std::string_view netloc) {
  auto info = host_info(netloc);
  if (info.hostname.empty()) return std::nullopt;
  auto pct = info.hostname.find('%');
  if (pct == std::string::npos) return to_lower(info.hostname);
  return to_lower(std::string_view(info.hostname).substr(0, pct)) + info.hostname.substr(pct);
}

std::optional<int> port_of(std::string_view netloc) {
  auto info = host_info(netloc);
  if (!info.port) return std::nullopt;
  const std::string& p = *info.port;
  bool digits = std::all_of(p.begin(), p.end(), is_ascii_digit);
  // Python quotes the port text; a password holding "/", "?" or "#" ends up there.
  if (!digits) throw ValueError("Port could not be cast to integer value");
  // Leading zeros go before the length is tested, so "000080" is port 80; the last digit stays, so
  // "000" is port 0. With at most five digits left, stoi cannot overflow.
  std::string_view trimmed = p;
  while (trimmed.size() > 1 && trimmed[0] == '0') trimmed.remove_prefix(1);
  if (trimmed.size() > 5) throw ValueError("Port out of range 0-65535");
  int value = std::stoi(std::string(trimmed));
  // Five digits can still be too large, such as 70000.
  if (value > 65535) throw ValueError("Port out of range 0-65535");
  return value;
}

// The text is returned as written, without percent-decoding. "@host" gives an empty name, "host"
// gives nullopt.
std::optional<std::string> username_of(std::string_view netloc) {
  auto at = netloc.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = netloc.substr(0, at);
  return std::string(userinfo.substr(0, userinfo.find(':')));
}

// Split at the first colon, so later ones belong to the password: "u:a:b@h" gives "a:b". "u:@h"
// gives an empty password, "u@h" none.
std::optional<std::string> password_of(std::string_view netloc) {
  auto at = netloc.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = netloc.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(userinfo.substr(colon + 1));
}

std::string unsplit(std::string_view scheme, std::string_view netloc, std::string url,
                    std::string_view query, std::string_view fragment) {
  if (!netloc.empty()) {
    if (!url.empty() && url[0] != '/') url = "/" + url;
    url = "//" + std::string(netloc) + url;
  } else if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    // Without the extra "//" the start of the path would be read as a netloc. Path "//a" is
    // written "////a", which splits back into an empty netloc and "//a".
    url = "//" + url;
  } else if (!scheme.empty() && contains(kUsesNetloc, scheme) && (url.empty() || url[0] == '/')) {
    url = "//" + url;
  }
  if (!scheme.empty()) url = std::string(scheme) + ":" + url;
  if (!query.empty()) url += "?" + std::string(query);
  if (!fragment.empty()) url += "#" + std::string(fragment);
  return url;
}

// -1 marks a character that is no hex digit; `unquote` relies on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SplitResult urlsplit(std::string_view input, std::string_view default_scheme, bool allow_fragments) {
  // Python strips leading C0 controls and spaces and drops every tab and line break.
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  std::string url;
  url.reserve(input.size() - start);
  for (char c : input.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  // The fallback scheme gets the same cleaning but is not lowered. A scheme found in the URL
  // replaces it.
  std::string scheme;
  {
    std::size_t s = 0;
    while (s < default_scheme.size() && static_cast<unsigned char>(default_scheme[s]) <= 0x20) ++s;
    for (char c : default_scheme.substr(s))
      if (c != '\t' && c != '\r' && c != '\n') scheme += c;
  }

  SplitResult out;
  // Whatever stands before the first colon is a scheme if its characters allow it, so
  // "localhost:80" gives scheme "localhost" and path "80", while "/a:b" has none.
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    scheme = to_lower(std::string_view(url).substr(0, colon));
    url.erase(0, colon + 1);
  }
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    // The search starts behind the "//". The netloc may end without a slash: "//h?q" gives "h" and
    // leaves "?q".
    auto end = url.find_first_of("/?#", 2);
    std::size_t stop = end == std::string::npos ? url.size() : end;
    out.netloc = url.substr(2, stop - 2);
    url.erase(0, stop);
    bool has_open = out.netloc.find('[') != std::string::npos;
    bool has_close = out.netloc.find(']') != std::string::npos;
    if (has_open != has_close) throw ValueError("Invalid IPv6 URL");
    if (has_open) {
      std::string_view rest = std::string_view(out.netloc).substr(out.netloc.find('[') + 1);
      check_bracketed_host(rest.substr(0, rest.find(']')));
    }
  }
  // The fragment must go before the query, since it may hold a '?': "p#a?b" has fragment "a?b" and
  // no query. With `allow_fragments` off, '#' stays in the path or query.
  if (allow_fragments) {
    auto hash = url.find('#');
    if (hash != std::string::npos) {
      out.fragment = url.substr(hash + 1);
      url.erase(hash);
    }
  }
  auto q = url.find('?');
  if (q != std::string::npos) {
    out.query = url.substr(q + 1);
    url.erase(q);
  }
  out.scheme = std::move(scheme);
  out.path = std::move(url);
  return out;
}

// Only the last path segment gives up its params: "/a;x/b;y" becomes path "/a;x/b" and params "y",
// and "/a;x/b" stays whole.
ParseResult urlparse(std::string_view url, std::string_view scheme, bool allow_fragments) {
  SplitResult s = urlsplit(url, scheme, allow_fragments);
  ParseResult out{s.scheme, s.netloc, s.path, "", s.query, s.fragment};
  if (contains(kUsesParams, out.scheme) && out.path.find(';') != std::string::npos) {
    std::size_t i;
    auto slash = out.path.rfind('/');
    if (slash != std::string::npos) {
      i = out.path.find(';', slash);
    } else {
      i = out.path.find(';');
    }
    if (i != std::string::npos) {
      out.params = out.path.substr(i + 1);
      out.path.erase(i);
    }
  }
  return out;
}

std::optional<std::string> SplitResult::hostname() const { return hostname_of(netloc); }
std::optional<int> SplitResult::port() const { return port_of(netloc); }
std::optional<std::string> SplitResult::username() const { return username_of(netloc); }
std::optional<std::string> SplitResult::password() const { return password_of(netloc); }
std::string SplitResult::geturl() const { return unsplit(scheme, netloc, path, query, fragment); }

std::optional<std::string> ParseResult::hostname() const { return hostname_of(netloc); }
std::optional<int> ParseResult::port() const { return port_of(netloc); }
std::optional<std::string> ParseResult::username() const { return username_of(netloc); }
std::optional<std::string> ParseResult::password() const { return password_of(netloc); }
// The params return to a copy of the path first, so that they stand before the '?' of the query.
std::string ParseResult::geturl() const {
  std::string p = path;
  if (!params.empty()) p += ";" + params;
  return unsplit(scheme, netloc, std::move(p), query, fragment);
}

namespace {

// The bytes quote keeps whatever `safe` holds: A-Z a-z 0-9 "_.-~". A table, as paths are quoted
// on every call (each signed request quotes its path again).
constexpr std::array<bool, 256> kAlwaysKept = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c)
    kept[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '~';
  return kept;
}();

}  // namespace

// Appends to `out` and keeps what it holds. Works on bytes, so a UTF-8 "é" becomes "%C3%A9". A '%'
// is escaped too unless `safe` has it: quoting "%20" gives "%2520".
void append_quoted(std::string& out, std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto kept = [safe](char ch) {
    // A plain char may be negative, which would index outside the table.
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are escaped even when `safe` lists them.
    return kAlwaysKept[c] || (c < 0x80 && safe.find(ch) != std::string_view::npos);
  };
  // Each run of kept bytes is appended whole (most texts are one run).
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && kept(text[end])) ++end;
    out.append(text.data() + at, end - at);
    // The last run reached the end, so there is no byte left to escape.
    if (end == text.size()) break;
    const auto c = static_cast<unsigned char>(text[end]);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    at = end + 1;
  }
}

std::string quote(std::string_view text, std::string_view safe) {
  std::string out;
  out.reserve(text.size());
  append_quoted(out, text, safe);
  return out;
}

// Spaces pass through `quote` as safe and turn into '+' afterwards. A real '+' has become "%2B" by
// then, unless `safe` holds it: "a b+c" gives "a+b%2Bc".
std::string quote_plus(std::string_view text, std::string_view safe) {
  if (text.find(' ') == std::string_view::npos) return quote(text, safe);
  std::string with_space(safe);
  with_space += ' ';
  std::string out = quote(text, with_space);
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// One pass, so "%2541" gives "%41". An incomplete or invalid escape is kept as it stands, as in
// "100%" or "%zz". The resulting bytes are not checked to be UTF-8.
std::string unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string unquote_plus(std::string_view text) {
  std::string s(text);
  // Must come before the decoding, or the '+' from a "%2B" would turn into a space as well.
  std::replace(s.begin(), s.end(), '+', ' ');
  return unquote(s);
}

std::string urlencode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Each pair writes at least its '=', so `out` is empty only before the first one. Order and
    // duplicate keys are kept.
    if (!out.empty()) out += '&';
    out += quote_plus(k);
    out += '=';
    out += quote_plus(v);
  }
  return out;
}

// Empty parts are skipped and only the first '=' splits: "a=1&&b&c=x=y" gives (a, 1), (b, empty),
// (c, x=y).
std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // `query` moves on before the empty-part check, so `continue` cannot loop on the same part.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(unquote_plus(part), "");
    } else {
      out.emplace_back(unquote_plus(part.substr(0, eq)), unquote_plus(part.substr(eq + 1)));
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out += base;
  out += '/';
  out += path;
  return out;
}

// The qualified name is needed: a bare `redact_url(url)` would call this function again.
std::string redact_url(std::string_view url) { return zintra_core::text::redact_url(url); }

}  // namespace zintra_clients::transport
