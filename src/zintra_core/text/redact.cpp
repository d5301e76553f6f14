#include "zintra_core/text/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/utf8_sequence.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_core::text {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return is_lower(c) || is_upper(c); }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::array<std::string_view, 11> kCredentialParts = {
    "secret", "password", "passwd", "passphrase", "credential", "auth",
    "cookie", "session",  "bearer", "signature",  "jwt"};

// The last word decides for "key" and "token": "api_key" and "accessToken" are credentials,
// "token_usage" and "key_id" are not.
bool last_word_names_credential(std::string_view word) {
  return word.ends_with("pwd") || word.ends_with("key") || word.ends_with("token");
}

// Python's splitter strips leading C0 controls and spaces and drops tabs and line breaks anywhere.
std::string normalised(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  out.reserve(url.size() - start);
  for (char c : url.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  return out;
}

// The host and port of an authority without user information.
void split_host_port(std::string_view host_port, UrlParts& out) {
  const auto open = host_port.find('[');
  const auto close = host_port.find(']');
  if ((open == std::string_view::npos) != (close == std::string_view::npos) ||
      (open != std::string_view::npos && close < open))
    throw ValueError("Invalid IPv6 URL");
  std::size_t colon;
  if (open != std::string_view::npos) {
    colon = host_port.find(':', close);
    if (colon != close + 1) colon = std::string_view::npos;
  } else {
    colon = host_port.find(':');
  }
  out.host = std::string(host_port.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(host_port.substr(colon + 1));
}

// Path, query and fragment of what follows the authority (or of the whole text without one).
void split_rest(std::string_view rest, UrlParts& out) {
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
}

// The authority text from its start (user information included) to the end of the URL.
void split_authority(std::string_view text, UrlParts& out) {
  out.has_authority = true;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo_empty = at == 0;
    text = text.substr(at + 1);
  }
  const auto end = text.find_first_of("/?#");
  split_host_port(text.substr(0, end), out);
  split_rest(end == std::string_view::npos ? std::string_view{} : text.substr(end), out);
}

std::string host_and_port(const UrlParts& parts) {
  std::string out = parts.host;
  if (parts.port) out += ":" + *parts.port;
  return out;
}

// The written prefix up to the host: scheme, "//" and the mask of the user information.
std::string prefix(const UrlParts& parts, bool slashes) {
  std::string out;
  if (!parts.scheme.empty()) out = parts.scheme + ":";
  if (slashes) out += "//";
  if (parts.has_userinfo) out += "***@";
  return out;
}

struct Split {
  UrlParts parts;
  bool slashes = false;
};

Split split(std::string_view input) {
  const std::string url = normalised(input);
  Split out;
  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon && scheme; ++i) scheme = is_scheme_char(rest[i]);
    if (scheme) {
      for (char c : rest.substr(0, colon)) out.parts.scheme += to_lower(c);
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    out.slashes = true;
    split_authority(rest.substr(2), out.parts);
  } else if (url.find('@') != std::string::npos) {
    // Without "//" whatever stands before the last "@" (the "scheme" of "user:pass@proxy" too)
    // may be a credential.
    out.parts.scheme.clear();
    split_authority(url, out.parts);
  } else {
    split_rest(rest, out.parts);
  }
  return out;
}

}  // namespace

bool names_credential(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower += to_lower(c);
  for (std::string_view part : kCredentialParts)
    if (lower.find(part) != std::string::npos) return true;
  std::string word, last;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = is_alpha(c) || is_digit(c);
    const bool camel_break = is_upper(c) && i > 0 && is_lower(name[i - 1]);
    if ((!alnum || camel_break) && !word.empty()) {
      if (word == "sig") return true;
      last = std::move(word);
      word.clear();
    }
    if (alnum) word += to_lower(c);
  }
  if (!word.empty()) last = std::move(word);
  return last == "sig" || last_word_names_credential(last);
}

UrlParts split_url_parts(std::string_view url) { return split(url).parts; }

std::string redact_url(std::string_view url) {
  try {
    const Split s = split(url);
    const UrlParts& p = s.parts;
    std::string out = prefix(p, s.slashes);
    if (p.has_authority) out += host_and_port(p);
    out += p.path.substr(0, p.path.find(';'));
    return out;
  } catch (const ValueError&) {
    return "***";
  }
}

std::string mask_url(std::string_view url) {
  try {
    const Split s = split(url);
    const UrlParts& p = s.parts;
    std::string out = prefix(p, s.slashes);
    if (p.has_authority) out += host_and_port(p);
    // Path parameters carry sessions too (";jsessionid=...").
    const auto semicolon = p.path.find(';');
    out += semicolon == std::string::npos ? p.path : p.path.substr(0, semicolon) + ";***";
    if (p.query && !p.query->empty()) out += "?***";
    if (p.fragment && !p.fragment->empty()) out += "#***";
    return out;
  } catch (const ValueError&) {
    return "***";
  }
}

bool may_hold_url_credentials(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  const auto at = text.rfind('@');
  return at != std::string_view::npos && text.substr(0, at).find(':') != std::string_view::npos;
}

std::string redact_urls_in(std::string_view text) {
  if (!may_hold_url_credentials(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    const std::string_view piece = text.substr(i, end - i);
    out += may_hold_url_credentials(piece) ? redact_url(piece) : std::string(piece);
    i = end;
  }
  return out;
}

void redact_credentials(Json& value) {
  // Outside JSON may nest deeply: an explicit stack instead of recursion.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* item = pending.back();
    pending.pop_back();
    if (item->is_object()) {
      for (auto it = item->begin(); it != item->end(); ++it) {
        if (names_credential(it.key()))
          *it = std::string(SECRET_MASK);
        else
          pending.push_back(&*it);
      }
    } else if (item->is_array()) {
      for (auto& element : *item) pending.push_back(&element);
    } else if (item->is_string()) {
      const auto& text = item->get_ref<const std::string&>();
      if (may_hold_url_credentials(text)) *item = redact_urls_in(text);
    }
  }
}

void blank_secret(std::string& text, std::string_view secret) {
  if (secret.size() < MIN_BLANKED_SECRET_LENGTH) return;
  auto pos = text.find(secret);
  if (pos == std::string::npos) return;
  // One pass building the result: replacing in place moves the rest of the text per occurrence.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(secret, from)) {
    out.append(text, from, pos - from);
    out += SECRET_MASK;
    from = pos + secret.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

void blank_secret(Json& value, std::string_view secret) {
  if (secret.size() < MIN_BLANKED_SECRET_LENGTH) return;
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      blank_secret(v->get_ref<std::string&>(), secret);
    } else if (v->is_object()) {
      // A key echoed as a member name: the object is rebuilt with the name blanked, in its order.
      bool renamed = false;
      for (auto it = v->begin(); it != v->end() && !renamed; ++it) renamed = it.key().find(secret) != std::string::npos;
      if (renamed) {
        Json rebuilt = Json::object();
        for (auto it = v->begin(); it != v->end(); ++it) {
          std::string name = it.key();
          blank_secret(name, secret);
          rebuilt[name] = std::move(it.value());
        }
        *v = std::move(rebuilt);
      }
      for (auto& child : *v) todo.push_back(&child);
    } else if (v->is_array()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

namespace {

// The largest length <= `limit` that does not end inside a UTF-8 character of `text`.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  // Back over continuation bytes to the start of the character the cut falls in (at most 3).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

std::string cut_mark(std::size_t total) { return " ... [cut: " + std::to_string(total) + " bytes in all]"; }

}  // namespace

void cut_error_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // A known secret across the cut would leave its head behind, past the reach of later blanking.
  blank_known_secrets(text);
  if (text.size() <= limit) return;
  const std::size_t total = text.size();
  text.resize(utf8_cut(text, limit));
  text += cut_mark(total);
}

void cut_error_json(Json& value, std::size_t limit) {
  // A container pays for its members when it is reached, in document order: names, a little per
  // scalar, and the head of each string (up to kShort bytes), so the short fields after a long
  // text (an error's "type" after its "message") are kept. What is left of the budget then goes
  // to the strings in order; members past the budget are dropped.
  constexpr std::size_t kShort = 256;
  std::size_t left = limit;
  auto spend = [&left](std::size_t n) { left = n >= left ? 0 : left - n; };
  auto head_cost = [&](const Json& child) {
    if (child.is_string()) return std::min(child.get_ref<const std::string&>().size(), kShort) + 2;
    return std::size_t(8);
  };
  struct Pending {
    Json* value;
    std::size_t paid;  // what the container paid for a string already
  };
  std::vector<Pending> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, paid] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      std::string& text = v->get_ref<std::string&>();
      const std::size_t allowed = paid + left;
      const std::size_t used = std::min(text.size(), allowed);
      cut_error_text(text, allowed);
      spend(used > paid ? used - paid : 0);
    } else if (v->is_object()) {
      std::size_t kept = 0;
      for (auto it = v->begin(); it != v->end() && left > 0; ++it, ++kept) spend(it.key().size() + 4 + head_cost(it.value()));
      if (kept < v->size()) {
        const std::size_t dropped = v->size() - kept;
        Json trimmed = Json::object();
        std::size_t i = 0;
        for (auto it = v->begin(); it != v->end() && i < kept; ++it, ++i) trimmed[it.key()] = std::move(it.value());
        trimmed["..."] = "[cut: " + std::to_string(dropped) + " more members]";
        *v = std::move(trimmed);
      }
      // Children in document order: the last pushed is taken first.
      std::vector<Pending> children;
      std::size_t i = 0;
      for (auto it = v->begin(); it != v->end() && i < kept; ++it, ++i) children.push_back({&it.value(), head_cost(it.value())});
      for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
    } else if (v->is_array()) {
      std::size_t kept = 0;
      for (; kept < v->size() && left > 0; ++kept) spend(2 + head_cost((*v)[kept]));
      if (kept < v->size()) {
        const std::size_t dropped = v->size() - kept;
        v->get_ref<Json::array_t&>().resize(kept);
        v->push_back("[cut: " + std::to_string(dropped) + " more items]");
      }
      for (std::size_t i = kept; i-- > 0;) todo.push_back({&(*v)[i], head_cost((*v)[i])});
    } else if (v == &value) {
      spend(8);
    }
  }
}

namespace {
std::string head_without(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit, bool mark,
                         bool* left_out);
}  // namespace

std::string blanked_head(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit,
                         bool mark, bool* left_out) {
  // The secrets the caller names and every known one: the cut must not leave the head of either.
  if (!any_known_secret()) return head_without(text, secrets, limit, mark, left_out);
  std::vector<std::string> all = known_secrets();
  all.insert(all.end(), secrets.begin(), secrets.end());
  return head_without(text, all, limit, mark, left_out);
}

namespace {

// Appends text[pos, end) to `out` as valid UTF-8 (each byte outside a well-formed sequence that
// ends by `end` as U+FFFD), whole characters only, while `out` stays within `limit`; returns where
// it stopped.
std::size_t append_valid(std::string& out, std::string_view text, std::size_t pos, std::size_t end, std::size_t limit) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (pos < end && out.size() < limit) {
    const std::size_t stop = std::min(end, pos + (limit - out.size()));
    const std::size_t run = valid_utf8_prefix(text.substr(pos, stop - pos));
    out.append(text.substr(pos, run));
    pos += run;
    if (pos == stop) break;
    // A character that would pass the limit, or a byte that starts none.
    if (strict_utf8_length(bytes, pos, end) != 0 || limit - out.size() < kReplacement.size()) break;
    out += kReplacement;
    ++pos;
  }
  return pos;
}

std::string head_without(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit, bool mark,
                         bool* left_out) {
  std::size_t longest = 0;
  for (const auto& s : secrets)
    if (s.size() >= MIN_BLANKED_SECRET_LENGTH) longest = std::max(longest, s.size());
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    const std::size_t room = limit - out.size();
    // A secret that starts within the next `room` bytes lies whole inside this window; no more of
    // the text can go into the head, where each byte takes at least one.
    const std::size_t window_end = std::min(text.size(), pos + room + (longest ? longest - 1 : 0));
    const std::string_view window = text.substr(pos, window_end - pos);
    std::size_t first = std::string_view::npos, length = 0;
    for (const auto& s : secrets) {
      if (s.size() < MIN_BLANKED_SECRET_LENGTH) continue;
      const std::size_t at = window.find(s);
      if (at == std::string_view::npos) continue;
      if (first == std::string_view::npos || at < first || (at == first && s.size() > length)) first = at, length = s.size();
    }
    if (first == std::string_view::npos || first >= room) {
      pos = append_valid(out, text, pos, text.size(), limit);
      break;
    }
    // The text before the secret; the head may fill up before the secret is reached. Secrets are
    // found in the bytes as they came, and the bytes around them made valid.
    const std::size_t secret_at = pos + first;
    pos = append_valid(out, text, pos, secret_at, limit);
    if (pos < secret_at) break;
    out += SECRET_MASK;
    pos += length;
  }
  if (out.size() > limit) out.resize(limit);  // into a mask: asterisks only
  const bool cut = pos < text.size();
  if (left_out) *left_out = cut;
  if (cut && mark) out += cut_mark(text.size());
  return out;
}

}  // namespace

}  // namespace zintra_core::text
