#pragma once
// What may stand in a log line, an error text or a printed form: the one rule for names that
// denote a credential, and the redacted and masked forms of URLs.
//
// Every text the library shows goes through these: the invoker builder's configuration line,
// record errors, URL attachments' printed forms, transport error texts and attributes, and the
// transport's list of headers dropped before a redirect to another origin.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_core::text {

// Stands where a secret was, as a secret text prints ("**********").
inline constexpr std::string_view SECRET_MASK = "**********";

// A secret shorter than this is a placeholder ("EMPTY" for a local server), not a secret:
// blanking it would garble every text it happens to occur in.
inline constexpr std::size_t MIN_BLANKED_SECRET_LENGTH = 8;

// Replaces every occurrence of `secret` in `text` (in every string and every member name inside
// `value`) with SECRET_MASK, as a provider layer does before a key a server echoed reaches an
// error; secrets shorter than MIN_BLANKED_SECRET_LENGTH are left alone. Linear in the text.
void blank_secret(std::string& text, std::string_view secret);
void blank_secret(Json& value, std::string_view secret);

// The most of an outside text (an error body, a provider's message) that an error carries: a
// hostile reply of hundreds of megabytes must not become an error of the same size, copied into
// every message, debug dump and span that shows it. Secrets are blanked before a text is cut, so
// a key across the cut leaves nothing behind.
inline constexpr std::size_t MAX_ERROR_TEXT_BYTES = 64 * 1024;

// Cuts `text` to at most `limit` bytes (never inside a UTF-8 character) and marks the cut with
// " ... [cut: N bytes in all]"; a text within the limit is left alone.
void cut_error_text(std::string& text, std::size_t limit = MAX_ERROR_TEXT_BYTES);
// Bounds a JSON value to about `limit` bytes of text, in place and without recursion: strings past
// what is left are cut as above, members and items past it are dropped, marked by a "..." member
// or a last item telling how many. Small values are left alone.
void cut_error_json(Json& value, std::size_t limit = MAX_ERROR_TEXT_BYTES);
// The head of `text` as it reads with every secret blanked and made valid UTF-8 (each byte outside
// a well-formed sequence as U+FFFD), at most `limit` bytes of it (never inside a character, a mask
// cut to the asterisks that fit), and the cut marked as above when `mark`; only as much of `text`
// is read as the head needs. `left_out`, when given, tells whether anything of `text` is missing
// from the head: not for a long text whose head holds all of it once its secrets are blanked.
std::string blanked_head(std::string_view text, const std::vector<std::string>& secrets,
                         std::size_t limit = MAX_ERROR_TEXT_BYTES, bool mark = true, bool* left_out = nullptr);

// Whether a name (a header, a configuration or mapping key, a query parameter) denotes a
// credential. ASCII case is ignored; words are split at anything but letters and digits and at a
// lower-to-upper case change ("accessToken"). A name denotes a credential when it contains
// "secret", "password", "passwd", "passphrase", "credential", "auth" (authorization, oauth,
// x-auth), "cookie", "session", "bearer", "signature" or "jwt", when one of its words is "sig", or
// when its last word ends in "pwd", "key" or "token" (api_key, x-api-key, accessToken).
// "max_tokens", "token_usage" and "keywords" do not.
bool names_credential(std::string_view name);

// A URL cut where its user information ends. Unlike a standards-conforming split, the authority
// runs from "//" past every "@" to the first "/", "?" or "#" after the last "@": a password
// holding "/", "?" or "#" stays in the user information instead of becoming a port, a path or a
// query that a redacted form would show. A URL with "@" in its path or query is therefore shown
// with less than it holds, never with more. Without "//", text with an "@" counts as user
// information up to its last "@" ("user:pass@proxy:3128", "mailto:a@b").
struct UrlParts {
  std::string scheme;             // lower case, without ":"; empty when there is none
  bool has_authority = false;     // "//" after the scheme, or user information without it
  bool has_userinfo = false;      // an "@" in the authority, even with nothing before it
  bool userinfo_empty = true;     // nothing before that "@"
  std::string host;               // as written, IPv6 brackets kept
  std::optional<std::string> port;  // the text after the host's ":", when there is one
  std::string path;               // as written, path parameters included
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits `url` as above. Leading C0 controls and spaces are stripped and tabs and line breaks
// dropped, as Python's splitter does. Raises ValueError("Invalid IPv6 URL") for unbalanced
// brackets in the host; the message never quotes the URL.
UrlParts split_url_parts(std::string_view url);

// The form of a URL for error texts and logs: scheme, host, port and path; user information
// becomes "***@"; path parameters, query and fragment are dropped. "***" when the URL cannot be
// split.
std::string redact_url(std::string_view url);

// The printed form of a URL that is kept whole elsewhere (an attachment's repr): everything is
// kept but the user information ("***@"), path parameters (";***"), the query ("?***") and the
// fragment ("#***").
std::string mask_url(std::string_view url);

// Whether a text may carry a credential in URL form: it holds "://", or an "@" after a ":"
// ("user:pass@host").
bool may_hold_url_credentials(std::string_view text);

// `text` with every whitespace-separated piece that may carry URL credentials replaced by its
// redacted form; other pieces and the whitespace are kept.
std::string redact_urls_in(std::string_view text);

// Makes a JSON value fit for an error text, in place and without recursion: the value of every
// mapping entry whose key denotes a credential becomes SECRET_MASK, and every text goes through
// redact_urls_in.
void redact_credentials(Json& value);

}  // namespace zintra_core::text
