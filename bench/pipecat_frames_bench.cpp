// A Pipecat audio frame of 3,200 PCM bytes (0.1 s of 16 kHz mono input) encoded and decoded,
// beside the raw baseline in the same run: a 3,200-byte memcpy into a buffer of its own.
// Targets: encode and decode each ≤ 1 µs and ≤ 10× the memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "zintra_ridizirad/realtime_session/pipecat_frames.hpp"

namespace {

const std::string kPcm = [] {
  std::string pcm(3200, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
  return pcm;
}();

void BM_Raw_Memcpy3200(benchmark::State& state) {
  std::string out(kPcm.size(), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(kPcm.data());
    std::memcpy(out.data(), kPcm.data(), kPcm.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPcm.size()));
}

void BM_EncodeAudioFrame3200(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zintra_ridizirad::realtime_session::encode_audio_frame(kPcm, 16000, 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPcm.size()));
}

void BM_DecodeAudioFrame3200(benchmark::State& state) {
  const std::string frame = zintra_ridizirad::realtime_session::encode_audio_frame(kPcm, 16000, 1);
  for (auto _ : state) benchmark::DoNotOptimize(zintra_ridizirad::realtime_session::decode_frame(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPcm.size()));
}

}  // namespace

BENCHMARK(BM_Raw_Memcpy3200);
BENCHMARK(BM_EncodeAudioFrame3200);
BENCHMARK(BM_DecodeAudioFrame3200);
BENCHMARK_MAIN();
