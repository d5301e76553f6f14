// Realtime session core, each figure beside its raw baseline measured in the same run:
//
// - queue hop: events built by the factories, put on and taken from a RealtimeEventQueue on one
//   thread, against a raw AsyncQueue<RealtimeEvent> (and bounded, as sessions make their output
//   queues); for audio, "payload_copies" counts payloads
//   that are not the very buffer the factory was given (stays 0);
// - event output: a text event through EventOutputStreamer (two state accessors and one emit to a
//   synchronous handler) against a bare emit of the same Event;
// - termination latency: from set_terminated until a keyboard streamer's stream_input has ended
//   (reading a pseudo-terminal), against a bare AsyncEvent set until its waiter resumed;
// - echo: push, send loop, output queue, output loop (the orchestrators' shared run loop in a
//   task-group scope), EventOutputStreamer, synchronous handler, one event at a time, against two
//   raw AsyncQueue hops and one emit;
// - file output: closing a FileOutputStreamer holding one hour of output audio (36,000 chunks of
//   100 ms, 172.8 MB) against a raw sequential write of the same bytes to the same disk, with the
//   peak memory added during the close; text appends against a raw open/append/close loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/zintra_ridizirad/realtime_session/realtime_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/event_output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/schema/package.hpp"
#include "zintra_ridizirad/testing/keyboard_input_override.hpp"

namespace {

using zintra_core::Task;
using zintra_ridizirad::realtime_session::Bytes;
using zintra_ridizirad::realtime_session::RealtimeEvent;
using zintra_ridizirad::realtime_session::RealtimeEventQueue;
namespace zc = zintra_core::concurrency;

// Doubles as the factor that turns iterations into events, so the reported rate is per event and
// not per batch.
constexpr std::size_t kBatch = 1000;
// 24,000 samples/s * 0.1 s * 2 bytes = 4,800. A string of this size keeps its characters on the
// heap, so moving it hands over the buffer, which the copy count relies on.
constexpr std::size_t kAudioBytes = 4800;  // 100 ms at 24 kHz, 16-bit mono

// For audio, buffers[i] is the address of the payload given to events[i]; for text, buffers stays
// empty. The addresses are only compared, never read through, so they may outlive the events.
struct Batch {
  std::vector<RealtimeEvent> events;
  std::vector<const char*> buffers;
};

// Builds kBatch events in index order. The order matters: run_hop later matches the i-th event
// taken out with buffers[i].
Batch make_batch(bool audio) {
  Batch batch;
  batch.events.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    if (audio) {
      // The cast wraps, so chunk 256 is filled with the same byte as chunk 0. The fill only varies
      // the contents; nothing checks it.
      std::string pcm(kAudioBytes, static_cast<char>(i));
      // Taken before the move on the next line, which leaves pcm without its buffer. Moving a
      // heap-held string keeps the address, so a different address at the far end of the queue
      // means that the payload was copied on the way.
      batch.buffers.push_back(pcm.data());
      batch.events.push_back(RealtimeEvent::output_audio(Bytes{std::move(pcm)}));
    } else {
      batch.events.push_back(RealtimeEvent::output_text("delta " + std::to_string(i)));
    }
  }
  return batch;
}

// Times one hop function over fresh batches. A new batch is needed for each iteration because the
// hops move the events out of it. Only the hop lies between the two clock reads; building the
// batch, entering the event loop and comparing the buffers stay outside.
template <class Hop>
void run_hop(benchmark::State& state, bool audio, Hop hop) {
  std::size_t copies = 0;
  for (auto _ : state) {
    Batch batch = make_batch(audio);
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      std::vector<RealtimeEvent> out;
      // Reserved before the clock starts, so the timed push_backs never reallocate and move the
      // events already taken.
      out.reserve(kBatch);
      auto begin = std::chrono::steady_clock::now();
      // The call that creates the hop's coroutine is inside the timed span, along with the
      // awaiting of it.
      auto hopping = hop(batch.events, out);
      co_await std::move(hopping);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Runs after the clock has stopped. Each comparison adds 1 when the addresses differ and 0
      // when they match; pairing by index assumes that events come out in the order they were put.
      // Text batches skip this, as they have no recorded buffers.
      if (audio)
        for (std::size_t i = 0; i < out.size(); ++i) copies += out[i].payload().data() != batch.buffers[i];
      benchmark::DoNotOptimize(out.data());
    }());
    // The benchmarks using this function are registered with UseManualTime, so this value is what
    // gets reported and has to be set in every iteration.
    state.SetIterationTime(seconds);
  }
  // The text runs give 1,000 iterations * 1,000 events = 1,000,000 items; the audio runs give 100
  // * 1,000 = 100,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["payload_copies"] = static_cast<double>(copies);
}

// Puts the whole batch before the first get, so each get finds an event already there. The figure
// is the cost of storing and taking, without any wake-up of a waiting reader.
Task<void> through_raw(std::vector<RealtimeEvent>& in, std::vector<RealtimeEvent>& out) {
  zc::AsyncQueue<RealtimeEvent> queue;
  for (auto& event : in) queue.put(std::move(event));
  // in.size() is still the full count here: moving from the elements empties the events but does
  // not shrink the vector.
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back(co_await queue.get());
}

// Same fill-then-drain order as through_raw, so the two differ only in the queue type, its shared
// ownership and the awaited put.
Task<void> through_realtime_queue(std::vector<RealtimeEvent>& in, std::vector<RealtimeEvent>& out) {
  auto queue = std::make_shared<RealtimeEventQueue>();
  for (auto& event : in) co_await queue->put(std::move(event));
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back(co_await queue->get());
}

// The output queue as sessions make it: bounded (far above what one iteration puts), so each put
// charges and each get releases the counter, and each get adds its own coroutine frame.
Task<void> through_bounded_queue(std::vector<RealtimeEvent>& in, std::vector<RealtimeEvent>& out) {
  // 2^30 is 1,073,741,824, while a batch is 1,000 events or 4.8 MB of audio. The bound has to stay
  // out of reach: the gets come after all the puts in this same coroutine, so a put that waited
  // for room would wait forever.
  auto queue = std::make_shared<RealtimeEventQueue>(std::size_t(1) << 30);
  for (auto& event : in) co_await queue->put(std::move(event));
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back(co_await queue->get());
}

// 1 M text events: 1,000 iterations of 1,000.
void BM_QueueHop_Text_RawAsyncQueue(benchmark::State& state) { run_hop(state, false, through_raw); }
void BM_QueueHop_Text_RealtimeEventQueue(benchmark::State& state) { run_hop(state, false, through_realtime_queue); }
// 100 k audio events of 4,800 bytes: 100 iterations of 1,000.
void BM_QueueHop_Audio_RawAsyncQueue(benchmark::State& state) { run_hop(state, true, through_raw); }
void BM_QueueHop_Audio_RealtimeEventQueue(benchmark::State& state) { run_hop(state, true, through_realtime_queue); }
void BM_QueueHop_Text_BoundedRealtimeEventQueue(benchmark::State& state) { run_hop(state, false, through_bounded_queue); }
void BM_QueueHop_Audio_BoundedRealtimeEventQueue(benchmark::State& state) { run_hop(state, true, through_bounded_queue); }

// The iteration counts are fixed so that the raw and the wrapped queue move the same number of
// events. Changing one means changing its counterparts too.
BENCHMARK(BM_QueueHop_Text_RawAsyncQueue)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_QueueHop_Text_RealtimeEventQueue)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_QueueHop_Audio_RawAsyncQueue)->UseManualTime()->Iterations(100);
BENCHMARK(BM_QueueHop_Audio_RealtimeEventQueue)->UseManualTime()->Iterations(100);
BENCHMARK(BM_QueueHop_Text_BoundedRealtimeEventQueue)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_QueueHop_Audio_BoundedRealtimeEventQueue)->UseManualTime()->Iterations(100);

// ---- Event output --------------------------------------------------------------------------------

using zintra_ridizirad::realtime_session::RealtimeState;
using zintra_ridizirad::realtime_session::output_streamer::EventOutputStreamer;

// The state loop runs inside a single syncify call, so entering and leaving the event loop is not
// charged to each emit. The event is built once and reused, which leaves the emit and the
// handler's increment as the measured work.
void BM_EventOutput_BareEmit(benchmark::State& state) {
  zintra_core::EventEmitter emitter;
  std::size_t seen = 0;
  emitter.add_sync_handler([&](const zintra_core::Event&) { ++seen; });
  zintra_core::Event event;
  event.value = "delta";
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) co_await emitter.emit(event);
  }());
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_EventOutput_BareEmit);

// Counterpart of BM_EventOutput_BareEmit with the same handler and text. The difference between
// the two is what the streamer adds to one emit.
void BM_EventOutput_EventOutputStreamer(benchmark::State& state) {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  std::size_t seen = 0;
  emitter->add_sync_handler([&](const zintra_core::Event&) { ++seen; });
  // Stays const because it is sent repeatedly: handle takes its event by value, so each iteration
  // also pays for one copy of it.
  const auto event = RealtimeEvent::output_text("delta");
  zc::syncify([&]() -> Task<void> {
    EventOutputStreamer streamer(emitter);
    auto held138_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held138_0));
    // Sent before the state loop so that the extra work of the first event stays out of the
    // figure.
    co_await streamer.handle(event);  // the marker, once
    for (auto _ : state) co_await streamer.handle(event);
  }());
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_EventOutput_EventOutputStreamer);

// ---- Termination latency -------------------------------------------------------------------------

constexpr int kLatencyRuns = 100;

// Takes a copy because it sorts. The input must not be empty. With an even count it returns the
// upper of the two middle values: for 100 runs, index 50, the 51st smallest.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Does its own timing: the single iteration holds kLatencyRuns separate runs, and the result to
// read is the median_us counter, not the time of the loop.
void BM_Termination_BareAsyncEvent(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    for (int run = 0; run < kLatencyRuns; ++run) {
      zc::syncify([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        zc::AsyncEvent event;
        // Written by the waiter and read only after the join below, so the value is there when the
        // latency is computed.
        std::chrono::steady_clock::time_point resumed;
        // The lambda captures nothing and gets the event and the time stamp as reference
        // parameters. Both live in the enclosing coroutine, which joins the task before it ends,
        // so the references stay valid.
        auto waiter = zintra_ridizirad::realtime_session::test_kit::start_task(ex, [](zc::AsyncEvent& e, auto& t) -> Task<void> {
          co_await e.wait();
          t = std::chrono::steady_clock::now();
        }(event, resumed));
        // Yields to the loop once so that the waiter reaches its wait before the event is set.
        // Without this the waiter could find the event already set, and no resumption would be
        // measured.
        co_await zc::sleep(0.0);
        auto begin = std::chrono::steady_clock::now();
        event.set();
        co_await waiter->join();
        // Uses the stamp taken inside the waiter, so the time for the join to return is not part
        // of the latency.
        latencies.push_back(std::chrono::duration<double>(resumed - begin).count());
      }());
    }
  }
  state.counters["median_us"] = median_of(latencies) * 1e6;
}
BENCHMARK(BM_Termination_BareAsyncEvent)->Iterations(1);

// Each run starts a fresh streamer on the slave side of one shared pseudo-terminal and ends it
// through the session state. Nothing is written to the master side, so no key press can end the
// read first.
void BM_Termination_KeyboardInputStreamer(benchmark::State& state) {
  using zintra_ridizirad::realtime_session::input_streamer::KeyboardInputOverrideForTests;
  using zintra_ridizirad::realtime_session::input_streamer::KeyboardInputStreamer;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  std::vector<double> latencies;
  {
    // Lives in an inner block so that the override is gone before the descriptor it was given is
    // closed.
    KeyboardInputOverrideForTests seam(slave);
    for (auto _ : state) {
      for (int run = 0; run < kLatencyRuns; ++run) {
        zc::syncify([&]() -> Task<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          // Shared with the streamer: the set_terminated call below on this same object is what
          // ends stream_input.
          auto terminal_state = std::make_shared<RealtimeState>();
          KeyboardInputStreamer streamer;
          auto held197_1 = std::make_shared<RealtimeEventQueue>();
          co_await streamer.initialize(terminal_state, std::move(held197_1));
          std::chrono::steady_clock::time_point ended;
          auto task = zintra_ridizirad::realtime_session::test_kit::start_task(
              ex, [](KeyboardInputStreamer& s, auto& t) -> Task<void> {
                // The end of stream_input is expected as an exception. The stamp is taken at the
                // first point where it is seen, and the rethrow lets the task end with that same
                // exception.
                try {
                  co_await s.stream_input();
                } catch (...) {
                  t = std::chrono::steady_clock::now();
                  throw;
                }
              }(streamer, ended));
          // Each sleep gives the other task a turn, so that it can start and get as far as its
          // read before the clock starts.
          for (int i = 0; i < 3; ++i) co_await zc::sleep(0.0);  // the read is waiting
          auto begin = std::chrono::steady_clock::now();
          terminal_state->set_terminated();
          co_await task->join();
          latencies.push_back(std::chrono::duration<double>(ended - begin).count());
        }());
      }
    }
  }
  ::close(master);
  ::close(slave);
  // The latencies are in seconds; multiplying by 1e6 gives microseconds.
  state.counters["median_us"] = median_of(latencies) * 1e6;
}
BENCHMARK(BM_Termination_KeyboardInputStreamer)->Iterations(1);

// ---- End-to-end echo -------------------------------------------------------------------------------

constexpr int kEchoEvents = 100000;

using zintra_ridizirad::realtime_session::InputStreamers;
using zintra_ridizirad::realtime_session::OutputStreamers;
using zintra_ridizirad::realtime_session::RealtimeEventType;
using zintra_ridizirad::realtime_session::input_streamer::EventInputStreamer;

// The send loop answers each input text with the same text as output, straight onto the output
// queue (no model in between), and ends on TERMINATION.
class EchoLoop : public zintra_ridizirad::realtime_session::RealtimeOrchestratorBase {
 public:
  EchoLoop(zc::TaskGroupScope& group, std::shared_ptr<RealtimeEventQueue> in, std::shared_ptr<RealtimeEventQueue> out,
           const InputStreamers& inputs, const OutputStreamers& outputs, std::shared_ptr<RealtimeState> state,
           zintra_core::Logger logger)
      : RealtimeOrchestratorBase(group, std::move(in), std::move(out), inputs, outputs, std::move(state),
                                 std::move(logger)) {}

 protected:
  // Has no normal return: it leaves its loop only by an exception. The get waits while the queue
  // is empty, so an idle session costs nothing here.
  Task<void> send_model_input() override {
    for (;;) {
      RealtimeEvent event = co_await input_queue->get();
      // Any ACTIVITY event ends the loop, not just TERMINATION; this benchmark pushes no other
      // kind. The exception leaves the task-group scope and is caught in run_echo as the normal
      // end.
      if (event.type == RealtimeEventType::ACTIVITY) throw zintra_core::CancelledError();
      auto held243_0 = RealtimeEvent::output_text(event.payload());
      co_await output_queue->put(std::move(held243_0));
    }
  }
  // The answers are put on the output queue by the send loop itself, so there is no model
  // connection to receive from.
  bool has_receive_loop() const override { return false; }
};

// One conversation as a provider session runs it; its normal end (CancelledError) returns.
Task<void> run_echo(std::optional<EchoLoop>& loop, const InputStreamers& inputs, const OutputStreamers& outputs) {
  // New queues for each conversation, so no event left over from an earlier one can be taken.
  auto in = std::make_shared<RealtimeEventQueue>();
  auto out = std::make_shared<RealtimeEventQueue>();
  try {
    auto running = zc::task_group_scope(co_await boost::asio::this_coro::executor,
                                        [&](zc::TaskGroupScope& group) -> Task<void> {
                                          // Built here because it needs the group, but stored in
                                          // the caller's optional so that it outlives this lambda
                                          // while the group's tasks still use it.
                                          loop.emplace(group, in, out, inputs, outputs,
                                                       std::make_shared<RealtimeState>(),
                                                       zintra_core::LoggerManager().get_logger(
                                                           "zintra_ridizirad.realtime_session.realtime_session"));
                                          auto starting = loop->start();
                                          co_await std::move(starting);
                                        });
    co_await std::move(running);
  } catch (const zintra_core::CancelledError&) {
  }
}

// Takes the latencies by value because it sorts them; they must not be empty, and seconds must not
// be zero. For 100,000 events, p50 reads index 50,000 and p99 reads index 100,000 * 99 / 100 =
// 99,000. Multiplying before dividing keeps the integer index exact.
void report_latencies(benchmark::State& state, std::vector<double> latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["events_per_s"] = latencies.size() / seconds;
  state.counters["p50_us"] = latencies[latencies.size() / 2] * 1e6;
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
  state.SetIterationTime(seconds);
}

// The driver and the two tasks form a ring: the driver puts on `in`, the first task answers on
// `out`, the second emits, and the handler signals the driver through `arrivals`.
void BM_Echo_RawHopsAndEmit(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> latencies;
    latencies.reserve(kEchoEvents);
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      zc::AsyncQueue<RealtimeEvent> in;
      zc::AsyncQueue<RealtimeEvent> out;
      // Only the arrival counts; the char's value is never looked at.
      zc::AsyncQueue<char> arrivals;
      zintra_core::EventEmitter emitter;
      emitter.add_sync_handler([&](const zintra_core::Event&) { arrivals.put(1); });
      // Captures go in as parameters: a capturing lambda's closure dies before its coroutine runs.
      auto hop = zintra_ridizirad::realtime_session::test_kit::start_task(
          ex, [](zc::AsyncQueue<RealtimeEvent>& from, zc::AsyncQueue<RealtimeEvent>& to) -> Task<void> {
            for (;;) {
              RealtimeEvent event = co_await from.get();
              to.put(RealtimeEvent::output_text(event.payload()));
            }
          }(in, out));
      auto emit = zintra_ridizirad::realtime_session::test_kit::start_task(
          ex, [](zc::AsyncQueue<RealtimeEvent>& from, zintra_core::EventEmitter& sink) -> Task<void> {
            for (;;) {
              RealtimeEvent event = co_await from.get();
              zintra_core::Event e;
              e.value = event.payload();
              co_await sink.emit(e);
            }
          }(out, emitter));
      auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < kEchoEvents; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // The next event is put only after this one has arrived, so at most one is in flight. A
        // latency is therefore a full trip with no time spent queued behind other events.
        in.put(RealtimeEvent::input_text("chunk"));
        (void)co_await arrivals.get();
        latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Both tasks loop without end, so they have to be cancelled. They are joined before this
      // coroutine ends because they hold references to the queues and the emitter, which are its
      // locals.
      hop->cancel();
      emit->cancel();
      co_await hop->join();
      co_await emit->join();
    }());
    report_latencies(state, std::move(latencies), seconds);
  }
}
BENCHMARK(BM_Echo_RawHopsAndEmit)->UseManualTime()->Iterations(1);

// Drives the same one-at-a-time loop as BM_Echo_RawHopsAndEmit, but through the session classes.
// Only the push and the handler belong to the benchmark; everything between them is the session's
// own path.
void BM_Echo_Session(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> latencies;
    latencies.reserve(kEchoEvents);
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      zc::AsyncQueue<char> arrivals;
      auto emitter = std::make_shared<zintra_core::EventEmitter>();
      emitter->add_sync_handler([&](const zintra_core::Event&) { arrivals.put(1); });
      auto pushed = std::make_shared<EventInputStreamer>();
      InputStreamers inputs = zintra_ridizirad::realtime_session::test_kit::inputs_of(pushed);
      OutputStreamers outputs =
          zintra_ridizirad::realtime_session::test_kit::outputs_of(std::make_shared<EventOutputStreamer>(emitter));
      // Declared, like the streamer lists, in this coroutine, because run_echo takes all three by
      // reference and uses them until the join at the end.
      std::optional<EchoLoop> loop;
      auto run = zintra_ridizirad::realtime_session::test_kit::start_task(ex, run_echo(loop, inputs, outputs));
      while (!pushed->input_queue()) co_await zc::sleep(0.0);
      // Produces two arrivals, the marker and the event itself, and both have to be taken before
      // timing starts. One left over would let every later get return on the previous event's
      // signal, and the latencies would be off by one event.
      pushed->push(RealtimeEvent::input_text("warm-up"));
      (void)co_await arrivals.get();  // the marker
      (void)co_await arrivals.get();
      auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < kEchoEvents; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        pushed->push(RealtimeEvent::input_text("chunk"));
        (void)co_await arrivals.get();
        latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Sent after the total has been taken, so shutting the session down is not in the figure.
      pushed->push(RealtimeEvent::activity(zintra_ridizirad::realtime_session::RealtimeActivityType::TERMINATION));
      co_await run->join();
    }());
    report_latencies(state, std::move(latencies), seconds);
  }
}
BENCHMARK(BM_Echo_Session)->UseManualTime()->Iterations(1);

// ---- File output -------------------------------------------------------------------------------------

using zintra_ridizirad::realtime_session::output_streamer::FileOutputStreamer;
namespace fs = std::filesystem;

constexpr int kHourChunks = 36000;  // one hour of 100 ms chunks at 24 kHz, 16-bit mono

// The process id keeps runs in parallel processes apart. Creating a directory that already exists
// is not an error, so each benchmark can call this again after an earlier one has removed the
// directory.
fs::path bench_dir() {
  auto dir = fs::temp_directory_path() / ("zintra_realtime_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Kilobytes from a /proc/self/status line ("VmHWM:", "VmRSS:").
long status_kb(const std::string& key) {
  // The key must include the colon, because the number is parsed from right after it. For "VmRSS:
  // 1234 kB", stol skips the blanks and stops at the space before the unit, giving 1234.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  // Also the result when the status file cannot be opened, since the loop then reads no line.
  return 0;
}

// Resets the process's peak resident size to its current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FileOutput_RawSequentialWrite(benchmark::State& state) {
  const auto path = bench_dir() / "raw.wav";
  // The whole hour is built before the loop, so the timed part has only to open, write and close.
  std::vector<std::string> chunks(kHourChunks, std::string(4800, 'a'));
  for (auto _ : state) {
    // O_TRUNC empties the file first, so each iteration writes the full hour from the start
    // instead of extending the last one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const auto& chunk : chunks) benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
  }
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_FileOutput_RawSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FileOutput_CloseOneHourOfAudio(benchmark::State& state) {
  const auto dir = bench_dir();
  double extra_peak_mb = 0;
  for (auto _ : state) {
    // Filling the streamer with an hour of audio takes place while the timer is stopped; only the
    // close below is measured.
    state.PauseTiming();
    // A new streamer for each iteration, because closing it is the step being measured and needs a
    // full hour of audio to work on.
    FileOutputStreamer streamer(std::nullopt, dir);
    zc::syncify([&]() -> Task<void> {
      auto held382_0 = std::make_shared<RealtimeState>();
      co_await streamer.initialize(std::move(held382_0));
      for (int i = 0; i < kHourChunks; ++i) {
        const auto chunk = RealtimeEvent::output_audio(Bytes{std::string(4800, 'a')});
        co_await streamer.handle(chunk);
      }
    }());
    // The order matters: the peak is reset first, then the current size is read as the starting
    // level. Without the reset, VmHWM could still show a higher peak from filling the streamer or
    // from an earlier benchmark.
    reset_peak_rss();
    const long rss_before = status_kb("VmRSS:");
    state.ResumeTiming();
    zc::syncify(streamer.close());
    state.PauseTiming();
    // Both figures are in kB, so dividing by 1,024 gives MB: a level of 300,000 kB before and a
    // peak of 310,240 kB after give 10 MB. The largest of the iterations is kept.
    extra_peak_mb = std::max(extra_peak_mb, (status_kb("VmHWM:") - rss_before) / 1024.0);
    // The timer has to be running again when the iteration ends, as the next one begins by pausing
    // it.
    state.ResumeTiming();
  }
  state.counters["close_extra_peak_MB"] = extra_peak_mb;
  fs::remove_all(dir);
}
BENCHMARK(BM_FileOutput_CloseOneHourOfAudio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FileOutput_RawAppendLoop(benchmark::State& state) {
  const auto path = bench_dir() / "raw.txt";
  const std::string text = "a transcript delta ";
  for (auto _ : state) {
    // Opens and closes the file for each append, and O_APPEND places each write at the current
    // end. The file grows over the whole run, because nothing truncates it between iterations.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_FileOutput_RawAppendLoop);

// Sends the same 19-byte text per iteration as BM_FileOutput_RawAppendLoop, so the items per
// second of the two can be compared directly.
void BM_FileOutput_TextAppends(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto event = RealtimeEvent::output_text("a transcript delta ");
  zc::syncify([&]() -> Task<void> {
    // Local to the coroutine, so it is destroyed before the directory it writes to is removed
    // below.
    FileOutputStreamer streamer(std::nullopt, dir);
    auto held419_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held419_0));
    for (auto _ : state) co_await streamer.handle(event);
  }());
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_FileOutput_TextAppends);

}  // namespace

BENCHMARK_MAIN();
