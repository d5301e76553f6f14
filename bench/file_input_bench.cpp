// The file input streamer's audio path, with the pacing wait off, each figure beside its
// baseline measured in the same run:
//
// - decode CPU: the streamer's producer (demux, decode, resample to 16 kHz mono s16, one event
//   per frame) over a 60 s, 44.1 kHz stereo MP3, against the CPU time of
//   `ffmpeg -i f -ac 1 -ar 16000 -f s16le -` on the same file. Goal: at most 1.2x;
// - memory: the peak resident size added by a 10-minute file beyond a 1-minute one (the audio is
//   never held whole). Goal: under 1 MB.
//
// The MP3 files are made at start with the ffmpeg program (a sine, so they are small to make).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/file_input_streamer.hpp"

namespace {

using zintra_core::Task;
namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
namespace fs = std::filesystem;

struct Producer : rs::FileInputStreamer {
  using rs::FileInputStreamer::FileInputStreamer;
  using rs::FileInputStreamer::stream_audio_events;
};

std::string make_mp3(int seconds) {
  const auto path = fs::temp_directory_path() / ("zintra-bench-sine-" + std::to_string(seconds) + ".mp3");
  if (!fs::exists(path)) {
    const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                                std::to_string(seconds) + " -ac 2 -c:a libmp3lame -b:a 128k " + path.string();
    if (std::system(command.c_str()) != 0) return {};
  }
  return path.string();
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs the producer to its end; the events are dropped as they come.
std::size_t drain(const std::string& path) {
  std::size_t bytes = 0;
  zc::syncify([&]() -> Task<void> {
    auto streamer = std::make_shared<Producer>(path, 0.0);
    streamer->set_sleeper([](double) -> Task<void> { co_return; });
    auto producer = streamer->stream_audio_events();
    for (;;) {
      auto next = producer->next();
      auto event = co_await std::move(next);
      if (!event) break;
      bytes += event->payload().size();
    }
  }());
  return bytes;
}

void BM_Decode_FfmpegProgram(benchmark::State& state) {
  const auto path = make_mp3(60);
  const std::string command = "ffmpeg -v error -i " + path + " -ac 1 -ar 16000 -f s16le - > /dev/null";
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(cpu_seconds(RUSAGE_CHILDREN) - before);
  }
}
BENCHMARK(BM_Decode_FfmpegProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Decode_FileInputStreamer(benchmark::State& state) {
  const auto path = make_mp3(60);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    bytes = drain(path);
    state.SetIterationTime(cpu_seconds(RUSAGE_SELF) - before);
  }
  state.counters["pcm_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Decode_FileInputStreamer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Memory_TenMinutesBeyondOne(benchmark::State& state) {
  const auto one = make_mp3(60);
  const auto ten = make_mp3(600);
  for (auto _ : state) {
    drain(one);
    const long after_one = max_rss_kb();
    drain(ten);
    const long after_ten = max_rss_kb();
    state.counters["peak_added_kb"] = static_cast<double>(after_ten - after_one);
  }
}
BENCHMARK(BM_Memory_TenMinutesBeyondOne)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
