#pragma once
// Defines the schemas for the DatasaurLMInvoker: the JWE token settings (DatasaurJWEConfig) with
// the key-size tables they derive their key length from, and the wire vocabulary (Key, InputType).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::lm_invoker::datasaur {

struct JweKeySize {
  std::string_view name;
  int bytes;
};

// Content-encryption key bytes per "enc", used when "alg" is "dir" (the shared key is the content
// key, RFC 7518).
inline constexpr std::array<JweKeySize, 6> JWE_ENCRYPTION_KEY_SIZES{{
    {"A128GCM", 16},
    {"A192GCM", 24},
    {"A256GCM", 32},
    {"A128CBC-HS256", 32},
    {"A192CBC-HS384", 48},
    {"A256CBC-HS512", 64},
}};

// Key-encryption key bytes per "alg", used for every other "alg" (AES key wrap and AES-GCM key
// wrap, RFC 7518).
inline constexpr std::array<JweKeySize, 6> JWE_KEY_WRAP_KEY_SIZES{{
    {"A128KW", 16},
    {"A192KW", 24},
    {"A256KW", 32},
    {"A128GCMKW", 16},
    {"A192GCMKW", 24},
    {"A256GCMKW", 32},
}};

// The entry for `name` (exact, case-sensitive), nullopt when the table has none.
std::optional<int> jwe_key_size(const std::array<JweKeySize, 6>& table, std::string_view name);

// The settings of the per-request JWE tokens with which the Datasaur invoker authenticates. The
// record is immutable: `key_len` is derived from `alg` and `enc` when it is built, and no field
// can change afterwards, so the key length always suits the token header.
class DatasaurJWEConfig {
 public:
  struct Fields {
    // The shared secret for JWE token generation.
    zintra_core::SecretStr secret;
    // Additional claims placed in the token payload.
    zintra_core::Json claims = zintra_core::json_object();
    std::string issuer = "vudureve";
    std::int64_t expires_in_seconds = 3600;
    std::string alg = "dir";
    std::string enc = "A256GCM";
  };

  // Validates the fields. zintra_core::ValidationError "DatasaurJWEConfig" with "greater_than"
  // "Input should be greater than 0" for `expires_in_seconds` of 0 or less, "dict_type" for
  // `claims` that are no object, or, once the fields are valid, one "value_error" entry "Value
  // error, Unsupported JWE configuration: alg='X', enc='Y'. Use a supported JWE algorithm and
  // encryption and retry." whose cause is the RidiziradValueError of that message. No error text
  // shows the secret.
  explicit DatasaurJWEConfig(Fields fields);
  // Just the secret, every other field at its default.
  explicit DatasaurJWEConfig(zintra_core::SecretStr secret);
  // From a mapping of field names (pydantic's texts: "missing" "Field required" for a mapping
  // without "secret", the converters' type errors, then the checks above). A key that names no
  // field is ignored.
  static DatasaurJWEConfig from_json(const zintra_core::Json& data);

  const zintra_core::SecretStr& secret() const noexcept { return secret_; }
  const zintra_core::Json& claims() const noexcept { return claims_; }
  const std::string& issuer() const noexcept { return issuer_; }
  std::int64_t expires_in_seconds() const noexcept { return expires_in_seconds_; }
  const std::string& alg() const noexcept { return alg_; }
  const std::string& enc() const noexcept { return enc_; }
  // The byte length of the symmetric key for the configured algorithms.
  int key_len() const noexcept { return key_len_; }

  // The fields in order, the secret masked.
  zintra_core::Json to_json() const;
  // "DatasaurJWEConfig(secret=SecretStr('**********'), claims={}, issuer='vudureve',
  // expires_in_seconds=3600, alg='dir', enc='A256GCM')"
  std::string repr() const;

 private:
  DatasaurJWEConfig(Fields fields, const zintra_core::Json& input);

  zintra_core::SecretStr secret_;
  zintra_core::Json claims_;
  std::string issuer_;
  std::int64_t expires_in_seconds_;
  std::string alg_;
  std::string enc_;
  int key_len_ = 0;
};

// Defines valid keys in Datasaur.
struct Key {
  static constexpr const char* ALG = "alg";
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* CONTEXTS = "contexts";
  static constexpr const char* ENC = "enc";
  static constexpr const char* EXP = "exp";
  static constexpr const char* IAT = "iat";
  static constexpr const char* ISS = "iss";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* NAME = "name";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* USAGE = "usage";
};

// Defines valid input types in Datasaur.
struct InputType {
  static constexpr const char* URL = "url";
};

}  // namespace zintra_ridizirad::lm_invoker::datasaur
