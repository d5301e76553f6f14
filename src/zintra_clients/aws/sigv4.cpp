// Signature Version 4 (AWS4-HMAC-SHA256), from AWS's public description of the algorithm: the
// canonical request, the string to sign and the derived signing key, by OpenSSL's SHA-256 and HMAC.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_clients::aws {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &size);
  return out;
}

std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// AWS's URI encoding: every byte but A-Z a-z 0-9 "-._~" as %XX (upper case).
std::string uri_encode(std::string_view text) { return transport::quote(text, ""); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A header value as it is signed: trimmed, inner runs of spaces made one.
std::string trimmed(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The canonical URI, as botocore and the AWS JavaScript signer make it for every service but S3:
// the path as sent (already percent-encoded) with "." and empty segments dropped and each ".."
// taking the segment before it (the service checks the signature of the path so normalised),
// then each segment encoded once more.
std::string canonical_uri(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += uri_encode(segments[i]);
  }
  if (!segments.empty() && path.ends_with('/')) out += '/';
  return out.empty() ? "/" : out;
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
bool unsignable(const std::string& name) {
  static const char* const kNames[] = {"authorization", "cache-control", "connection", "expect", "from",
                                       "keep-alive", "max-forwards", "pragma", "referer", "te", "trailer",
                                       "transfer-encoding", "upgrade", "user-agent", "x-amzn-trace-id",
                                       "content-length", "accept-encoding"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.starts_with("proxy-") || name.starts_with("sec-");
}

std::string host_of(const transport::SplitResult& url) {
  std::string host = lower(url.netloc);
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if ((url.scheme == "https" && host.ends_with(":443")) || (url.scheme == "http" && host.ends_with(":80")))
    host = host.substr(0, host.rfind(':'));
  return host;
}

std::string amz_date_of(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[17];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

SigningParts sigv4_parts(std::string_view method, std::string_view url, const transport::Headers& headers,
                         const std::vector<std::string>& signed_headers, std::string_view payload_hash,
                         std::string_view secret, std::string_view amz_date, std::string_view region,
                         std::string_view service) {
  transport::SplitResult parts = transport::urlsplit(url);
  std::string canonical_headers;
  std::string names;
  for (const std::string& name : signed_headers) {
    std::string value;
    if (name == "host") {
      value = headers.get("host").value_or(host_of(parts));
    } else {
      // Several fields of one name are signed as one, their values joined with ",".
      bool first = true;
      for (const auto& [n, v] : headers) {
        if (lower(n) != name) continue;
        if (!first) value += ',';
        value += trimmed(v);
        first = false;
      }
    }
    canonical_headers += name + ":" + trimmed(value) + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  SigningParts out;
  out.canonical_request = std::string(method) + "\n" + canonical_uri(parts.path) + "\n" + canonical_query(parts.query) +
                          "\n" + canonical_headers + "\n" + names + "\n" + std::string(payload_hash);
  std::string date(amz_date.substr(0, 8));
  std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(out.canonical_request);
  Digest key = hmac("AWS4" + std::string(secret), date);
  key = hmac(view(key), region);
  key = hmac(view(key), service);
  key = hmac(view(key), "aws4_request");
  Digest signature = hmac(view(key), out.string_to_sign);
  out.signature = hex(signature.data(), signature.size());
  return out;
}

void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now) {
  transport::Headers& h = request.headers;
  // A request signed before (a retried attempt) is signed anew.
  for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Content-Sha256", "X-Amz-Security-Token"}) h.remove(name);
  const std::string amz_date = amz_date_of(now);
  const std::string payload_hash = sha256_hex(request.body);
  h.set("X-Amz-Date", amz_date);
  h.set("X-Amz-Content-Sha256", payload_hash);
  if (credentials.token && !credentials.token->empty())
    h.set("X-Amz-Security-Token", credentials.token->get_secret_value());

  std::vector<std::string> names{"host"};
  for (const auto& [name, value] : h) {
    std::string n = lower(name);
    if (unsignable(n) || n == "host") continue;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  SigningParts parts = sigv4_parts(request.method, request.url, h, names, payload_hash,
                                   credentials.secret_access_key.get_secret_value(), amz_date, region, service);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ";") + n;
  h.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + amz_date.substr(0, 8) + "/" +
                             std::string(region) + "/" + std::string(service) + "/aws4_request, SignedHeaders=" + joined +
                             ", Signature=" + parts.signature);
}

}  // namespace zintra_clients::aws
