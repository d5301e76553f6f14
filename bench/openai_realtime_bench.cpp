// The OpenAI realtime session's two hot paths beside their raw baselines, measured in the same run.
//
// Receiving: 10,000 "response.output_audio.delta" messages of 4,800 PCM bytes (100 ms at 24 kHz)
// sent by the loopback fake over ws://, read by the orchestrator's receive loop (JSON, strict
// base64, an output event each) and handed by its output loop to a no-op output streamer, against
// a bare `WebSocket::next()` plus base64-decode loop over the same messages. Goal: at most 2x the
// bare loop.
//
// Resampling: one 100 ms chunk of 16 kHz speech to 24 kHz through the connection's streaming
// `PcmResampler`, against `soxr_oneshot` at HQ on the same chunk (a new filter per call, the way
// to convert chunks without a stream's state). Goal: at most 60 us a chunk, and no slower than the
// one-shot call.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_clients/openai/realtime.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/openai_realtime_session.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::WebSocketStep;
using namespace zintra_ridizirad::realtime_session;
namespace zc = zintra_core::concurrency;
namespace openai = zintra_clients::openai;

constexpr std::size_t kMessages = 10'000;
constexpr std::size_t kPcmBytes = 4'800;

std::string pcm_chunk(std::size_t bytes, int rate, double frequency) {
  std::vector<float> samples(bytes / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  return audio::float_to_pcm16_clipped(samples);
}

// A server that sends the deltas as soon as the handshake is done, then closes normally.
std::unique_ptr<FakeServer> delta_server() {
  const std::string delta = zintra_core::text::base64_encode(pcm_chunk(kPcmBytes, 24000, 440));
  Json message = Json::object();
  message["type"] = "response.output_audio.delta";
  message["event_id"] = "event_1";
  message["response_id"] = "resp_1";
  message["item_id"] = "item_1";
  message["output_index"] = 0;
  message["content_index"] = 0;
  message["delta"] = delta;
  const std::string text = message.dump();
  std::vector<WebSocketStep> script;
  script.reserve(kMessages + 1);
  for (std::size_t i = 0; i < kMessages; ++i) script.push_back(WebSocketStep::text(text));
  script.push_back(WebSocketStep::close(1000));
  auto server = std::make_unique<FakeServer>();
  std::vector<Reply> replies;
  for (int i = 0; i < 64; ++i) replies.push_back(Reply::websocket(script));
  server->on("GET", "/v1/realtime", std::move(replies));
  return server;
}

class NoopOutputStreamer : public BaseOutputStreamer {
 public:
  std::size_t handled = 0;
  std::size_t bytes = 0;
  std::shared_ptr<zc::AsyncEvent> all_handled = std::make_shared<zc::AsyncEvent>();
  Task<void> handle(RealtimeEvent event) override {
    bytes += event.payload().size();
    if (++handled == kMessages) all_handled->set();
    co_return;
  }
};

void BM_ReceiveAudioDeltasToAnOutputStreamer(benchmark::State& state) {
  auto server = delta_server();
  for (auto _ : state) {
    auto output = std::make_shared<NoopOutputStreamer>();
    OutputStreamers outputs{output};
    InputStreamers inputs;
    auto rt_state = std::make_shared<RealtimeState>();
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      openai::AsyncOpenAI client({.api_key = zintra_core::SecretStr("sk-bench"), .base_url = server->url("/v1")});
      auto connecting = client.realtime().connect("gpt-realtime");
      auto connection = co_await std::move(connecting);
      const auto begin = std::chrono::steady_clock::now();
      std::optional<OpenAIRealtimeOrchestrator> orchestrator;
      auto ex = co_await boost::asio::this_coro::executor;
      auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
        orchestrator.emplace(*connection, group, std::make_shared<RealtimeEventQueue>(),
                             std::make_shared<RealtimeEventQueue>(), inputs, outputs, rt_state,
                             zintra_core::LoggerManager().get_logger("bench"));
        auto initializing = output->initialize(rt_state);
        co_await std::move(initializing);
        group.create_task(orchestrator->receive_model_output());
        auto loop = group.create_task(orchestrator->stream_output());
        auto waiting = output->all_handled->wait();
        co_await std::move(waiting);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        loop.cancel();
      });
      co_await std::move(running);
      auto closing = connection->close();
      co_await std::move(closing);
    }());
    state.SetIterationTime(seconds);
    if (output->bytes != kMessages * kPcmBytes) state.SkipWithError("audio lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_ReceiveAudioDeltasToAnOutputStreamer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareWebSocketNextAndBase64Decode(benchmark::State& state) {
  auto server = delta_server();
  for (auto _ : state) {
    double seconds = 0;
    std::size_t bytes = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::string url = openai::AsyncRealtime::url_for(server->url("/v1"), "gpt-realtime");
      auto connecting = zintra_clients::transport::WebSocket::connect(ex, std::move(url));
      auto ws = co_await std::move(connecting);
      const auto begin = std::chrono::steady_clock::now();
      for (;;) {
        auto reading = ws->next();
        auto message = co_await std::move(reading);
        if (!message) break;
        // The delta's text without a JSON parse: the least any reader must do.
        const std::string_view data = message->data;
        const std::string_view key = "\"delta\":\"";
        const auto start = data.find(key) + key.size();
        const auto end = data.find('"', start);
        bytes += zintra_core::text::base64_decode(data.substr(start, end - start), /*strict=*/true).size();
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }());
    state.SetIterationTime(seconds);
    if (bytes != kMessages * kPcmBytes) state.SkipWithError("audio lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_BareWebSocketNextAndBase64Decode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

const std::string& speech_chunk() {
  static const std::string chunk = pcm_chunk(3200, 16000, 440);  // 100 ms at 16 kHz
  return chunk;
}

void BM_StreamingResampler100msChunk(benchmark::State& state) {
  audio::PcmResampler resampler(16000, 24000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = resampler.process(speech_chunk());
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_StreamingResampler100msChunk)->Unit(benchmark::kMicrosecond);

void BM_SoxrOneshotHQ100msChunk(benchmark::State& state) {
  const std::string& chunk = speech_chunk();
  std::vector<int16_t> in(chunk.size() / 2);
  std::memcpy(in.data(), chunk.data(), chunk.size());
  std::vector<int16_t> out(in.size() * 3 / 2 + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  for (auto _ : state) {
    std::size_t made = 0;
    soxr_error_t error = soxr_oneshot(16000, 24000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &made,
                                      &io, &quality, nullptr);
    if (error) state.SkipWithError(error);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SoxrOneshotHQ100msChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
