// Signature Version 4 (AWS4-HMAC-SHA256), from AWS's public description of the algorithm: the
// canonical request, the string to sign and the derived signing key; SHA-256 by OpenSSL, HMAC (RFC 2104) over it.
// The low-level SHA-256 functions (see Sha256).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_clients::aws {
namespace {

using Digest = std::array<unsigned char, 32>;

// Each byte's two hex digits, side by side: a digest's hex is written a byte (two digits) a step.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    pairs[2 * byte] = digits[byte >> 4];
    pairs[2 * byte + 1] = digits[byte & 0xF];
  }
  return pairs;
}();

// A digest's 64 hex digits from `to` on.
void write_hex(char* to, const Digest& digest) {
  for (const unsigned char byte : digest) {
    std::memcpy(to, &kHexPairs[2 * std::size_t{byte}], 2);
    to += 2;
  }
}

// A digest's hex appended where it goes (the string to sign, the signature), not made apart;
// written through a pointer, not byte by byte through the string's checked index.
void append_hex(std::string& out, const Digest& digest) {
  const std::size_t at = out.size();
  out.resize(at + 2 * digest.size());
  write_hex(out.data() + at, digest);
}

std::string hex(const Digest& digest) {
  std::string out;
  append_hex(out, digest);
  return out;
}

// SHA-256 by OpenSSL's own block functions on a context of ours (on the stack): the EVP road
// allocates and frees a provider context at every init and dispatches each update through it,
// more than the hashing itself of a request's few hundred bytes costs. These functions are
// deprecated by OpenSSL 3 in favour of that road, but kept, and they run the same assembly (SHA
// extensions where the CPU has them).
// A context that hashed key material (the HMACs') is wiped when it goes; one that hashed only
// what is sent anyway (the body, the canonical request) is not.
class Sha256 {
 public:
  enum class Wipe { kYes, kNo };
  explicit Sha256(Wipe wipe = Wipe::kYes) : wipe_(wipe == Wipe::kYes) { SHA256_Init(&ctx_); }
  // Going on from a state hashed so far.
  explicit Sha256(const SHA256_CTX& state, Wipe wipe = Wipe::kYes) : ctx_(state), wipe_(wipe == Wipe::kYes) {}
  ~Sha256() {
    // glibc's wipe, which no optimisation drops, as OPENSSL_cleanse: for the two contexts of each
    // MAC, a store of a few vectors rather than a call into libcrypto's byte and word loop.
    if (wipe_) explicit_bzero(&ctx_, sizeof ctx_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view piece) {
    SHA256_Update(&ctx_, piece.data(), piece.size());
    return *this;
  }
  Sha256& update(const Digest& digest) {
    SHA256_Update(&ctx_, digest.data(), digest.size());
    return *this;
  }
  Digest finish() {
    Digest out;
    SHA256_Final(out.data(), &ctx_);
    return out;
  }
  const SHA256_CTX& state() const { return ctx_; }

 private:
  SHA256_CTX ctx_;
  bool wipe_ = true;
};

Digest sha256(std::string_view data, Sha256::Wipe wipe = Sha256::Wipe::kYes) {
  return Sha256(wipe).update(data).finish();
}

// The digest of a text that is no secret (a body, a canonical request).
Digest public_sha256(std::string_view data) { return sha256(data, Sha256::Wipe::kNo); }

std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// AWS's URI encoding: every byte but A-Z a-z 0-9 "-._~" as %XX (upper case).
std::string uri_encode(std::string_view text) { return transport::quote(text, ""); }

// A header value as it is signed, appended to `out`: trimmed, inner runs of spaces made one.
// Each run of other characters goes in whole.
void append_trimmed(std::string& out, std::string_view value) {
  // Most values hold no blank at all (dates, hashes, hosts, media types): those go in whole,
  // found by two vector scans rather than a test of each byte.
  if (!std::memchr(value.data(), ' ', value.size()) && !std::memchr(value.data(), '\t', value.size())) {
    out.append(value);
    return;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  bool started = false;
  while (at < value.size()) {
    while (at < value.size() && blank(value[at])) ++at;
    if (at == value.size()) break;
    std::size_t end = at;
    while (end < value.size() && !blank(value[end])) ++end;
    if (started) out += ' ';
    out.append(value.substr(at, end - at));
    started = true;
    at = end;
  }
}

// Whether a path is in its normal form already: it starts with "/" and no segment after that is
// empty (but a last one after a trailing "/"), "." or "..".
bool normal_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The canonical URI, as botocore and the AWS JavaScript signer make it for every service but S3:
// the path as sent (already percent-encoded) with "." and empty segments dropped and each ".."
// taking the segment before it (the service checks the signature of the path so normalised),
// then each segment encoded once more. Appended to `to`.
void append_canonical_uri(std::string& to, std::string_view path) {
  // A normal path is encoded whole, its "/" kept: each segment encoded once more and joined, as
  // below, in one piece (an encoded segment holds no "/").
  if (normal_path(path)) {
    transport::append_quoted(to, path, "/");
    return;
  }
  std::string out;
  // Room for the path with its escapes encoded once more (each "%" becomes "%25"): no growth.
  out.reserve(path.size() + 2 * static_cast<std::size_t>(std::count(path.begin(), path.end(), '%')) + 2);
  const std::size_t root = path.starts_with('/') ? 1 : 0;
  if (root) out += '/';
  // Each kept segment is encoded as it is met; a ".." cuts the last one off again (an encoded
  // segment holds no "/", so the last "/" is where it begins).
  std::size_t kept = 0;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (kept > 0) out.resize(--kept == 0 ? root : out.rfind('/'));
    } else if (!segment.empty() && segment != ".") {
      if (kept++ > 0) out += '/';
      transport::append_quoted(out, segment, "");
    }
    start = end + 1;
  }
  if (kept > 0 && path.ends_with('/')) out += '/';
  to.append(out.empty() ? std::string_view("/") : std::string_view(out));
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      std::string name = transport::unquote(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : transport::unquote(item.substr(eq + 1));
      pairs.emplace_back(uri_encode(name), uri_encode(value));
    }
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Headers a proxy, the transport or a tracer may add or change after signing.
bool unsignable(std::string_view name) {
  if (name.starts_with("proxy-") || name.starts_with("sec-")) return true;
  // Only the names of the field's length are compared (a signed field's name, such as
  // x-amz-date or content-type, is compared with at most two), not each of the list in turn.
  auto any_of = [name](std::initializer_list<std::string_view> names) {
    for (const std::string_view n : names)
      if (name == n) return true;
    return false;
  };
  switch (name.size()) {
    case 2: return name == "te";
    case 4: return name == "from";
    case 6: return any_of({"expect", "pragma"});
    case 7: return any_of({"referer", "trailer", "upgrade"});
    case 10: return any_of({"connection", "keep-alive", "user-agent"});
    case 12: return name == "max-forwards";
    case 13: return any_of({"authorization", "cache-control"});
    case 14: return name == "content-length";
    case 15: return any_of({"x-amzn-trace-id", "accept-encoding"});
    case 17: return name == "transfer-encoding";
    default: return false;
  }
}

// ASCII letters only, as the signature wants (no locale call per byte), from `from` on.
void lower_from(std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

// A request's few names and their texts, on the stack (more of them go to the heap).
using NameList = boost::container::small_vector<std::string_view, 16>;

// Each field's name of a set of headers in lower case, in their order: views of one text, both
// on the stack for a request's usual dozen headers.
struct LoweredNames {
  boost::container::small_vector<char, 256> text;
  NameList names;

  explicit LoweredNames(const transport::Headers& headers) {
    std::size_t room = 0;
    for (const auto& [n, v] : headers) room += n.size();
    text.resize(room);
    char* to = text.data();
    for (const auto& [n, v] : headers) {
      for (const char c : n) *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    names.reserve(headers.size());
    std::size_t at = 0;
    for (const auto& [n, v] : headers) {
      names.emplace_back(text.data() + at, n.size());
      at += n.size();
    }
  }
  LoweredNames(const LoweredNames&) = delete;
  LoweredNames& operator=(const LoweredNames&) = delete;
};

// The parts of a request's URL that are signed, as urlsplit gives them. A URL of printable ASCII
// with a lower-case scheme and no brackets in its host (what the clients send) is split in place:
// urlsplit would drop or refuse nothing of it and lower nothing, and it would copy each part.
// Any other URL goes through urlsplit.
struct SignedUrl {
  std::string_view scheme, netloc, path, query;

  explicit SignedUrl(std::string_view url) {
    if (!split_plain(url)) {
      split_ = transport::urlsplit(url);
      scheme = split_->scheme;
      netloc = split_->netloc;
      path = split_->path;
      query = split_->query;
    }
  }
  SignedUrl(const SignedUrl&) = delete;
  SignedUrl& operator=(const SignedUrl&) = delete;

 private:
  bool split_plain(std::string_view url) {
    for (const char c : url)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || url[0] < 'a' || url[0] > 'z') return false;
    for (const char c : url.substr(0, colon))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    scheme = url.substr(0, colon);
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
      // The authority ends at the first "/", "?" or "#"; a bracket in it (an IPv6 host) leaves
      // the URL to urlsplit. One pass, not a search of each set per byte.
      std::size_t end = 2;
      for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c == '/' || c == '?' || c == '#') break;
        if (c == '[' || c == ']') return false;
      }
      netloc = rest.substr(2, end - 2);
      rest.remove_prefix(end);
    }
    rest = rest.substr(0, rest.find('#'));
    const std::size_t question = rest.find('?');
    path = rest.substr(0, question);
    query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    return true;
  }

  std::optional<transport::SplitResult> split_;
};

// The host of a URL as signed, appended to `out`: in lower case, without its user information
// and without the scheme's default port.
void append_host(std::string& out, const SignedUrl& url) {
  std::string_view host = url.netloc;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if ((url.scheme == "https" && host.ends_with(":443")) || (url.scheme == "http" && host.ends_with(":80")))
    host = host.substr(0, host.rfind(':'));
  const std::size_t from = out.size();
  append_trimmed(out, host);
  lower_from(out, from);
}

// YYYYMMDD'T'HHMMSS'Z' in UTC, by the calendar's arithmetic (no time-zone lock, no locale),
// written into `buffer` (a call's date is copied once, into its header, not made apart first).
std::string_view amz_date_of(std::chrono::system_clock::time_point now, std::array<char, 32>& buffer) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    // Outside four digits: as strftime writes them.
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {buffer.data(), std::strftime(buffer.data(), buffer.size(), "%Y%m%dT%H%M%SZ", &tm)};
  }
  char* out = buffer.data();
  auto put = [out](std::size_t at, unsigned value, std::size_t digits) {
    for (std::size_t i = digits; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(4, static_cast<unsigned>(date.month()), 2);
  put(6, static_cast<unsigned>(date.day()), 2);
  out[8] = 'T';
  put(9, static_cast<unsigned>(time.hours().count()), 2);
  put(11, static_cast<unsigned>(time.minutes().count()), 2);
  put(13, static_cast<unsigned>(time.seconds().count()), 2);
  out[15] = 'Z';
  return {out, 16};
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

HmacSha256::HmacSha256(std::string_view key) {
  constexpr std::size_t kBlock = 64;
  std::array<unsigned char, kBlock> padded{};
  if (key.size() > kBlock) {
    const Digest hashed = sha256(key);
    std::memcpy(padded.data(), hashed.data(), hashed.size());
  } else {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<char, kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(padded[i] ^ 0x36);
  Sha256 inner;
  inner_ = inner.update(std::string_view(pad.data(), kBlock)).state();
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(padded[i] ^ 0x5c);
  Sha256 outer;
  outer_ = outer.update(std::string_view(pad.data(), kBlock)).state();
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

HmacSha256::Mac HmacSha256::mac(std::string_view data) const {
  const Digest inner = Sha256(inner_).update(data).finish();
  return Sha256(outer_).update(inner).finish();
}

namespace {

// The signing key of a credential scope, ready for its MACs: HMACs of the date, region, service
// and "aws4_request".
HmacSha256 derive_key(std::string_view secret, std::string_view date, std::string_view region,
                      std::string_view service) {
  std::string first;
  first.reserve(4 + secret.size());
  first.append("AWS4").append(secret);
  Digest key = HmacSha256(first).mac(date);
  // The secret's copy is not left in freed memory.
  OPENSSL_cleanse(first.data(), first.size());
  key = HmacSha256(view(key)).mac(region);
  key = HmacSha256(view(key)).mac(service);
  key = HmacSha256(view(key)).mac("aws4_request");
  HmacSha256 out(view(key));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// The canonical request of a request written into `request`. `lowered` holds each field's name of
// `headers` in lower case, in their order. With `slots`, where the X-Amz-Content-Sha256 and
// X-Amz-Date values and the payload hash went; false when one of those fields is not there once,
// with a value of its usual size (a template is then not made of it).
bool write_canonical_request(std::string_view method, std::string_view url, const transport::Headers& headers,
                             std::span<const std::string_view> lowered, std::span<const std::string_view> signed_headers,
                             std::string_view payload_hash, std::string& request, CanonicalTemplates::Slots* slots) {
  const SignedUrl parts(url);
  std::size_t room = 0;
  for (const auto& [n, v] : headers) room += n.size() + v.size() + 2;
  // Written in one string, its parts in place (no string of the fields or of the names apart),
  // with room for all of it up front: the path and query with their escapes encoded once more,
  // the host, each field and each name.
  request.reserve(method.size() + 3 * url.size() + 2 * room + payload_hash.size() + 16);
  // Single characters put as characters, literals as views: no length taken at run time.
  request.append(method) += '\n';
  append_canonical_uri(request, parts.path);
  request += '\n';
  if (!parts.query.empty()) request.append(canonical_query(parts.query));
  request += '\n';
  bool slotted = slots != nullptr;
  for (const std::string_view name : signed_headers) {
    request.append(name) += ':';
    if (name == "host") {
      // A Host field given is signed as it is (several joined as Headers::get joins them); else
      // the URL's host. Found among the lowered names: no copy of the value for the usual one.
      std::size_t hosts = 0;
      std::string_view given;
      std::size_t i = 0;
      for (const auto& [n, v] : headers) {
        if (lowered[i++] != "host") continue;
        if (hosts++ == 0) given = v;
      }
      if (hosts == 1)
        append_trimmed(request, given);
      else if (hosts > 1)
        append_trimmed(request, *headers.get("host"));
      else
        append_host(request, parts);
    } else {
      // Several fields of one name are signed as one, their values (each trimmed) joined with ",".
      const std::size_t at = request.size();
      std::size_t count = 0;
      std::size_t i = 0;
      for (const auto& [n, v] : headers) {
        if (lowered[i++] != name) continue;
        if (count++) request += ',';
        append_trimmed(request, v);
      }
      if (slotted) {
        const std::size_t written = request.size() - at;
        if (name == "x-amz-content-sha256") {
          slots->content_hash = at;
          slotted = count == 1 && written == 2 * sizeof(Digest);
        } else if (name == "x-amz-date") {
          slots->date = at;
          slotted = count == 1 && written == 16;
        }
      }
    }
    request += '\n';
  }
  request += '\n';
  for (std::size_t i = 0; i < signed_headers.size(); ++i) {
    if (i) request += ';';
    request.append(signed_headers[i]);
  }
  request += '\n';
  if (slots) slots->payload = request.size();
  request.append(payload_hash);
  return slotted && slots->content_hash && slots->date && payload_hash.size() == 2 * sizeof(Digest);
}

// The signature's MAC of a canonical request's digest with the scope's key (from `keys` when it
// holds that scope's, derived otherwise); its string to sign into `to_sign_out` when wanted.
Digest signature_of(const Digest& canonical_digest, std::string_view secret, std::string_view amz_date,
                    std::string_view region, std::string_view service, SigningKeyCache* keys,
                    std::string* to_sign_out) {
  const std::string_view date = amz_date.substr(0, 8);
  // The string to sign on the stack: it is only hashed (a long region or service goes to the heap).
  boost::container::small_vector<char, 192> to_sign;
  auto put = [&to_sign](std::string_view piece) { to_sign.insert(to_sign.end(), piece.begin(), piece.end()); };
  to_sign.reserve(64 + 2 * amz_date.size() + region.size() + service.size() + 2 * sizeof(Digest));
  put("AWS4-HMAC-SHA256\n");
  put(amz_date);
  put("\n");
  put(date);
  put("/");
  put(region);
  put("/");
  put(service);
  put("/aws4_request\n");
  const std::size_t hash_at = to_sign.size();
  to_sign.resize(hash_at + 2 * sizeof(Digest));
  write_hex(to_sign.data() + hash_at, canonical_digest);
  const std::string_view string_to_sign(to_sign.data(), to_sign.size());
  if (to_sign_out) to_sign_out->assign(string_to_sign);
  // The derivation captures one pointer, which the function object holds without an allocation.
  struct Scope {
    std::string_view secret, date, region, service;
  } const scope{secret, date, region, service};
  if (!keys) return derive_key(secret, date, region, service).mac(string_to_sign);
  return keys->mac(
      secret, date, region, service,
      [&scope] { return derive_key(scope.secret, scope.date, scope.region, scope.service); }, string_to_sign);
}

}  // namespace

HmacSha256::Mac SigningKeyCache::mac(std::string_view secret, std::string_view date, std::string_view region,
                                     std::string_view service, const std::function<HmacSha256()>& derive,
                                     std::string_view data) {
  {
    std::lock_guard lock(mutex_);
    if (key_ && secret == secret_.get_secret_value() && date == date_ && region == region_ && service == service_)
      return key_->mac(data);
  }
  HmacSha256 derived = derive();
  const HmacSha256::Mac out = derived.mac(data);
  std::lock_guard lock(mutex_);
  secret_ = SecretStr(std::string(secret));
  date_ = date;
  region_ = region;
  service_ = service;
  key_ = std::move(derived);
  return out;
}

SigningParts sigv4_parts(std::string_view method, std::string_view url, const transport::Headers& headers,
                         const std::vector<std::string>& signed_headers, std::string_view payload_hash,
                         std::string_view secret, std::string_view amz_date, std::string_view region,
                         std::string_view service) {
  const std::vector<std::string_view> names(signed_headers.begin(), signed_headers.end());
  const LoweredNames lowered(headers);
  SigningParts out;
  write_canonical_request(method, url, headers, lowered.names, names, payload_hash, out.canonical_request, nullptr);
  const Digest signature = signature_of(public_sha256(out.canonical_request), secret, amz_date, region, service,
                                        nullptr, &out.string_to_sign);
  out.signature = hex(signature);
  return out;
}

void CanonicalTemplates::Template::wipe() noexcept {
  // A token is part of the text (its field is signed) and of the shape.
  if (token) OPENSSL_cleanse(text.data(), text.size());
  token.reset();
  OPENSSL_cleanse(&prefix, sizeof prefix);
  held = false;
}

bool CanonicalTemplates::Template::matches(const Shape& shape) const {
  if (!held || shape.url != url || shape.method != method || shape.fields.size() != fields.size()) return false;
  if (static_cast<bool>(shape.token) != token.has_value() ||
      (shape.token && shape.token->get_secret_value() != token->get_secret_value()))
    return false;
  return std::equal(fields.begin(), fields.end(), shape.fields.begin());
}

bool CanonicalTemplates::digest(const Shape& shape, std::string_view amz_date, std::string_view payload_hash,
                                Digest& out, std::string& names_to) const {
  if (amz_date.size() != 16 || payload_hash.size() != 2 * sizeof(Digest)) return false;
  std::lock_guard lock(mutex_);
  const Template* found = nullptr;
  for (std::size_t i = 0; i < kKept && !found; ++i) {
    const std::size_t at = (last_ + i) % kKept;
    if (templates_[at].matches(shape)) {
      found = &templates_[at];
      last_ = at;
    }
  }
  if (!found) return false;
  const std::string_view text = found->text;
  const Slots& slots = found->slots;
  Sha256 hashing(found->prefix, Sha256::Wipe::kNo);
  hashing.update(text.substr(found->prefix_size, slots.content_hash - found->prefix_size))
      .update(payload_hash)
      .update(text.substr(slots.content_hash + payload_hash.size(), slots.date - slots.content_hash - payload_hash.size()))
      .update(amz_date)
      .update(text.substr(slots.date + amz_date.size(), slots.payload - slots.date - amz_date.size()))
      .update(payload_hash);
  out = hashing.finish();
  names_to.append(found->names);
  return true;
}

void CanonicalTemplates::keep(const Shape& shape, std::string_view text, const Slots& slots, std::string_view names) {
  if (!(slots.content_hash < slots.date && slots.date < slots.payload)) return;
  // The whole blocks before the first slot (the content hash's) never change for this shape:
  // hashed once here.
  const std::size_t prefix_size = slots.content_hash / SHA256_CBLOCK * SHA256_CBLOCK;
  SHA256_CTX prefix;
  SHA256_Init(&prefix);
  SHA256_Update(&prefix, text.data(), prefix_size);
  std::lock_guard lock(mutex_);
  // Not the one a fill used last (when another is free to replace).
  if (next_ == last_ && templates_[last_].held) next_ = (next_ + 1) % kKept;
  Template& kept = templates_[next_];
  next_ = (next_ + 1) % kKept;
  kept.wipe();
  kept.method.assign(shape.method);
  kept.url.assign(shape.url);
  kept.fields.assign(shape.fields.begin(), shape.fields.end());
  if (shape.token) kept.token = *shape.token;
  kept.text.assign(text);
  kept.names.assign(names);
  kept.slots = slots;
  kept.prefix = prefix;
  kept.prefix_size = prefix_size;
  kept.held = true;
  OPENSSL_cleanse(&prefix, sizeof prefix);
}

SigningMemo::SigningMemo() : state_(std::make_unique<State>()) {}
SigningMemo::~SigningMemo() = default;

void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now) {
  sign_v4(request, credentials, region, service, now, nullptr);
}

void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now, SigningMemo& memo) {
  sign_v4(request, credentials, region, service, now, &memo.state());
}

void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now, SigningMemo::State* memo) {
  transport::Headers& h = request.headers;
  // A request signed before (a retried attempt) is signed anew.
  static constexpr std::string_view kSigned[] = {"Authorization", "X-Amz-Date", "X-Amz-Content-Sha256",
                                                 "X-Amz-Security-Token"};
  for (const std::string_view name : kSigned) h.remove(name);
  std::array<char, 32> date_buffer;
  const std::string_view amz_date = amz_date_of(now, date_buffer);
  std::array<char, 2 * sizeof(Digest)> hash_buffer;
  write_hex(hash_buffer.data(), public_sha256(request.body));
  const std::string_view payload_hash(hash_buffer.data(), hash_buffer.size());
  // The request's shape (what its canonical request is made of, but for the date and the payload
  // hash): the fields before the signature's own, which are added after them. The list has room
  // for those first, so the fields of the shape stay where they are while the others are added.
  const bool with_token = credentials.token && !credentials.token->empty();
  const std::size_t given = h.size();
  h.reserve(given + (with_token ? 3 : 2));
  const CanonicalTemplates::Shape shape{
      .method = request.method,
      .url = request.url,
      .fields = std::span<const std::pair<std::string, std::string>>(std::to_address(h.begin()), given),
      .token = with_token ? &*credentials.token : nullptr};
  // Added, not set: no field of these names is left to replace.
  h.add("X-Amz-Date", std::string(amz_date));
  h.add("X-Amz-Content-Sha256", std::string(payload_hash));
  if (with_token) h.add("X-Amz-Security-Token", credentials.token->get_secret_value());

  const std::string_view secret = credentials.secret_access_key.get_secret_value();
  SigningKeyCache* keys = memo ? &memo->keys : nullptr;
  // The field's value up to its signed names, with room for the usual names and the signature.
  std::string authorization;
  using namespace std::string_view_literals;
  authorization.reserve(128 + credentials.access_key_id.size() + region.size() + service.size() + 128 +
                        2 * sizeof(Digest));
  authorization.append("AWS4-HMAC-SHA256 Credential="sv);
  (authorization.append(credentials.access_key_id) += '/').append(amz_date.substr(0, 8));
  ((authorization += '/').append(region) += '/').append(service).append("/aws4_request, SignedHeaders="sv);
  Digest canonical_digest;
  // A request of a kept shape: its canonical request is the template's with this date and payload
  // hash, and its names the template's.
  if (!memo || !memo->canonical.digest(shape, amz_date, payload_hash, canonical_digest, authorization)) {
    // Each field's name in lower case, once: the signed names are chosen from them and the
    // canonical headers found by them.
    const LoweredNames lowered_names(h);
    const NameList& lowered = lowered_names.names;
    NameList names;
    names.reserve(lowered.size() + 1);
    names.push_back("host");
    for (const std::string_view n : lowered) {
      if (unsignable(n) || n == "host") continue;
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string canonical_request;
    CanonicalTemplates::Slots slots;
    const bool slotted = write_canonical_request(request.method, request.url, h, lowered, names, payload_hash,
                                                 canonical_request, memo ? &slots : nullptr);
    canonical_digest = public_sha256(canonical_request);
    const std::size_t names_at = authorization.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) authorization += ';';
      authorization.append(names[i]);
    }
    if (slotted) memo->canonical.keep(shape, canonical_request, slots, std::string_view(authorization).substr(names_at));
  }
  const Digest signature = signature_of(canonical_digest, secret, amz_date, region, service, keys, nullptr);
  authorization.append(", Signature="sv);
  append_hex(authorization, signature);
  h.add("Authorization", std::move(authorization));
}

}  // namespace zintra_clients::aws
