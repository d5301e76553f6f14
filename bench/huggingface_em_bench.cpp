// The HuggingFace EM invoker's fan-out beside its ideal, computed in the same run.
//
// 1,000 texts against a loopback fake that answers each request after a fixed delay d (100 ms:
// the fixed cost of a round on a busy machine, about 10 ms, stays well inside the margin). The
// invoker sends one request per text, at most the transport's connections per host (the pool
// size) in flight, so the ideal wall time is ceil(1000 / pool) x d. Goal: wall time <= 1.2x the
// ideal; the counter "x_ideal" is the measured time over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/huggingface_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/huggingface_em_invoker.hpp"

namespace {

using zintra_core::concurrency::syncify;
using zintra_ridizirad::em_invoker::HuggingFaceEMInvoker;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;

constexpr std::size_t kTexts = 1000;
constexpr zintra_test_support::Ms kDelay{100};

void BM_HuggingFaceFanOut(benchmark::State& state) {
  FakeServer server;
  server.on("POST", "/e", [](const RecordedRequest& request) {
    Reply reply = Reply::json(zintra_test_support::huggingface_fake::vector_of(request.json->at("inputs").get<std::string>()));
    reply.head_delay = kDelay;
    return reply;
  });
  auto invoker = HuggingFaceEMInvoker::create({.model_name = "sentence-transformers/all-MiniLM-L6-v2",
                                               .api_key = zintra_core::SecretStr("hf_bench_token"),
                                               .model_kwargs = zintra_core::Kwargs{{"base_url", server.url("/e")}}});
  std::vector<zintra_ridizirad::schema::EMContent> texts;
  for (std::size_t i = 0; i < kTexts; ++i) texts.emplace_back("text number " + std::to_string(i));
  const std::size_t pool = zintra_clients::transport::ClientOptions{}.max_connections_per_host;
  const double ideal = static_cast<double>((kTexts + pool - 1) / pool) * std::chrono::duration<double>(kDelay).count();
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto vectors = syncify(invoker->invoke(texts));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(vectors);
    worst = std::max(worst, wall / ideal);
  }
  state.counters["ideal_ms"] = ideal * 1000;
  state.counters["x_ideal"] = worst;
}
BENCHMARK(BM_HuggingFaceFanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
