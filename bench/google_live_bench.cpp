// Gemini Live's message coding beside a raw baseline in the same run: one 100 ms audio input
// (3,200 PCM bytes: 16 kHz, 16-bit mono) encoded into its realtimeInput message, and one server
// message carrying audio of the same size decoded (JSON read, inline data turned into bytes). The
// baseline of each is base64 of the same bytes plus json_loads of the same message text; the goal
// is at most twice the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "zintra_clients/google/live.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"

namespace {

using zintra_core::Json;
namespace google = zintra_clients::google;
namespace text = zintra_core::text;

std::string pcm() {
  std::string bytes(3200, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37) & 0xff);
  return bytes;
}

std::string input_message() {
  return google::realtime_input_message({.audio = google::Blob{pcm(), "audio/pcm"}}).dump();
}

std::string server_message() {
  Json part = {{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", text::base64_encode(pcm())}}}};
  return Json{{"serverContent", {{"modelTurn", {{"role", "model"}, {"parts", Json::array({part})}}}}}}.dump();
}

void BM_EncodeAudioInput(benchmark::State& state) {
  const std::string bytes = pcm();
  for (auto _ : state) {
    google::RealtimeInput input{.audio = google::Blob{bytes, "audio/pcm"}};
    std::string message = google::realtime_input_text(input);
    benchmark::DoNotOptimize(message);
  }
}

void BM_EncodeAudioInput_Baseline(benchmark::State& state) {
  const std::string bytes = pcm();
  const std::string message = input_message();
  for (auto _ : state) {
    std::string encoded = text::base64_encode(bytes);
    Json parsed = text::json_loads(message);
    benchmark::DoNotOptimize(encoded);
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_DecodeServerAudio(benchmark::State& state) {
  const std::string frame = server_message();
  for (auto _ : state) {
    Json message = google::read_server_message(frame);
    benchmark::DoNotOptimize(message);
  }
}

void BM_DecodeServerAudio_Baseline(benchmark::State& state) {
  const std::string frame = server_message();
  const std::string encoded = text::base64_encode(pcm());
  for (auto _ : state) {
    Json parsed = text::json_loads(frame);
    std::string bytes = text::base64_decode(encoded);
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

BENCHMARK(BM_EncodeAudioInput);
BENCHMARK(BM_EncodeAudioInput_Baseline);
BENCHMARK(BM_DecodeServerAudio);
BENCHMARK(BM_DecodeServerAudio_Baseline);
BENCHMARK_MAIN();
