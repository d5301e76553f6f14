// The OpenAI realtime session's two hot paths beside their raw baselines, measured in the same run.
//
// Receiving: 10,000 "response.output_audio.delta" messages of 4,800 PCM bytes (100 ms at 24 kHz,
// 6.5 KB of JSON each) sent over ws:// by the loopback fake, which runs in a child process so that
// the time reported is the client's alone: each iteration's time is the CPU this process spent
// from the first message to the last (wall time per message is a counter beside it). Three
// readers of the same messages:
// - the orchestrator's receive loop (JSON, strict base64, an output event each) handing them by
//   its output loop to a no-op output streamer;
// - a bare Beast WebSocket read loop (no timeout, no task per read, the message read in place)
//   that finds the delta's text without a JSON parse and decodes it with the library's strict
//   decoder: the least any reader must do, the raw baseline. Goal: the orchestrator at most 1.3x it;
// - `WebSocket::next()` with the same find and decode: the transport's share.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true for medians of
// alternated rounds.
//
// Base64: the strict decoder alone on one delta's text.
//
// Resampling: one 100 ms chunk of 16 kHz speech to 24 kHz through the connection's streaming
// `PcmResampler`, against `soxr_oneshot` at HQ on the same chunk (a new filter per call, the way
// to convert chunks without a stream's state). Goal: at most 60 us a chunk, and no slower than the
// one-shot call.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <soxr.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_fake.hpp"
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
using zintra_test_support::ServerSocket;
using namespace zintra_ridizirad::realtime_session;
namespace asio = boost::asio;
namespace beast = boost::beast;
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

const std::string& delta_text() {
  static const std::string text = zintra_core::text::base64_encode(pcm_chunk(kPcmBytes, 24000, 440));
  return text;
}

std::string delta_message() {
  Json message = Json::object();
  message["type"] = "response.output_audio.delta";
  message["event_id"] = "event_1";
  message["response_id"] = "resp_1";
  message["item_id"] = "item_1";
  message["output_index"] = 0;
  message["content_index"] = 0;
  message["delta"] = delta_text();
  return message.dump();
}

// On each connection to /v1/realtime: the deltas as soon as the handshake is done, then a normal
// close.
// Under /n/<count>/v1/realtime, <count> deltas instead (a stream of another length).
void add_delta_route(FakeServer& server) {
  const auto deltas = [text = delta_message()](std::size_t count) {
    return Reply::websocket_handler([text, count](ServerSocket& socket) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) co_await socket.send_text(text);
      co_await socket.close(1000);
    });
  };
  server.on("GET", "/v1/realtime", [deltas](const zintra_test_support::RecordedRequest&) { return deltas(kMessages); });
  server.on("GET", "/n/*", [deltas](const zintra_test_support::RecordedRequest& request) {
    return deltas(std::stoul(request.path.substr(3)));
  });
}

// The fake in a process of its own, forked by main before any thread exists; it forgets the
// messages it logged every half second.
child_fake::ChildFake* delta_fake = nullptr;

void forget_messages(FakeServer& server) { server.clear_websocket_log(); }

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The client's CPU and the wall time of one measured stretch.
class Stopwatch {
 public:
  void start() {
    cpu_ = process_cpu_seconds();
    wall_ = std::chrono::steady_clock::now();
  }
  void stop() {
    cpu_ = process_cpu_seconds() - cpu_;
    wall_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
  }
  double cpu() const { return cpu_; }
  double wall() const { return wall_seconds_; }

 private:
  double cpu_ = 0;
  std::chrono::steady_clock::time_point wall_;
  double wall_seconds_ = 0;
};

// Reports the client CPU as the iteration's time, and the wall time per message beside it.
struct Totals {
  std::size_t messages = kMessages;
  double wall = 0;
  void add(benchmark::State& state, const Stopwatch& watch) {
    state.SetIterationTime(watch.cpu());
    wall += watch.wall();
  }
  void report(benchmark::State& state) const {
    const double all = static_cast<double>(state.iterations() * messages);
    state.SetItemsProcessed(static_cast<std::int64_t>(all));
    state.counters["wall_us_per_msg"] = wall * 1e6 / all;
  }
};

// The heap in use (main arena and mappings), for the growth over a stream.
double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// The least a reader must do with one message: the delta's text found without a JSON parse, then
// decoded.
std::size_t decoded_delta_size(std::string_view data) {
  const std::string_view key = "\"delta\":\"";
  const auto start = data.find(key) + key.size();
  const auto end = data.find('"', start);
  return zintra_core::text::base64_decode(data.substr(start, end - start), /*strict=*/true).size();
}

class NoopOutputStreamer : public BaseOutputStreamer {
 public:
  explicit NoopOutputStreamer(std::size_t expected) : expected_(expected) {}
  std::size_t handled = 0;
  std::size_t bytes = 0;
  std::shared_ptr<zc::AsyncEvent> all_handled = std::make_shared<zc::AsyncEvent>();
  Task<void> handle(RealtimeEvent event) override {
    bytes += event.payload().size();
    if (++handled == expected_) all_handled->set();
    co_return;
  }

 private:
  std::size_t expected_;
};

// The argument is the stream's length: the time per message and the heap should stay flat from
// 10^3 to 10^5 messages (heap_growth_bytes: the heap in use after the last message less before
// the first).
void BM_ReceiveAudioDeltasToAnOutputStreamer(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const std::string base_url = messages == kMessages ? delta_fake->base_url() + "/v1"
                                                     : delta_fake->base_url() + "/n/" + std::to_string(messages) + "/v1";
  Totals totals{messages};
  double heap_growth = 0;
  for (auto _ : state) {
    auto output = std::make_shared<NoopOutputStreamer>(messages);
    OutputStreamers outputs{output};
    InputStreamers inputs;
    auto rt_state = std::make_shared<RealtimeState>();
    Stopwatch watch;
    zc::syncify([&]() -> Task<void> {
      openai::AsyncOpenAI client({.api_key = zintra_core::SecretStr("sk-bench"), .base_url = base_url});
      auto connecting = client.realtime().connect("gpt-realtime");
      auto connection = co_await std::move(connecting);
      const double heap_before = heap_in_use();
      watch.start();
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
        watch.stop();
        heap_growth = std::max(heap_growth, heap_in_use() - heap_before);
        loop.cancel();
      });
      co_await std::move(running);
      auto closing = connection->close();
      co_await std::move(closing);
    }());
    totals.add(state, watch);
    if (output->bytes != messages * kPcmBytes) state.SkipWithError("audio lost");
  }
  totals.report(state);
  state.counters["heap_growth_bytes"] = heap_growth;
}
BENCHMARK(BM_ReceiveAudioDeltasToAnOutputStreamer)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The raw baseline: Beast's WebSocket stream over a bare TCP stream, no timeout, each message read
// into one kept buffer and looked at in place.
void BM_BareBeastReadFindAndBase64Decode(benchmark::State& state) {
  Totals totals;
  const std::string port = std::to_string(delta_fake->port());
  for (auto _ : state) {
    Stopwatch watch;
    std::size_t bytes = 0;
    asio::io_context io;
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      beast::websocket::stream<beast::tcp_stream> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
      co_await ws.async_handshake("127.0.0.1:" + port, "/v1/realtime?model=gpt-realtime", asio::use_awaitable);
      beast::flat_buffer buffer;
      watch.start();
      for (;;) {
        buffer.clear();
        beast::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        const auto data = buffer.cdata();
        bytes += decoded_delta_size({static_cast<const char*>(data.data()), data.size()});
      }
      watch.stop();
    }, asio::use_future);
    io.run();
    done.get();
    totals.add(state, watch);
    if (bytes != kMessages * kPcmBytes) state.SkipWithError("audio lost");
  }
  totals.report(state);
}
BENCHMARK(BM_BareBeastReadFindAndBase64Decode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The library's transport under the same find and decode.
void BM_WebSocketNextFindAndBase64Decode(benchmark::State& state) {
  Totals totals;
  for (auto _ : state) {
    Stopwatch watch;
    std::size_t bytes = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::string url = openai::AsyncRealtime::url_for(delta_fake->base_url() + "/v1", "gpt-realtime");
      auto connecting = zintra_clients::transport::WebSocket::connect(ex, std::move(url));
      auto ws = co_await std::move(connecting);
      watch.start();
      for (;;) {
        auto reading = ws->next();
        auto message = co_await std::move(reading);
        if (!message) break;
        bytes += decoded_delta_size(message->data);
      }
      watch.stop();
    }());
    totals.add(state, watch);
    if (bytes != kMessages * kPcmBytes) state.SkipWithError("audio lost");
  }
  totals.report(state);
}
BENCHMARK(BM_WebSocketNextFindAndBase64Decode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Base64DecodeStrictDelta(benchmark::State& state) {
  const std::string& text = delta_text();
  for (auto _ : state) {
    std::string bytes = zintra_core::text::base64_decode(text, /*strict=*/true);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeStrictDelta)->Unit(benchmark::kMicrosecond);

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

// `--serve` (scripts/peer-bench.sh): the fake alone, for openai-node's OpenAIRealtimeWS.
int main(int argc, char** argv) {
  return child_fake::run_benchmarks(argc, argv, add_delta_route, delta_fake, forget_messages);
}
