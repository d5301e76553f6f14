// The LiveKit orchestrator's work on one agent audio frame (10 ms at 48 kHz, 480 samples) beside
// its raw baseline in the same run: a bare libsoxr one-shot conversion at high quality of the same
// frame, float32 in and out. Target: gate plus resampling ≤ 1.2x the bare call.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"

namespace {

using zintra_ridizirad::realtime_session::LiveKitRealtimeOrchestrator;
namespace lk = zintra_ridizirad::realtime_session::livekit;

constexpr int kRate = 48000;
constexpr int kSamples = 480;

// Two tones at speech level.
std::vector<int16_t> frame_samples() {
  std::vector<int16_t> out(kSamples);
  for (int i = 0; i < kSamples; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<int16_t>(
        std::lround(6000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * i / kRate) +
                    3000.0 * std::sin(2.0 * std::numbers::pi * 1330.0 * i / kRate)));
  return out;
}

void BM_GateAndResample(benchmark::State& state) {
  const auto samples = frame_samples();
  lk::AudioFrameEvent event;
  event.frame.data.assign(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  event.frame.sample_rate = kRate;
  event.frame.num_channels = 1;
  event.frame.samples_per_channel = kSamples;
  for (auto _ : state) {
    if (!LiveKitRealtimeOrchestrator::is_noise_audio(event))
      benchmark::DoNotOptimize(LiveKitRealtimeOrchestrator::resample_audio(event.frame.data, kRate, 24000));
    else
      state.SkipWithError("the frame was taken for noise");
  }
}

// The same frame, already float32, through soxr_oneshot at SOXR_HQ alone.
void BM_BareSoxrOneshotHQ(benchmark::State& state) {
  const auto samples = frame_samples();
  std::vector<float> in(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>(samples[i]) / 32768.0f;
  std::vector<float> out(kSamples / 2 + 1);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  for (auto _ : state) {
    std::size_t made = 0;
    benchmark::DoNotOptimize(soxr_oneshot(kRate, 24000, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                                          &made, &io, &quality, nullptr));
    benchmark::DoNotOptimize(made);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_GateAndResample);
BENCHMARK(BM_BareSoxrOneshotHQ);

}  // namespace

BENCHMARK_MAIN();
