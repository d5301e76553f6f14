#pragma once
// URL tools: a splitter that answers exactly as Python's urllib.parse.urlsplit/urlparse do (model
// ids, base URLs and catalog values are written for that behaviour), percent-encoding, base-URL
// joining and the redacted form of a URL for error texts.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zintra_clients::transport {

// urllib.parse.SplitResult. Accessors raise `zintra_core::ValueError` where Python's properties
// raise ("Port could not be cast to integer value", "Port out of range 0-65535"); unlike Python's,
// the messages never quote a part of the URL, which may be a piece of a password.
struct SplitResult {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;

  // Lower-cased host without brackets (an IPv6 zone keeps its case); nullopt when empty.
  std::optional<std::string> hostname() const;
  std::optional<int> port() const;
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  // urlunsplit of the five parts.
  std::string geturl() const;
  bool operator==(const SplitResult&) const = default;
};

// urllib.parse.ParseResult: SplitResult plus the ";params" of the last path segment.
struct ParseResult {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string params;
  std::string query;
  std::string fragment;

  std::optional<std::string> hostname() const;
  std::optional<int> port() const;
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  std::string geturl() const;
  bool operator==(const ParseResult&) const = default;
};

// urllib.parse.urlsplit / urlparse. Leading C0 controls and spaces are stripped and tabs and line
// breaks removed, as Python does. Raises ValueError("Invalid IPv6 URL") for unbalanced brackets
// or a bracketed host that is not an IPv6 address.
SplitResult urlsplit(std::string_view url, std::string_view scheme = "", bool allow_fragments = true);
ParseResult urlparse(std::string_view url, std::string_view scheme = "", bool allow_fragments = true);

// urllib.parse.quote: UTF-8 bytes outside A-Z a-z 0-9 "_.-~" and `safe` become %XX (upper case).
std::string quote(std::string_view text, std::string_view safe = "/");
// quote appended to `out` (the caller makes the room): for texts written into a larger one.
void append_quoted(std::string& out, std::string_view text, std::string_view safe);
// urllib.parse.quote_plus: as quote with safe "", but a space becomes "+".
std::string quote_plus(std::string_view text, std::string_view safe = "");
// One path segment: everything but the unreserved characters is encoded, "/" included.
inline std::string quote_path_segment(std::string_view segment) { return quote(segment, ""); }
// urllib.parse.unquote / unquote_plus (invalid escapes are kept as they are).
std::string unquote(std::string_view text);
std::string unquote_plus(std::string_view text);
// urllib.parse.urlencode of pairs (quote_plus on names and values).
std::string urlencode(const std::vector<std::pair<std::string, std::string>>& params);
// urllib.parse.parse_qsl with keep_blank_values=true.
std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query);

// Joins a base URL and a path with exactly one "/" between them; an empty path gives the base.
std::string join_url(std::string_view base, std::string_view path);

// The form of a URL that may appear in error texts and logs: scheme, host, port and path; user
// information (everything before the last "@" of the authority) becomes "***@", and query,
// fragment and path parameters are dropped. `zintra_core::text::redact_url`.
std::string redact_url(std::string_view url);

}  // namespace zintra_clients::transport
