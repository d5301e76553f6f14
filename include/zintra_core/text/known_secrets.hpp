#pragma once
// The secrets this process holds, and the one blanking step that every text the library shows
// passes before it becomes an error's message, debug information or attributes, a log record or a
// span's attribute, event or status.
//
// A secret is known from the moment it is configured until its last holder lets it go: every
// `SecretStr` with a value is known while it lives (a key, a password, a client secret), and a
// secret that arrives as a plain text (a token a caller's function returns, one an endpoint hands
// out, the password inside a URL, a metadata value) is made known by keeping a `SecretStr` of it
// beside the text, or by keeping `url_secrets(url)` for a URL. A new field holding a secret therefore
// needs one line: its type is `SecretStr`, or its holder keeps one.
//
// Texts shorter than MIN_BLANKED_SECRET_LENGTH are placeholders ("EMPTY") and are never known:
// blanking them would garble every text they happen to occur in.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_core::types {
class SecretStr;
}

namespace zintra_core::text {

// Holds `secret` known (counted: a secret held twice is known until both let it go). Shorter
// texts are ignored. Prefer a `SecretStr`, which does this itself.
void retain_known_secret(std::string_view secret);
void release_known_secret(std::string_view secret) noexcept;

// Whether any secret is known; a text is left alone without reading it when none is.
bool any_known_secret() noexcept;
// The known secrets at this moment, longest first.
std::vector<std::string> known_secrets();

// Every known secret in `text` (in every string and member name of `value`) replaced by
// "**********", longest first, so a secret that holds another is blanked whole.
void blank_known_secrets(std::string& text);
void blank_known_secrets(Json& value);
std::string without_known_secrets(std::string_view text);

// The longest an outside value quoted into a text may be ("'…' is not a valid DMQuestionType"):
// a hostile reply must not turn one such text into megabytes.
inline constexpr std::size_t MAX_QUOTED_VALUE_BYTES = 200;

// An outside value as a text may quote it: every known secret blanked first, then cut to `limit`
// bytes (never inside a UTF-8 character) and marked as cut.
std::string quoted_outside_value(std::string_view value, std::size_t limit = MAX_QUOTED_VALUE_BYTES);
// Python's repr of an outside text or value as a text may quote it ("'x' is not a valid
// MessageRole", "non-numeric element: [2.0]"): known secrets blanked before the value is escaped
// (an escaped secret would no longer be found), then bounded to about `limit` bytes.
std::string quoted_outside_repr(std::string_view text, std::size_t limit = MAX_QUOTED_VALUE_BYTES);
std::string quoted_outside_repr(const Json& value, std::size_t limit = MAX_QUOTED_VALUE_BYTES);
inline std::string quoted_outside_repr(const std::string& text, std::size_t limit = MAX_QUOTED_VALUE_BYTES) {
  return quoted_outside_repr(std::string_view(text), limit);
}
inline std::string quoted_outside_repr(const char* text, std::size_t limit = MAX_QUOTED_VALUE_BYTES) {
  return quoted_outside_repr(std::string_view(text), limit);
}

// The secrets a URL carries as text: its user information (whole, and the password alone, as
// written and percent-decoded) and the values of query parameters whose names denote a
// credential ("?token=…", "?api_key=…"). Held as `SecretStr`s, they keep the secrets known while
// the result lives.
std::vector<types::SecretStr> url_secrets(std::string_view url);

}  // namespace zintra_core::text
