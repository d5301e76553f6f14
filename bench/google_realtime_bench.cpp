// The Google realtime session over the loopback Gemini Live fake, each beside its raw baseline in
// the same run:
// - receiving 10,000 serverContent messages, each with one 4,800-byte inline audio part (100 ms of
//   24 kHz PCM), into a no-op output streamer, against a bare WebSocket::next() plus JSON read and
//   base64 decode of the same messages. Goal: at most twice the bare loop.
// - a reconnection: from the server's go-away to the first input the session sends on the new
//   connection (the fake answers setupComplete at once), against a bare connect plus setup of the
//   Live layer. Goal: at most 20 ms on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_clients/transport/websocket.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/realtime_session/google_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using namespace zintra_ridizirad::realtime_session;
namespace zc = zintra_core::concurrency;
namespace ts = zintra_test_support;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;
constexpr const char* kKey = "bench-google-key";

std::string audio_message() {
  std::string pcm(4800, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 31) & 0xff);
  Json part = {{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", zintra_core::text::base64_encode(pcm)}}}};
  return Json{{"serverContent", {{"modelTurn", {{"role", "model"}, {"parts", Json::array({part})}}}}}}.dump();
}

// The Live fake of the benchmarks: setupComplete at once; "stream" is answered by kMessages audio
// messages, "go away" by a go-away notice (its time noted), and the first input of a later
// connection notes its arrival.
struct BenchServer {
  ts::FakeServer server;
  std::string message = audio_message();
  std::atomic<std::int64_t> go_away_at{0};
  std::atomic<std::int64_t> resumed_input_at{0};

  BenchServer() {
    server.on("GET", "/ws/*", [this](const ts::RecordedRequest&) {
      return ts::Reply::websocket_handler([this](ts::ServerSocket& ws) -> boost::asio::awaitable<void> {
        auto setup = co_await ws.next();
        if (!setup) co_return;
        std::string complete = R"({"setupComplete":{}})";
        co_await ws.send_text(std::move(complete));
        const bool resumed = setup->data.find("\"handle\"") != std::string::npos;
        while (auto input = co_await ws.next()) {
          if (resumed && resumed_input_at == 0) resumed_input_at = Clock::now().time_since_epoch().count();
          if (input->data.find("\"stream\"") != std::string::npos) {
            for (int i = 0; i < kMessages; ++i) {
              std::string copy = message;
              co_await ws.send_text(std::move(copy));
            }
          } else if (input->data.find("\"go away\"") != std::string::npos) {
            std::string resumption = R"({"sessionResumptionUpdate":{"newHandle":"h-1","resumable":true}})";
            co_await ws.send_text(std::move(resumption));
            go_away_at = Clock::now().time_since_epoch().count();
            std::string away = R"({"goAway":{"timeLeft":"10s"}})";
            co_await ws.send_text(std::move(away));
          }
        }
      });
    });
  }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/live"; }
};

// Counts the audio it is handed; at the target, ends the conversation through the input streamer.
class CountingOutput : public BaseOutputStreamer {
 public:
  std::shared_ptr<input_streamer::EventInputStreamer> input;
  int audio = 0;
  Task<void> handle(RealtimeEvent event) override {
    if (event.data_type == RealtimeDataType::AUDIO && ++audio == kMessages)
      input->push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    co_return;
  }
};

// Pushes one script of events per connection.
class ScriptedInput : public input_streamer::EventInputStreamer {
 public:
  std::vector<std::vector<RealtimeEvent>> scripts;
  std::size_t connection = 0;
  Task<void> stream_input() override {
    const std::size_t at = connection++;
    if (at < scripts.size())
      for (const auto& event : scripts[at]) push(event);
    co_return;
  }
};

GoogleRealtimeSession make_session() {
  return GoogleRealtimeSession({.model_name = "gemini-live-bench", .api_key = kKey});
}

void BM_ReceiveAudio_Session(benchmark::State& state) {
  BenchServer fake;
  ts::ScopedEnv base("GOOGLE_GEMINI_BASE_URL", fake.server.base_url());
  for (auto _ : state) {
    GoogleRealtimeSession session = make_session();
    auto input = std::make_shared<ScriptedInput>();
    input->scripts = {{RealtimeEvent::input_text("stream")}};
    auto output = std::make_shared<CountingOutput>();
    output->input = input;
    InputStreamers inputs{input};
    OutputStreamers outputs{output};
    zc::syncify(session.start(inputs, outputs));
    if (output->audio != kMessages) state.SkipWithError("not every message arrived");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// The bare loop: the same socket traffic read, parsed and decoded, nothing else.
void BM_ReceiveAudio_BareLoop(benchmark::State& state) {
  BenchServer fake;
  for (auto _ : state) {
    int decoded = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      zintra_clients::transport::WebSocketOptions options;
      options.headers.set("x-goog-api-key", kKey);
      auto connecting = zintra_clients::transport::WebSocket::connect(ex, fake.ws_url(), std::move(options));
      auto ws = co_await std::move(connecting);
      std::string setup = R"({"setup":{"model":"models/gemini-live-bench"}})";
      co_await ws->send_text(std::move(setup));
      co_await ws->next();
      std::string go = R"({"realtimeInput":{"text":"stream"}})";
      co_await ws->send_text(std::move(go));
      while (decoded < kMessages) {
        auto frame = co_await ws->next();
        Json message = zintra_core::text::json_loads(frame->data);
        const Json& data = message["serverContent"]["modelTurn"]["parts"][0]["inlineData"]["data"];
        std::string bytes = zintra_core::text::base64_decode(data.get_ref<const std::string&>());
        benchmark::DoNotOptimize(bytes);
        ++decoded;
      }
      co_await ws->close();
    }());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// From the go-away (noted by the server as it sends it) to the first input of the new connection.
void BM_Reconnect_GoAwayToFirstInput(benchmark::State& state) {
  BenchServer fake;
  ts::ScopedEnv base("GOOGLE_GEMINI_BASE_URL", fake.server.base_url());
  for (auto _ : state) {
    fake.go_away_at = 0;
    fake.resumed_input_at = 0;
    GoogleRealtimeSession session = make_session();
    auto input = std::make_shared<ScriptedInput>();
    input->scripts = {{RealtimeEvent::input_text("go away")},
                      {RealtimeEvent::input_text("again"), RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}};
    auto output = std::make_shared<CountingOutput>();
    output->input = input;
    InputStreamers inputs{input};
    OutputStreamers outputs{output};
    zc::syncify(session.start(inputs, outputs));
    // The input is sent before TERMINATION ends the conversation; wait for the server to note it.
    for (int i = 0; i < 1000 && fake.resumed_input_at == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto elapsed = std::chrono::duration<double>(Clock::duration(fake.resumed_input_at - fake.go_away_at)).count();
    state.SetIterationTime(elapsed);
  }
}

// A bare connect plus setup of the Live layer.
void BM_Reconnect_BareConnectAndSetup(benchmark::State& state) {
  BenchServer fake;
  zintra_clients::google::ClientOptions options;
  options.api_key = zintra_core::SecretStr(kKey);
  options.vertexai = false;
  options.http_options.base_url = fake.server.base_url();
  zintra_clients::google::Client client(std::move(options));
  for (auto _ : state) {
    zc::syncify([&]() -> Task<void> {
      auto connecting = client.aio().live().connect("gemini-live-bench");
      auto session = co_await std::move(connecting);
      co_await session->close();
    }());
  }
}

}  // namespace

BENCHMARK(BM_ReceiveAudio_Session)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReceiveAudio_BareLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reconnect_GoAwayToFirstInput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Reconnect_BareConnectAndSetup)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
