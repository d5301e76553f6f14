// A streamed call of the LangChain invoker over 10,000 chunks from the in-memory fake chat model
// (tests/support/langchain_fake.hpp): a content event per chunk through the output transformer
// chain to a synchronous no-op handler, and the chunks added up in place. Beside it, in the same
// run, the raw baseline: iterating the fake's chunk stream alone. Target: at least 1 M chunks/s
// for the streamed call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/langchain_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp"

namespace {

namespace fake = zintra_test_support::langchain;
namespace lc = zintra_ridizirad::langchain_core;
using zintra_core::concurrency::syncify;

constexpr int kChunks = 10000;

std::vector<lc::AIMessageChunk> make_chunks() {
  std::vector<lc::AIMessageChunk> chunks;
  chunks.reserve(kChunks);
  const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
  for (int i = 0; i < kChunks; ++i) chunks.push_back(fake::chunk(words[i % 10]));
  return chunks;
}

void BM_LangChainStreamedInvoke(benchmark::State& state) {
  const auto chunks = make_chunks();
  auto chat = fake::FakeChatModel::create();
  auto invoker = zintra_ridizirad::lm_invoker::LangChainLMInvoker::create({.model = chat});
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  std::size_t events = 0;
  emitter->add_sync_handler([&events](const zintra_core::Event&) { ++events; });
  for (auto _ : state) {
    state.PauseTiming();
    chat->script({fake::FakeReply::stream(chunks)});
    state.ResumeTiming();
    auto call = invoker->invoke(std::string("q"), {.event_emitter = emitter});
    auto out = syncify(std::move(call));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LangChainStreamedInvoke)->Unit(benchmark::kMillisecond);

// The raw baseline: the fake's stream read to its end, nothing else.
void BM_IterateFakeAlone(benchmark::State& state) {
  const auto chunks = make_chunks();
  for (auto _ : state) {
    state.PauseTiming();
    auto stream = std::make_unique<fake::FakeChunkStream>(chunks, nullptr, 0);
    state.ResumeTiming();
    std::size_t seen = syncify([&]() -> zintra_core::Task<std::size_t> {
      std::size_t count = 0;
      while (true) {
        auto reading = stream->next();
        auto chunk = co_await std::move(reading);
        if (!chunk) break;
        ++count;
      }
      co_return count;
    }());
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_IterateFakeAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Warnings only, as the other invoker benchmarks run: the road logs nothing per chunk anyway.
  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
