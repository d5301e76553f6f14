#pragma once
// RSA private keys and RS256-signed JSON Web Tokens (RFC 7515/7519), for the credentials that sign
// their own tokens: Google's service-account assertions and Snowflake's key-pair tokens. OpenSSL
// stays in the one unit behind this header.
//
//   auto key = auth::RsaPrivateKey::load(pem_text);        // nullopt: not an RSA private key
//   std::string jwt = auth::sign_jwt_rs256(*key, {{"alg", "RS256"}, {"typ", "JWT"}}, claims);
//
// Key material never appears in any text this header's functions produce; a failure to load
// says only that the data is not a key the reader understood.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_clients::auth {

class RsaPrivateKey {
 public:
  // An RSA private key from PEM ("PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY") or DER
  // (PKCS#8, plain or encrypted). `passphrase` decrypts an encrypted key and is ignored by a plain
  // one. nullopt for anything else: other data, another key type, a wrong or missing passphrase,
  // or a damaged key whose parts do not agree (n = p * q, d * e, the CRT values).
  static std::optional<RsaPrivateKey> load(std::string_view data, std::optional<std::string_view> passphrase = std::nullopt);

  // The RSASSA-PKCS1-v1_5 SHA-256 signature of `input`, as raw bytes. RuntimeError when OpenSSL
  // fails (it does not for a key that loaded).
  std::string sign_sha256(std::string_view input) const;
  // The public half as DER SubjectPublicKeyInfo, the bytes a public-key fingerprint is taken of.
  std::string public_key_der() const;

 private:
  RsaPrivateKey() = default;
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// base64url(header) "." base64url(payload) "." base64url(signature), the JSON written compactly in
// the members' order. ValueError when a text in either is not valid UTF-8.
std::string sign_jwt_rs256(const RsaPrivateKey& key, const zintra_core::Json& header, const zintra_core::Json& payload);

// The standard base64 of the SHA-256 digest of `bytes` (a public key's fingerprint).
std::string sha256_base64(std::string_view bytes);

}  // namespace zintra_clients::auth
