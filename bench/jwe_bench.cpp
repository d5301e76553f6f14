// Datasaur's per-request JWE token beside its raw baseline in the same run: OpenSSL's EVP
// AES-256-GCM over the same ~120 bytes of claims (one context, as a bare loop would do it).
// Targets: dir + A256GCM ≤ 20 µs and ≤ 10× the baseline; A256KW and A256GCMKW ≤ 40 µs each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/utils/jwe.hpp"

namespace {

// About the size of a Datasaur payload: caller claims, then iat, iss and exp.
const std::string kClaims =
    R"({"user": "ana@example.com", "team": "analytics-7", "iat": 1767225600, "iss": "vudureve", "exp": 1767229200})";

void token(benchmark::State& state, const char* header) {
  const zintra_core::SecretStr key(std::string(32, 'k'));
  for (auto _ : state) benchmark::DoNotOptimize(zintra_ridizirad::utils::jwe_encrypt_compact(header, kClaims, key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClaims.size()));
}

void BM_Token_DirA256GCM(benchmark::State& s) { token(s, R"({"alg": "dir", "enc": "A256GCM"})"); }
void BM_Token_A256KW(benchmark::State& s) { token(s, R"({"alg": "A256KW", "enc": "A256GCM"})"); }
void BM_Token_A256GCMKW(benchmark::State& s) { token(s, R"({"alg": "A256GCMKW", "enc": "A256GCM"})"); }

// The raw baseline: one AES-256-GCM seal of the claims with a 96-bit IV and a 128-bit tag, through
// EVP_aes_256_gcm() (OpenSSL 3 looks the cipher up again at each initialisation) or, the stricter
// baseline, through a cipher fetched once, as jwe.cpp does.
void raw_seal(benchmark::State& state, const EVP_CIPHER* cipher) {
  const std::array<unsigned char, 32> key{};
  const std::array<unsigned char, 12> iv{};
  std::string out(kClaims.size(), '\0');
  std::array<unsigned char, 16> tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(kClaims.data()), static_cast<int>(kClaims.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClaims.size()));
}

void BM_Raw_EvpAes256Gcm(benchmark::State& s) { raw_seal(s, EVP_aes_256_gcm()); }
void BM_Raw_EvpAes256Gcm_Fetched(benchmark::State& s) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  raw_seal(s, cipher);
  EVP_CIPHER_free(cipher);
}

}  // namespace

BENCHMARK(BM_Raw_EvpAes256Gcm);
BENCHMARK(BM_Raw_EvpAes256Gcm_Fetched);
BENCHMARK(BM_Token_DirA256GCM);
BENCHMARK(BM_Token_A256KW);
BENCHMARK(BM_Token_A256GCMKW);
BENCHMARK_MAIN();
