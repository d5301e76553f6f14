#pragma once
// Making a caller's text fit for log lines and error messages.
#include <cstddef>
#include <string>
#include <string_view>

namespace zintra_ridizirad::utils {

// Marker appended to a cut text.
inline constexpr std::string_view ELLIPSIS = "...";
// Stands where user information (or anything unparsable) was.
inline constexpr std::string_view ASTERISK = "***";

// `value` when it has at most `max_length` code points, else its first `max_length` code points
// followed by "..." (the marker comes after the limit).
std::string truncate_text(std::string_view value, std::size_t max_length);

// The log-safe form of a URL: lower-case scheme, "://", "***@" when there was user information,
// lower-case host (an IPv6 literal in its brackets), ":" and a non-zero port, and the path; query,
// fragment and path parameters are dropped. The result is cut like truncate_text. A text without
// a scheme, or one the URL parser refuses, gives "***". Everything before the last "@" of the
// authority counts as user information, also when it holds "/", "?" or "#"; without "//" after the
// scheme ("admin:s3cret@db.internal:5432/x") the whole text up to the last "@" does.
std::string redact_url(std::string_view url, std::size_t max_length = 50);

}  // namespace zintra_ridizirad::utils
