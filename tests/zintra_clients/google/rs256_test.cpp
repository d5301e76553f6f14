// RSA private keys: a key whose parts do not agree is refused when it loads, and token JSON that
// is not UTF-8 is the library's ValueError.
#include "zintra_clients/auth/rs256.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::auth {
namespace {

using zintra_core::Json;

// The parts of an RSA private key, in the order OpenSSL names them.
const std::vector<const char*> kParts = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// Small, so that it is made quickly; as good as any size for these checks.
EVP_PKEY* generated_key() {
  // The key is generated on the first call and shared by every later one, so the cases start from
  // the same numbers and differ only in the damaged part. It is kept for the life of the process
  // and never freed.
  static EVP_PKEY* const key = EVP_RSA_gen(1024);
  return key;
}

// The generated key as PKCS#8 PEM, with `damaged` (one of kParts, or nullptr) increased by 2.
std::string pem_with(const char* damaged) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::vector<std::unique_ptr<BIGNUM, decltype(&BN_free)>> numbers;
  for (const char* part : kParts) {
    // Starting from null makes OpenSSL allocate a new BIGNUM for the part, which the entry added
    // to `numbers` then owns.
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(generated_key(), part, &number), 1) << part;
    // Adding 2 keeps an odd number odd, so a damaged modulus or prime is not given away by being
    // even. A public exponent of 65537, for instance, becomes 65539 and no longer matches the
    // private one.
    if (damaged != nullptr && std::string(part) == damaged) BN_add_word(number, 2);
    // The builder keeps a pointer to the number and not a copy, so it has to stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    numbers.emplace_back(number, BN_free);
    OSSL_PARAM_BLD_push_BN(build.get(), part, number);
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // The import is expected to succeed for a damaged key as well, so that the mismatch is carried
  // into the PEM text and the refusal comes from load().
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()), 1);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  char* data = nullptr;
  // The memory BIO lends its buffer without a closing NUL, so the string is copied by length,
  // before the BIO is freed on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(RsaPrivateKey, DamagedKeysAreRefusedTable) {
  struct Case {
    const char* name;
    const char* damaged;
  };
  const std::vector<Case> cases = {
      {"the modulus", OSSL_PKEY_PARAM_RSA_N},
      {"the public exponent", OSSL_PKEY_PARAM_RSA_E},
      {"the private exponent", OSSL_PKEY_PARAM_RSA_D},
      {"the first prime", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"the second prime", OSSL_PKEY_PARAM_RSA_FACTOR2},
      {"the first CRT exponent", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"the second CRT exponent", OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {"the CRT coefficient", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  };
  // The undamaged key takes the same route through pem_with(), which shows that the refusals below
  // come from the changed number and not from how the PEM is built.
  ASSERT_TRUE(RsaPrivateKey::load(pem_with(nullptr)).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RsaPrivateKey::load(pem_with(c.damaged)).has_value());
  }
}

TEST(RsaPrivateKey, TokenTextThatIsNotUtf8IsAValueErrorTable) {
  const auto key = RsaPrivateKey::load(pem_with(nullptr));
  ASSERT_TRUE(key.has_value());
  // The byte 0xFF occurs nowhere in valid UTF-8. Each case puts it in either the claims or the
  // header, so the message has to name the right half.
  const std::string not_utf8 = "\xFF";
  struct Case {
    const char* name;
    Json header;
    Json payload;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a claim", Json{{"alg", "RS256"}}, Json{{"sub", not_utf8}},
       "The token's claims hold text that is not valid UTF-8."},
      {"a header member", Json{{"kid", not_utf8}}, Json{{"sub", "a"}},
       "The token's header holds text that is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      sign_jwt_rs256(*key, c.header, c.payload);
      // Reached only when signing returns normally. An exception of another type passes the catch
      // below and fails the test as well.
      ADD_FAILURE() << "not refused";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zintra_clients::auth
