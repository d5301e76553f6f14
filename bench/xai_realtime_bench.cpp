// The xAI orchestrator's receive path beside its raw baseline, measured in the same run: 10,000
// "response.output_audio.delta" messages of 4,800 PCM bytes (100 ms at 24 kHz) from the loopback
// fake, through the receive loop, the dispatch, the strict base64 decode, the output queue and the
// output loop to a no-op output streamer; against a bare `WebSocket::next()` loop that parses each
// message with the same JSON reader and decodes its delta. Goal: at most 2x the bare loop.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/xai_realtime_fake.hpp"
#include "zintra_clients/transport/websocket.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using namespace zintra_ridizirad::realtime_session;
namespace zc = zintra_core::concurrency;
namespace transport = zintra_clients::transport;
namespace fake = zintra_test_support::xai_realtime_fake;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ServerSocket;

constexpr std::size_t kMessages = 10'000;
constexpr std::size_t kPcmBytes = 4'800;

// The server: every message, then it waits for the client to close.
struct AudioServer {
  FakeServer server;
  std::shared_ptr<std::vector<std::string>> messages = std::make_shared<std::vector<std::string>>();
  AudioServer() {
    const std::string pcm(kPcmBytes, '\x11');
    for (std::size_t i = 0; i < kMessages; ++i) messages->push_back(fake::audio_delta(pcm));
    auto all = messages;
    server.on("GET", "/audio", {Reply::websocket_handler([all](ServerSocket& ws) -> boost::asio::awaitable<void> {
                for (const auto& m : *all) {
                  std::string text = m;
                  co_await ws.send_text(std::move(text));
                }
                while (co_await ws.next()) {
                }
              })});
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/audio"; }
};

AudioServer& audio_server() {
  static AudioServer server;
  return server;
}

class IdleInputStreamer : public BaseInputStreamer {
 public:
  Task<void> stream_input() override {
    for (;;) co_await zc::sleep(3600.0);
  }
};

// Ends the conversation (a TERMINATION on the input queue) once every audio event was handled.
class NoopOutputStreamer : public BaseOutputStreamer {
 public:
  std::shared_ptr<RealtimeEventQueue> input_queue;
  std::size_t audio = 0;
  Task<void> handle(RealtimeEvent event) override {
    audio += event.data_type == RealtimeDataType::AUDIO;
    if (audio == kMessages && event.data_type == RealtimeDataType::AUDIO)
      input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    co_return;
  }
};

void BM_XaiReceiveAudioThroughTheOrchestrator(benchmark::State& state) {
  auto& server = audio_server();
  for (auto _ : state) {
    auto input_queue = std::make_shared<RealtimeEventQueue>();
    auto output = std::make_shared<NoopOutputStreamer>();
    output->input_queue = input_queue;
    OutputStreamers outputs{output};
    InputStreamers inputs{std::make_shared<IdleInputStreamer>()};
    auto rt_state = std::make_shared<RealtimeState>();
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto connecting = transport::WebSocket::connect(ex, server.url());
      std::unique_ptr<transport::WebSocket> ws = co_await std::move(connecting);
      std::optional<XAIRealtimeOrchestrator> orchestrator;
      try {
        auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
          orchestrator.emplace(*ws, group, input_queue, std::make_shared<RealtimeEventQueue>(),
                               inputs, outputs, rt_state, XAIToolDict{},
                               zintra_core::LoggerManager().get_logger("bench"));
          auto starting = orchestrator->start();
          co_await std::move(starting);
        });
        co_await std::move(running);
      } catch (const zintra_core::CancelledError&) {
        // the stream's end: the conversation's normal end
      }
    }());
    if (output->audio != kMessages) state.SkipWithError("not every audio event arrived");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_XaiReceiveAudioThroughTheOrchestrator)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWebSocketParseAndDecode(benchmark::State& state) {
  auto& server = audio_server();
  for (auto _ : state) {
    std::size_t decoded = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto connecting = transport::WebSocket::connect(ex, server.url());
      std::unique_ptr<transport::WebSocket> ws = co_await std::move(connecting);
      for (std::size_t i = 0; i < kMessages; ++i) {
        auto reading = ws->next();
        auto message = co_await std::move(reading);
        if (!message) break;
        const Json parsed = zintra_core::text::json_loads(message->data);
        std::string pcm = zintra_core::text::base64_decode(parsed["delta"].get_ref<const std::string&>(), true);
        decoded += !pcm.empty();
        benchmark::DoNotOptimize(pcm);
      }
    }());
    if (decoded != kMessages) state.SkipWithError("not every message arrived");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawWebSocketParseAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
