// The Windows microphone and speaker streamers on Linux (under the platform override), each beside a
// raw baseline in the same run:
//
// - microphone: the PortAudio callback for a 100 ms block (1,600 float samples), conversion, event
//   and the post to the loop included, against the bare clip-and-convert of the same block.
//   Goal: at most 20 µs per block;
// - speaker: WindowsSpeakerOutputStreamer::handle of a 4,800-byte chunk minus its 10 ms pause,
//   over PortAudio and ALSA's file plugin on the null device, against a raw Pa_WriteStream of the
//   same samples on a stream opened the same way. Goal: median at most 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/alsa_files.hpp"
#include "support/fake_audio_backend.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/windows_mic_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"
#include "zintra_ridizirad/testing/audio_backend_override.hpp"
#include "zintra_ridizirad/testing/platform_override.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

#if ZINTRA_HAVE_PORTAUDIO
#include <portaudio.h>
#endif

namespace {

using zintra_core::Task;
namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1600;          // 100 ms at 16 kHz
constexpr std::size_t kSpeakerSamples = 2400;  // 4,800 bytes at 24 kHz
// With the 10 ms pause after each write, 200 writes make one run last at least about 2 seconds.
constexpr int kSpeakerWrites = 200;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Sorts its own copy, so the caller's times keep their order. An even count yields the upper of
// the two middle values: for 200 times, index 100, the 101st smallest. No times give 0.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Before the division the values span -1000 to 1000, so samples reach about ±1.11 and some need
// clipping: i = 0 gives -1.111, i = 54 gives 998 / 900 = 1.109.
std::vector<float> speech_like_block() {
  std::vector<float> block(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<float>((static_cast<int>(i * 37) % 2001) - 1000) / 900.0f;
  return block;
}

void BM_Mic_BareClipAndConvert(benchmark::State& state) {
  const auto block = speech_like_block();
  std::vector<char> out(kBlock * 2);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      float v = block[i] * 32767.0f;
      // The self-comparison fails for NaN, which becomes 0. The clamp has to precede the cast,
      // because converting an out-of-range float to int16 is undefined: -1.111 scales to about
      // -36,408 and is held at -32,767.
      v = v == v ? std::min(std::max(v, -32767.0f), 32767.0f) : 0.0f;
      // Passing through the unsigned type makes the shift give plain bytes, low byte first:
      // -32,767 is 0x8001, stored as 01 then 80.
      const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      out[2 * i] = static_cast<char>(s & 0xff);
      out[2 * i + 1] = static_cast<char>(s >> 8);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Mic_BareClipAndConvert)->Unit(benchmark::kMicrosecond);

// Makes the inherited callback public, so the benchmark can call it directly in place of
// PortAudio.
class BenchMic : public rs::WindowsMicInputStreamer {
 public:
  using rs::WindowsMicInputStreamer::audio_callback;
};

// The callback as PortAudio's thread calls it, with a loop on another thread taking the events.
void BM_Mic_Callback(benchmark::State& state) {
  zintra_ridizirad::utils::PlatformOverrideForTests platform("win32");
  auto backend = std::make_shared<zintra_test_support::FakeAudioBackend>();
  rs::audio::AudioBackendOverrideForTests device(backend);
  auto mic = std::make_shared<BenchMic>();
  std::promise<void> ready;
  std::atomic<bool> finish{false};
  // The thread uses this function's locals by reference, so it must be joined before they go out
  // of scope.
  std::thread loop([&] {
    zc::syncify([&]() -> Task<void> {
      auto queue = std::make_shared<rs::RealtimeEventQueue>();
      auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
      co_await std::move(init);
      zc::spawn(co_await boost::asio::this_coro::executor, mic->stream_input(), [](std::exception_ptr) {});
      while (backend->calls().size() < 2) co_await zc::sleep(0.001);
      // Releases the measuring thread once the backend has recorded two calls, so no block is
      // timed during setup.
      ready.set_value();
      while (!finish.load()) {
        // Empties the queue on every pass, so events from earlier blocks don't pile up while the
        // callback is being timed.
        while (queue->get_nowait()) {
        }
        co_await zc::sleep(0.001);
      }
      auto closing = mic->close();
      co_await std::move(closing);
    }());
  });
  ready.get_future().wait();
  const auto block = speech_like_block();
  for (auto _ : state) mic->audio_callback(block.data(), kBlock, 1);
  // Must come before the join: the loop thread polls this flag and closes the microphone after
  // seeing it, so joining first would wait forever.
  finish.store(true);
  loop.join();
}
BENCHMARK(BM_Mic_Callback)->Unit(benchmark::kMicrosecond);

#if ZINTRA_HAVE_PORTAUDIO

std::vector<std::int16_t> speaker_samples() {
  std::vector<std::int16_t> samples(kSpeakerSamples);
  // The ramp peaks at 2,399 * 11 = 26,389, which fits in int16 without wrapping.
  for (std::size_t i = 0; i < kSpeakerSamples; ++i) samples[i] = static_cast<std::int16_t>(i * 11);
  return samples;
}

void BM_Speaker_RawPaWriteStream(benchmark::State& state) {
  // Set up ahead of Pa_Initialize, which is when PortAudio looks for its devices.
  zintra_test_support::AlsaFiles alsa;
  const auto samples = speaker_samples();
  std::vector<double> times;
  for (auto _ : state) {
    if (Pa_Initialize() != paNoError) {
      state.SkipWithError("Pa_Initialize failed");
      break;
    }
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaStreamParameters parameters{device, 1, paInt16, Pa_GetDeviceInfo(device)->defaultHighOutputLatency, nullptr};
    PaStream* stream = nullptr;
    // The null callback selects PortAudio's blocking mode, which Pa_WriteStream needs. The stream
    // is started only if opening it succeeded.
    if (Pa_OpenStream(&stream, nullptr, &parameters, 24000, paFramesPerBufferUnspecified, paNoFlag, nullptr,
                      nullptr) != paNoError ||
        Pa_StartStream(stream) != paNoError) {
      state.SkipWithError("the output stream did not open");
      // Balances the successful Pa_Initialize, and also closes a stream that opened but did not
      // start.
      Pa_Terminate();
      break;
    }
    zc::syncify([&]() -> Task<void> {
      for (int i = 0; i < kSpeakerWrites; ++i) {
        const auto begin = Clock::now();
        Pa_WriteStream(stream, samples.data(), kSpeakerSamples);
        // Recorded before the pause, so the sleep is not part of the sample.
        times.push_back(seconds_since(begin));
        auto pause = zc::sleep(rs::OutputAudioConfig::DELAY);  // the streamer's rhythm
        co_await std::move(pause);
      }
    }());
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    Pa_Terminate();
    // Reports the median of single writes as the iteration's time, in seconds, instead of the
    // length of the whole run with its pauses.
    state.SetIterationTime(median_of(times));
  }
  state.counters["median_ms"] = median_of(times) * 1e3;
}
// One iteration already gives 200 samples; the fixed count stops the library from repeating the
// run to fill its minimum time.
BENCHMARK(BM_Speaker_RawPaWriteStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_Speaker_HandleMinusPause(benchmark::State& state) {
  zintra_test_support::AlsaFiles alsa;
  zintra_ridizirad::utils::PlatformOverrideForTests platform("win32");
  const auto samples = speaker_samples();
  const auto event = rs::RealtimeEvent::output_audio(
      rs::Bytes{std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t))});
  std::vector<double> times;
  for (auto _ : state) {
    zc::syncify([&]() -> Task<void> {
      auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
      auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
      co_await std::move(init);
      for (int i = 0; i < kSpeakerWrites; ++i) {
        const auto begin = Clock::now();
        auto handling = speaker->handle(event);
        co_await std::move(handling);
        // The nominal pause is subtracted, so a sleep that overruns counts against the streamer:
        // 10.4 ms measured gives 0.4 ms. The floor at 0 keeps a slightly short pause from giving a
        // negative time.
        times.push_back(std::max(0.0, seconds_since(begin) - rs::OutputAudioConfig::DELAY));
      }
      auto closing = speaker->close();
      co_await std::move(closing);
    }());
    state.SetIterationTime(median_of(times));
  }
  state.counters["median_ms"] = median_of(times) * 1e3;
}
BENCHMARK(BM_Speaker_HandleMinusPause)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace

BENCHMARK_MAIN();
