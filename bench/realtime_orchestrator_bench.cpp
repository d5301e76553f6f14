// The orchestrators' output loop beside its raw baseline, measured in the same run: 200,000 small
// output events put on the output queue and taken by `stream_output`, which reads the interruption
// flag under its lock for each and hands each to two no-op output streamers, against a bare
// RealtimeEventQueue put/get loop of the same events. Goal: at least 300,000 events/s on one core,
// and at most 3x the bare loop (the extra cost is the flag's lock and the awaits).
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"

namespace {

using zintra_core::Task;
using namespace zintra_ridizirad::realtime_session;
namespace zc = zintra_core::concurrency;

// At the goal of 300,000 events/s, one iteration has to finish within about 0.67 s.
constexpr std::size_t kEvents = 200'000;

// Called once per iteration and before the clock starts, because both benchmarks move the events
// into their queue and leave the vector with emptied ones.
std::vector<RealtimeEvent> make_events() {
  std::vector<RealtimeEvent> events;
  events.reserve(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) events.push_back(RealtimeEvent::output_text("d"));
  return events;
}

// Counts events and signals once, when the count reaches `target`. The default target of 0 means
// no signal: the count is raised before the comparison, so the first value compared is 1.
class NoopOutputStreamer : public BaseOutputStreamer {
 public:
  std::size_t target = 0;
  std::size_t handled = 0;
  std::shared_ptr<zc::AsyncEvent> all_handled = std::make_shared<zc::AsyncEvent>();
  Task<void> handle(RealtimeEvent) override {
    if (++handled == target) all_handled->set();
    co_return;
  }
};

// Gives the benchmark an object on which to call stream_output. That loop is started directly,
// without start(), so the send loop below plays no part in the measurement.
class BenchOrchestrator : public RealtimeOrchestratorBase {
 public:
  BenchOrchestrator(zc::TaskGroupScope& group, std::shared_ptr<RealtimeEventQueue> in, std::shared_ptr<RealtimeEventQueue> out,
                    const InputStreamers& inputs, const OutputStreamers& outputs, std::shared_ptr<RealtimeState> state,
                    zintra_core::Logger logger)
      : RealtimeOrchestratorBase(group, std::move(in), std::move(out), inputs, outputs, std::move(state),
                                 std::move(logger)) {}

 protected:
  Task<void> send_model_input() override {
    for (;;) co_await zc::sleep(3600.0);
  }
};

void BM_StreamOutput(benchmark::State& state) {
  for (auto _ : state) {
    auto events = make_events();
    auto first = std::make_shared<NoopOutputStreamer>();
    auto second = std::make_shared<NoopOutputStreamer>();
    // Only the last streamer in the list gets a target; its 200,000th event ends the timed span.
    second->target = kEvents;
    OutputStreamers outputs{first, second};
    InputStreamers inputs;
    auto rt_state = std::make_shared<RealtimeState>();
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      auto output_queue = std::make_shared<RealtimeEventQueue>();
      // Declared outside the scope's lambda so that the orchestrator outlives the group task
      // running its stream_output.
      std::optional<BenchOrchestrator> orchestrator;
      auto running = zc::task_group_scope(co_await boost::asio::this_coro::executor,
                                          [&](zc::TaskGroupScope& group) -> Task<void> {
        orchestrator.emplace(group, std::make_shared<RealtimeEventQueue>(), output_queue, inputs, outputs, rt_state,
                             zintra_core::LoggerManager().get_logger("bench"));
        // The streamers are initialized before the clock starts and before the output loop can
        // hand them an event.
        for (const auto& streamer : outputs) {
          auto initializing = streamer->initialize(rt_state);
          co_await std::move(initializing);
        }
        const auto begin = std::chrono::steady_clock::now();
        auto loop = group.create_task(orchestrator->stream_output());
        // put_nowait is not awaited, so this coroutine does not suspend while filling. The timed
        // span covers both filling the queue and draining it, as in BM_BareQueueLoop.
        for (auto& event : events) output_queue->put_nowait(std::move(event));
        auto waiting = second->all_handled->wait();
        co_await std::move(waiting);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // The output loop does not end by itself when the queue is empty, so it is cancelled to
        // let the task group finish.
        loop.cancel();
      });
      co_await std::move(running);
    }());
    state.SetIterationTime(seconds);
    // The clock stops on the second streamer's count alone, so this checks that the first one
    // received just as many events.
    if (first->handled != kEvents) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_StreamOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Fills and drains in the same order as BM_StreamOutput, but with no orchestrator, state or
// streamers, so the ratio of the two shows what those add.
void BM_BareQueueLoop(benchmark::State& state) {
  for (auto _ : state) {
    auto events = make_events();
    double seconds = 0;
    std::size_t taken = 0;
    zc::syncify([&]() -> Task<void> {
      auto queue = std::make_shared<RealtimeEventQueue>();
      const auto begin = std::chrono::steady_clock::now();
      for (auto& event : events) queue->put_nowait(std::move(event));
      for (std::size_t i = 0; i < kEvents; ++i) {
        auto getting = queue->get();
        RealtimeEvent event = co_await std::move(getting);
        // Reads each payload so that the taken event is really used. With one byte per event the
        // sum ends at 200,000.
        taken += event.payload().size();
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }());
    benchmark::DoNotOptimize(taken);
    state.SetIterationTime(seconds);
  }
  // 5 iterations * 200,000 events = 1,000,000 items, the same as for BM_StreamOutput.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_BareQueueLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
