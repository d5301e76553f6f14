// HS256 tokens over OpenSSL 3's MAC interface.
#include "zintra_ridizirad/utils/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_ridizirad::utils {

namespace {

// The header's base64url text, the same for every token.
constexpr std::string_view HEADER_B64 = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";  // {"alg":"HS256","typ":"JWT"}

// HMAC fetched once: fetching the implementation from the provider costs more than the MAC of a
// token's few hundred bytes.
EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::string hmac_sha256(std::string_view key, std::string_view input) {
  EVP_MAC* mac = hmac();
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr,
                                                                 EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  const std::array<OSSL_PARAM, 2> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_construct_end()};
  std::array<unsigned char, 32> out{};
  std::size_t length = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params.data()) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
    throw zintra_core::RuntimeError("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

}  // namespace

std::string make_jwt_hs256(const zintra_core::Json& claims, std::string_view secret) {
  // An empty key signs tokens anyone can forge.
  if (secret.empty()) throw zintra_core::ValueError("The HS256 secret is empty. Provide the API secret and retry.");
  std::string payload;
  try {
    payload = claims.dump();
  } catch (const zintra_core::Json::type_error&) {
    throw zintra_core::ValueError("The token's claims hold text that is not valid UTF-8.");
  }
  std::string token(HEADER_B64);
  token += '.';
  token += zintra_core::text::base64url_encode(payload);
  const std::string signature = hmac_sha256(secret, token);
  token += '.';
  token += zintra_core::text::base64url_encode(signature);
  return token;
}

}  // namespace zintra_ridizirad::utils
