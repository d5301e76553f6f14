// VodIzoDMInvoker under load: 32 concurrent invokes on one invoker whose decider takes 5 ms per
// decision (the invoker serialises them), beside 32 sequential direct calls of the same decider;
// and the latency of an unrelated asyncify no-op issued while the 32 wait, beside the same no-op
// on an idle pool. Goal: concurrent invokes ≤ 1.15× the sequential direct calls (wall time), and
// the no-op unaffected by the waiters (they wait on the loop, not on pool threads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "zintra_clients/vodizo/vodizo.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/vodizo_dm_invoker.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_clients::vodizo::Question;
using zintra_core::Json;
using zintra_core::Task;
using zintra_ridizirad::dm_invoker::VodIzoDMInvoker;
namespace schema = zintra_ridizirad::schema;

constexpr int kRequests = 32;

class FiveMsDecider final : public zintra_clients::vodizo::Decider {
 public:
  Json decide(const Json&, const std::vector<Question>&, const Json&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {{"decisions", {{{"p_true", 0.5}}}}};
  }
};

std::shared_ptr<VodIzoDMInvoker> make_invoker() {
  static const bool registered = [] {
    zintra_clients::vodizo::register_vodizo_implementation(
        [](const Json&, const Json&) { return std::make_unique<FiveMsDecider>(); });
    return true;
  }();
  (void)registered;
  return VodIzoDMInvoker::create(
      {.model_name = "bench", .base_url = "http://127.0.0.1:9/v1", .api_key = zintra_core::SecretStr("k")});
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_VodIzoConcurrentInvokes(benchmark::State& state) {
  auto invoker = make_invoker();
  const schema::DMQuestions questions = {{"q", schema::DMQuestion::noul("Is it?")}};
  double noop_total = 0;
  for (auto _ : state) {
    zc::syncify([&]() -> Task<void> {
      std::vector<Task<void>> tasks;
      for (int i = 0; i < kRequests; ++i)
        tasks.push_back([](std::shared_ptr<VodIzoDMInvoker> inv, const schema::DMQuestions& q) -> Task<void> {
          auto call = inv->invoke("state", q);
          benchmark::DoNotOptimize(co_await std::move(call));
        }(invoker, questions));
      tasks.push_back([](double& total) -> Task<void> {
        auto settle = zc::sleep(0.02);  // the 32 are waiting by now
        co_await std::move(settle);
        const auto start = std::chrono::steady_clock::now();
        auto noop = zc::asyncify([] { return 0; })();
        co_await std::move(noop);
        total += micros_since(start);
      }(noop_total));
      auto all = zc::parallel_gather(std::move(tasks));
      co_await std::move(all);
    }());
  }
  state.counters["noop_while_busy_us"] = noop_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VodIzoConcurrentInvokes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same decider called 32 times in a row, directly.
void BM_VodIzoSequentialDirectCalls(benchmark::State& state) {
  FiveMsDecider decider;
  const std::vector<Question> questions = {Question::noul("Is it?", "q")};
  const Json kwargs = Json::object();
  for (auto _ : state)
    for (int i = 0; i < kRequests; ++i) benchmark::DoNotOptimize(decider.decide("state", questions, kwargs));
}
BENCHMARK(BM_VodIzoSequentialDirectCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

// The no-op on an idle pool.
void BM_AsyncifyNoopIdle(benchmark::State& state) {
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto noop = zc::asyncify([] { return 0; })();
      benchmark::DoNotOptimize(co_await std::move(noop));
    }
  }());
}
BENCHMARK(BM_AsyncifyNoopIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
