// The Linux microphone and speaker streamers over the real arecord/aplay (ALSA's file plugin on
// the null device, so no sound card and no pacing), each beside a raw baseline in the same run:
//
// - microphone: events per second through LinuxMicInputStreamer (read, termination check, event,
//   queue put, consumer get) for 32 MB of recorder output, against `arecord > /dev/null` for the
//   same number of bytes, counted in 3,200-byte chunks. Goal: at least half the raw rate and at
//   least 10,000 events/s;
// - speaker: LinuxSpeakerOutputStreamer::handle of a 4,800-byte chunk minus its 10 ms pause,
//   against a raw write of the same chunk into an aplay pipe. Goal: median at most 0.5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/alsa_files.hpp"
#include "zintra_core/concurrency/process.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/linux_mic_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

namespace {

using zintra_core::Task;
namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMicBytes = 32'000'000;  // 10,000 chunks of 100 ms
constexpr std::size_t kChunk = 3200;
constexpr std::size_t kSpeakerChunk = 4800;
constexpr int kSpeakerWrites = 400;

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The capture plugin needs its infile; after it, arecord records unpaced filler.
void fill_infile(const zintra_test_support::AlsaFiles& alsa) { alsa.write_in(std::string(64000, '\x11')); }

void BM_Mic_RawArecordToDevNull(benchmark::State& state) {
  zintra_test_support::AlsaFiles alsa;
  fill_infile(alsa);
  const std::string command = "arecord -q -f S16_LE -c 1 -r 16000 -t raw -s " + std::to_string(kMicBytes / 2) +
                              " - > /dev/null";
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("arecord failed");
    state.SetIterationTime(seconds_since(begin));
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(kMicBytes / kChunk) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mic_RawArecordToDevNull)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Mic_LinuxMicInputStreamer(benchmark::State& state) {
  zintra_test_support::AlsaFiles alsa;
  fill_infile(alsa);
  std::size_t events = 0;
  for (auto _ : state) {
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
      auto queue = std::make_shared<rs::RealtimeEventQueue>();
      auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
      co_await std::move(init);
      auto ex = co_await boost::asio::this_coro::executor;
      const auto begin = Clock::now();
      bool failed = false;
      zc::spawn(ex, mic->stream_input(), [&failed, queue](std::exception_ptr e) {
        if (e && !zintra_core::exceptions::is_cancellation(e)) {
          failed = true;
          queue->put_nowait(rs::RealtimeEvent::input_text("stop"));
        }
      });
      std::size_t bytes = 0;
      while (bytes < kMicBytes && !failed) {
        auto getting = queue->get();
        auto event = co_await std::move(getting);
        bytes += event.payload().size();
        ++events;
      }
      seconds = seconds_since(begin);
      if (failed) state.SkipWithError("the recorder failed");
      auto closing = mic->close();
      co_await std::move(closing);
    }());
    state.SetIterationTime(seconds);
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mic_LinuxMicInputStreamer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Speaker_RawWriteIntoAplay(benchmark::State& state) {
  zintra_test_support::AlsaFiles alsa;
  const std::string chunk(kSpeakerChunk, '\x01');
  std::vector<double> times;
  for (auto _ : state) {
    zc::syncify([&]() -> Task<void> {
      zintra_core::AsyncProcess::Options options;
      options.argv = {"aplay", "-q", "-f", "S16_LE", "-c", "1", "-r", "24000", "-t", "raw", "-"};
      options.in = zintra_core::AsyncProcess::Stdio::pipe;
      options.err = zintra_core::AsyncProcess::Stdio::null;
      auto spawning = zintra_core::AsyncProcess::spawn(std::move(options));
      auto player = co_await std::move(spawning);
      for (int i = 0; i < kSpeakerWrites; ++i) {
        const auto begin = Clock::now();
        auto writing = player->write(chunk);
        co_await std::move(writing);
        times.push_back(seconds_since(begin));
        auto pause = zc::sleep(0.01);  // the same rhythm as the streamer
        co_await std::move(pause);
      }
      player->close_stdin();
      auto waiting = player->wait();
      co_await std::move(waiting);
    }());
    state.SetIterationTime(median_of(times));
  }
  state.counters["median_ms"] = median_of(times) * 1e3;
}
BENCHMARK(BM_Speaker_RawWriteIntoAplay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_Speaker_HandleMinusPause(benchmark::State& state) {
  zintra_test_support::AlsaFiles alsa;
  const auto event = rs::RealtimeEvent::output_audio(rs::Bytes{std::string(kSpeakerChunk, '\x01')});
  std::vector<double> times;
  for (auto _ : state) {
    zc::syncify([&]() -> Task<void> {
      auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
      auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
      co_await std::move(init);
      for (int i = 0; i < kSpeakerWrites; ++i) {
        const auto begin = Clock::now();
        auto handling = speaker->handle(event);
        co_await std::move(handling);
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

}  // namespace

BENCHMARK_MAIN();
