/*
 * Keeps a process-wide, reference-counted set of secret strings and blanks them out of text and
 * JSON. Holders call retain and release under a mutex; when the set itself changes, a new
 * immutable snapshot is published, and the blanking and quoting functions work from that. The
 * quoting functions also cut their result to a limit, for messages that leave the program.
 * Separately, url_secrets picks the credentials out of a URL and returns them without registering
 * them.
 */
#include "zintra_core/text/known_secrets.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_core::text {

namespace {

using Snapshot = std::vector<std::string>;

// Growing to the full capacity first brings leftover bytes past the current length into the
// overwrite, and does not reallocate. explicit_bzero is used because a plain memset before a clear
// may be optimised away.
void wipe(std::string& s) noexcept {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// The known secrets, counted, and a snapshot of them (longest first) that readers take without a
// lock. The snapshot is made anew only when the set changes, not when a secret is held once more
// (a copied key).
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot;
  // Lets readers skip loading the shared pointer while no secret is held.
  std::atomic<bool> any{false};

  // The caller holds the mutex, since this walks the counts.
  void publish() {
    auto* fresh = new Snapshot();
    fresh->reserve(counts.size());
    for (const auto& [secret, count] : counts) fresh->push_back(secret);
    // Longest first matters when one secret contains another: blanking the shorter first would
    // break up the longer, which would then no longer match and leave its remainder readable.
    std::stable_sort(fresh->begin(), fresh->end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    any.store(!fresh->empty(), std::memory_order_release);
    // The deleter runs when the last reader lets go of a replaced snapshot, so its copies are
    // wiped then and not while someone is still iterating.
    snapshot.store(std::shared_ptr<const Snapshot>(fresh, [](const Snapshot* s) {
      for (auto& secret : *const_cast<Snapshot*>(s)) wipe(secret);
      delete s;
    }));
  }
};

Registry& registry() {
  // Never destroyed: secrets held by static objects are let go during exit.
  static Registry* instance = new Registry();
  return *instance;
}

// Null means there is nothing to blank. Otherwise the returned pointer keeps its snapshot alive
// even if another thread publishes meanwhile.
std::shared_ptr<const Snapshot> current() {
  if (!registry().any.load(std::memory_order_acquire)) return nullptr;
  return registry().snapshot.load();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing "%4" or a
    // "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

void add_with_decoded(std::vector<types::SecretStr>& out, std::string_view text) {
  if (text.size() < MIN_BLANKED_SECRET_LENGTH) return;
  out.emplace_back(std::string(text));
  std::string decoded = percent_decoded(text);
  if (decoded != text) out.emplace_back(std::move(decoded));
}

}  // namespace

// Balance each call with one release of the same text; a repeat only raises the count.
void retain_known_secret(std::string_view secret) {
  if (secret.size() < MIN_BLANKED_SECRET_LENGTH) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.counts.find(secret);
  if (it != reg.counts.end()) {
    ++it->second;
    return;
  }
  reg.counts.emplace(std::string(secret), 1);
  reg.publish();
}

void release_known_secret(std::string_view secret) noexcept {
  if (secret.size() < MIN_BLANKED_SECRET_LENGTH) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.counts.find(secret);
  if (it == reg.counts.end() || --it->second > 0) return;
  // Map keys are const in place; extracting the node makes the key writable, so it can be wiped
  // before its memory is freed.
  auto node = reg.counts.extract(it);
  wipe(node.key());
  try {
    reg.publish();
  } catch (...) {
    // Out of memory: the old snapshot stays, blanking a secret no longer held (never one less).
  }
}

bool any_known_secret() noexcept { return registry().any.load(std::memory_order_acquire); }

std::vector<std::string> known_secrets() {
  auto snapshot = current();
  return snapshot ? *snapshot : Snapshot{};
}

void blank_known_secrets(std::string& text) {
  if (text.size() < MIN_BLANKED_SECRET_LENGTH) return;
  auto snapshot = current();
  if (!snapshot) return;
  for (const auto& secret : *snapshot) blank_secret(text, secret);
}

void blank_known_secrets(Json& value) {
  if (value.is_number() || value.is_boolean() || value.is_null()) return;
  auto snapshot = current();
  if (!snapshot) return;
  for (const auto& secret : *snapshot) blank_secret(value, secret);
}

std::string without_known_secrets(std::string_view text) {
  std::string out(text);
  blank_known_secrets(out);
  return out;
}

std::string quoted_outside_value(std::string_view value, std::size_t limit) {
  auto snapshot = current();
  return blanked_head(value, snapshot ? *snapshot : Snapshot{}, limit);
}

std::string quoted_outside_repr(std::string_view text, std::size_t limit) {
  return pyfmt::repr(quoted_outside_value(text, limit));
}

std::string quoted_outside_repr(const Json& value, std::size_t limit) {
  if (value.is_string()) return quoted_outside_repr(std::string_view(value.get_ref<const std::string&>()), limit);
  if (!value.is_structured()) return pyfmt::repr(value);
  // Works on a copy, blanked before it is cut: a secret split by the cut would no longer match.
  Json bounded = value;
  blank_known_secrets(bounded);
  cut_error_json(bounded, limit);
  std::string out = pyfmt::repr(bounded);
  // Quotes, escapes and separators added by repr can lengthen the text, so it is cut again.
  cut_error_text(out, limit);
  return out;
}

std::vector<types::SecretStr> url_secrets(std::string_view url) {
  std::vector<types::SecretStr> out;
  // The user information: everything between "//" (or the start) and the last "@" of the authority.
  const std::size_t slashes = url.find("//");
  const std::size_t from = slashes == std::string_view::npos ? 0 : slashes + 2;
  std::size_t end = url.find_first_of("/?#", from);
  if (slashes == std::string_view::npos) end = std::string_view::npos;
  const std::string_view authority = url.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos && end != std::string_view::npos) {
    // A password holding "/", "?" or "#": the authority runs to the last "@" before the path.
    const std::size_t last_at = url.rfind('@');
    // For "//u:a/b@h", from is 2 and the authority stops at "u:a"; the last "@" is at 7, so at
    // becomes 5 and the user information "u:a/b".
    if (last_at != std::string_view::npos && last_at > from) at = last_at - from;
  }
  if (at != std::string_view::npos) {
    const std::string_view userinfo = url.substr(from, at);
    add_with_decoded(out, userinfo);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) add_with_decoded(out, userinfo.substr(colon + 1));
  }
  // Query parameters that name a credential.
  const std::size_t query = url.find('?', from + (at == std::string_view::npos ? 0 : at));
  if (query != std::string_view::npos) {
    std::string_view rest = url.substr(query + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && names_credential(percent_decoded(pair.substr(0, eq))))
        add_with_decoded(out, pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return out;
}

}  // namespace zintra_core::text
