// The Pipecat realtime orchestrator's two hot paths beside their raw baselines, measured in the
// same run.
//
// Receiving: 10,000 binary `Frame` messages of 4,800 PCM bytes at 24 kHz mono (100 ms each) sent
// by the loopback fake over ws://, read by the orchestrator's receive loop (decoded, an output
// event each, the audio passed on without conversion) and handed by its output loop to a no-op
// output streamer, against a bare `WebSocket::next()` plus `decode_frame` loop over the same
// messages. Goal: at most 2x the bare loop.
//
// Converting: one 3,200-byte frame (100 ms) of 16 kHz mono to 24 kHz through
// `convert_output_audio`, against `soxr_oneshot` at HQ on the same frame. Goal: at most 60 us.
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
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/pipecat_realtime_session.hpp"

namespace {

using zintra_core::Task;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::WebSocketStep;
using namespace zintra_ridizirad::realtime_session;
namespace zc = zintra_core::concurrency;
namespace transport = zintra_clients::transport;

// Shared by the script, the streamer's finishing count and the byte checks, so all of them change
// together.
constexpr std::size_t kMessages = 10'000;
constexpr std::size_t kPcmBytes = 4'800;

// Makes a mono sine of `bytes / 2` 16-bit samples, so `bytes` should be even. For 4,800 bytes at
// 24,000 Hz that is 2,400 samples, or 44 whole cycles of 440 Hz. The 0.3 peak stays well inside
// the range, so clipping never alters the wave.
std::string pcm_chunk(std::size_t bytes, int rate, double frequency) {
  std::vector<float> samples(bytes / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  return audio::float_to_pcm16_clipped(samples);
}

// A server that sends the frames as soon as the handshake is done, then closes normally.
std::unique_ptr<FakeServer> frame_server() {
  const std::string frame = encode_audio_frame(pcm_chunk(kPcmBytes, 24000, 440), 24000, 1);
  std::vector<WebSocketStep> script;
  // One more than the messages, for the closing step.
  script.reserve(kMessages + 1);
  for (std::size_t i = 0; i < kMessages; ++i) script.push_back(WebSocketStep::binary(frame));
  // The close is what ends the bare loop below, which reads until `next()` yields nothing.
  script.push_back(WebSocketStep::close(1000));
  auto server = std::make_unique<FakeServer>();
  std::vector<Reply> replies;
  // Each iteration opens one connection and a run has five iterations, so 64 copies of the script
  // leave ample room.
  for (int i = 0; i < 64; ++i) replies.push_back(Reply::websocket(script));
  server->on("GET", "/ws", std::move(replies));
  return server;
}

std::string url_of(const FakeServer& server) { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"; }

// Counts what the output loop hands over and signals when the last message has arrived. The counts
// start at zero and are never reset, so each iteration needs a new instance.
class NoopOutputStreamer : public BaseOutputStreamer {
 public:
  std::size_t handled = 0;
  std::size_t bytes = 0;
  std::shared_ptr<zc::AsyncEvent> all_handled = std::make_shared<zc::AsyncEvent>();
  Task<void> handle(RealtimeEvent event) override {
    bytes += event.payload().size();
    // Equality sets the event once, at the 10,000th call; the benchmark's coroutine waits on it
    // before stopping the clock.
    if (++handled == kMessages) all_handled->set();
    co_return;
  }
};

// Each iteration connects anew and runs two tasks in one group: one receives from the socket, the
// other passes events to the streamer. The coroutine itself only waits for the streamer's signal.
// The server and its script are built once, outside the timing.
void BM_ReceiveAudioFramesToAnOutputStreamer(benchmark::State& state) {
  auto server = frame_server();
  for (auto _ : state) {
    auto output = std::make_shared<NoopOutputStreamer>();
    OutputStreamers outputs{output};
    InputStreamers inputs;
    auto rt_state = std::make_shared<RealtimeState>();
    // Lives outside the coroutine because it is set within and read after `syncify` returns.
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      transport::WebSocketOptions options;
      options.max_message_bytes = PIPECAT_MAX_FRAME_SIZE;
      auto connecting = transport::WebSocket::connect(ex, url_of(*server), std::move(options));
      auto ws = co_await std::move(connecting);
      // Started after the handshake, as in the bare loop, so connecting counts in neither figure.
      const auto begin = std::chrono::steady_clock::now();
      // Declared outside the group because its constructor needs `group`, which exists only inside
      // the lambda, while the tasks using it must end before it is destroyed.
      std::optional<PipecatRealtimeOrchestrator> orchestrator;
      auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
        orchestrator.emplace(*ws, group, std::make_shared<RealtimeEventQueue>(), std::make_shared<RealtimeEventQueue>(),
                             inputs, outputs, rt_state, zintra_core::LoggerManager().get_logger("bench"));
        auto initializing = output->initialize(rt_state);
        co_await std::move(initializing);
        // No handle is kept for this task, as nothing here cancels it; the output loop's handle is
        // kept for the cancel below.
        group.create_task(orchestrator->receive_model_output());
        auto loop = group.create_task(orchestrator->stream_output());
        auto waiting = output->all_handled->wait();
        co_await std::move(waiting);
        // Read before the cancel, so winding down the group and closing the socket are not
        // measured.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        loop.cancel();
      });
      co_await std::move(running);
      // Closed only after the group has finished, since the orchestrator's tasks use this socket.
      auto closing = ws->close();
      co_await std::move(closing);
    }());
    state.SetIterationTime(seconds);
    // The expected total is 10,000 × 4,800 = 48,000,000 bytes; a run that falls short is reported
    // as an error, not as a fast result.
    if (output->bytes != kMessages * kPcmBytes) state.SkipWithError("audio lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
// Manual time makes the reported figure the `seconds` set above, leaving out the connection and
// teardown.
BENCHMARK(BM_ReceiveAudioFramesToAnOutputStreamer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The baseline does the same reading and decoding in a single coroutine, with no queue, task or
// event between them. Its clock runs until the close has been read.
void BM_BareWebSocketNextAndDecodeFrame(benchmark::State& state) {
  auto server = frame_server();
  for (auto _ : state) {
    double seconds = 0;
    std::size_t bytes = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      transport::WebSocketOptions options;
      options.max_message_bytes = PIPECAT_MAX_FRAME_SIZE;
      auto connecting = transport::WebSocket::connect(ex, url_of(*server), std::move(options));
      auto ws = co_await std::move(connecting);
      const auto begin = std::chrono::steady_clock::now();
      for (;;) {
        auto reading = ws->next();
        auto message = co_await std::move(reading);
        if (!message) break;
        // Counts the decoded audio alone, without the frame's encoding, so the sum can be compared
        // with `kPcmBytes`.
        bytes += decode_frame(message->data).audio.bytes.size();
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }());
    state.SetIterationTime(seconds);
    if (bytes != kMessages * kPcmBytes) state.SkipWithError("audio lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_BareWebSocketNextAndDecodeFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Built on the first call and then kept, so both conversion benchmarks work on identical bytes.
const std::string& speech_frame() {
  static const std::string chunk = pcm_chunk(3200, 16000, 440);  // 100 ms at 16 kHz
  return chunk;
}

// A socket that is never used: the conversion needs an orchestrator, not a connection.
class UnusedSocket : public transport::MessageSocket {
 public:
  Task<void> send_text(std::string) override { co_return; }
  Task<void> send_binary(std::string) override { co_return; }
  Task<std::optional<transport::WebSocketMessage>> next() override { co_return std::nullopt; }
  Task<void> close(int, std::string) override { co_return; }
};

// The orchestrator is built once, before the loop, so only the conversion calls are timed. Nothing
// is awaited between iterations.
void BM_ConvertOutputAudio16kTo24k(benchmark::State& state) {
  UnusedSocket socket;
  InputStreamers inputs;
  OutputStreamers outputs;
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
      PipecatRealtimeOrchestrator orchestrator(socket, group, std::make_shared<RealtimeEventQueue>(),
                                               std::make_shared<RealtimeEventQueue>(), inputs, outputs,
                                               std::make_shared<RealtimeState>(),
                                               zintra_core::LoggerManager().get_logger("bench"));
      for (auto _ : state) {
        auto out = orchestrator.convert_output_audio(speech_frame(), 16000, 1);
        benchmark::DoNotOptimize(out->data());
      }
      // Makes the lambda a coroutine, as its body has no other `co_` keyword.
      co_return;
    });
    co_await std::move(running);
  }());
}
BENCHMARK(BM_ConvertOutputAudio16kTo24k)->Unit(benchmark::kMicrosecond);

void BM_SoxrOneshotHQ100msFrame(benchmark::State& state) {
  const std::string& chunk = speech_frame();
  std::vector<int16_t> in(chunk.size() / 2);
  std::memcpy(in.data(), chunk.data(), chunk.size());
  // 1,600 input samples become 2,400 at a ratio of 3/2; the 64 extra leave room for rounding.
  std::vector<int16_t> out(in.size() * 3 / 2 + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  for (auto _ : state) {
    std::size_t made = 0;
    // Lengths are samples per channel, which for mono equals the vector sizes. Each call sets up
    // and discards its own resampler, so that cost is part of the baseline.
    soxr_error_t error = soxr_oneshot(16000, 24000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &made,
                                      &io, &quality, nullptr);
    // The error is a C string, null on success, so it serves directly as the message.
    if (error) state.SkipWithError(error);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SoxrOneshotHQ100msFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
