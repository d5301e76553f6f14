// The LangChain embeddings adapter's cost beside the invoker it wraps, in the same run.
//
// Asynchronous: aembed_documents() of one text (both flags off, a provider that answers at once)
// beside invoke() of the same text built into its content list by hand. Target: at most 1 us per
// call above it.
// Blocking: embed_documents() of one text beside syncify(invoke()) of the same list; syncify of a
// task that does nothing is measured alone as the blocking forms' own baseline. Medians of 3.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "instant_em_invoker.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/langchain/package.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_core::Task;
using zintra_ridizirad::em_invoker::EMContent;
using zintra_ridizirad::em_invoker::EMInvokerEmbeddings;
using zintra_ridizirad::schema::Vector;

// A provider that answers at once with one small vector per entry.
using zintra_bench::InstantEMInvoker;

// No info line per call: the benchmarks measure the calls, not the console.
struct QuietAdapterLogs {
  QuietAdapterLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
const QuietAdapterLogs kQuietAdapterLogs;

const std::vector<std::string> kOneText = {"A sentence to embed through the adapter."};

void BM_InvokeDirect(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      std::vector<EMContent> contents(kOneText.begin(), kOneText.end());
      auto call = invoker->invoke(std::move(contents));
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_InvokeDirect)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_AdapterAembedDocuments(benchmark::State& state) {
  EMInvokerEmbeddings embeddings(InstantEMInvoker::create());
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = embeddings.aembed_documents(kOneText);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_AdapterAembedDocuments)->Repetitions(3)->ReportAggregatesOnly(true);

Task<int> nothing() { co_return 0; }

void BM_SyncifyAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc::syncify(nothing()));
}
BENCHMARK(BM_SyncifyAlone)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_InvokeDirectSyncified(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create();
  for (auto _ : state) {
    std::vector<EMContent> contents(kOneText.begin(), kOneText.end());
    benchmark::DoNotOptimize(zc::syncify(invoker->invoke(std::move(contents))));
  }
}
BENCHMARK(BM_InvokeDirectSyncified)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_AdapterEmbedDocuments(benchmark::State& state) {
  EMInvokerEmbeddings embeddings(InstantEMInvoker::create());
  for (auto _ : state) benchmark::DoNotOptimize(embeddings.embed_documents(kOneText));
}
BENCHMARK(BM_AdapterEmbedDocuments)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
