#include "zintra_core/text/redact.hpp"

#include <array>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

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
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + SECRET_MASK.size()))
    text.replace(pos, secret.size(), SECRET_MASK);
}

void blank_secret(Json& value, std::string_view secret) {
  if (secret.size() < MIN_BLANKED_SECRET_LENGTH) return;
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      blank_secret(v->get_ref<std::string&>(), secret);
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace zintra_core::text
