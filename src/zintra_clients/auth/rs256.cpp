// RSA keys and RS256 tokens over OpenSSL 3.
#include "zintra_clients/auth/rs256.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_clients::auth {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory_bio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// OpenSSL's passphrase callback: the given text, or a refusal when there is none (OpenSSL would
// otherwise prompt on the terminal).
int passphrase_callback(char* buffer, int size, int, void* user) {
  const auto* passphrase = static_cast<const std::optional<std::string_view>*>(user);
  if (!*passphrase || (*passphrase)->size() > static_cast<std::size_t>(size)) return -1;
  std::copy((*passphrase)->begin(), (*passphrase)->end(), buffer);
  return static_cast<int>((*passphrase)->size());
}

EVP_PKEY* read_key(std::string_view data, const std::optional<std::string_view>& passphrase) {
  void* user = const_cast<std::optional<std::string_view>*>(&passphrase);
  if (data.find("-----BEGIN") != std::string_view::npos) {
    Bio bio = memory_bio(data);
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, user) : nullptr;
  }
  // DER: an encrypted PKCS#8 structure first, then a plain key of any of OpenSSL's forms.
  if (Bio bio = memory_bio(data); bio)
    if (EVP_PKEY* key = d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, passphrase_callback, user)) return key;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  return d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(data.size()));
}

// Whether the key's parts agree with one another (n = p * q, d * e = 1 modulo lcm(p - 1, q - 1),
// and the CRT values): a damaged key parses, and would then sign tokens that no server accepts.
// The check costs no prime test.
bool consistent(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

}  // namespace

std::optional<RsaPrivateKey> RsaPrivateKey::load(std::string_view data, std::optional<std::string_view> passphrase) {
  EVP_PKEY* key = read_key(data, passphrase);
  // The readers tried and refused leave their errors on the thread's queue, where a later TLS
  // call on this thread would take them for its own.
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || !consistent(key)) {
    if (key) EVP_PKEY_free(key);
    ERR_clear_error();
    return std::nullopt;
  }
  RsaPrivateKey out;
  out.key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  return out;
}

std::string RsaPrivateKey::sign_sha256(std::string_view input) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes, input.size()) != 1)
    throw zintra_core::RuntimeError("Signing the token failed.");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, input.size()) != 1)
    throw zintra_core::RuntimeError("Signing the token failed.");
  signature.resize(length);
  return signature;
}

std::string RsaPrivateKey::public_key_der() const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) throw zintra_core::RuntimeError("Writing the public key failed.");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

namespace {

// Compact JSON; ValueError (never nlohmann's own exception) for text that is not UTF-8.
std::string compact_json(const zintra_core::Json& value, const char* refusal) {
  try {
    return value.dump();
  } catch (const zintra_core::Json::type_error&) {
    throw zintra_core::ValueError(refusal);
  }
}

}  // namespace

std::string sign_jwt_rs256(const RsaPrivateKey& key, const zintra_core::Json& header, const zintra_core::Json& payload) {
  using zintra_core::text::base64url_encode;
  std::string signing_input =
      base64url_encode(compact_json(header, "The token's header holds text that is not valid UTF-8.")) + "." +
      base64url_encode(compact_json(payload, "The token's claims hold text that is not valid UTF-8."));
  const std::string signature = key.sign_sha256(signing_input);
  return signing_input + "." + base64url_encode(signature);
}

std::string sha256_base64(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return zintra_core::text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace zintra_clients::auth
