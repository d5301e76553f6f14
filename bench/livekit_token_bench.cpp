// The LiveKit session's access token beside its raw baseline in the same run: a bare OpenSSL
// HMAC-SHA256 (the one-shot HMAC()) of the same signing input, the token's first two parts.
// Target: a token ≤ 20 µs (claims built, JSON written, base64url twice, HMAC).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>
#include <string>

#include "support/fake_rtc_backend.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"
#include "zintra_ridizirad/utils/jwt.hpp"

namespace {

const std::string kSecret = "secret-of-the-livekit-server-0123456789";

zintra_ridizirad::realtime_session::LiveKitRealtimeSession& session() {
  static zintra_test_support::RtcBackendForTests registered(std::make_shared<zintra_test_support::FakeRtcBackend>());
  static zintra_ridizirad::realtime_session::LiveKitRealtimeSession instance([] {
    zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning);
    zintra_ridizirad::realtime_session::LiveKitRealtimeSession::Options options;
    options.url = "ws://127.0.0.1:7880";
    options.api_key = "APIkey123";
    options.api_secret = kSecret;
    return options;
  }());  // a UUID room and identity, as most sessions have
  return instance;
}

void BM_GenerateToken(benchmark::State& state) {
  auto& s = session();
  for (auto _ : state) benchmark::DoNotOptimize(s.generate_token());
}

// The same signing input our token has, signed by HMAC() alone.
void BM_BareHmacSha256(benchmark::State& state) {
  const std::string token = session().generate_token();
  const std::string input = token.substr(0, token.rfind('.'));
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
                                  reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_GenerateToken);
BENCHMARK(BM_BareHmacSha256);

}  // namespace

BENCHMARK_MAIN();
