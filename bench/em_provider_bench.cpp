// EM provider invokers beside the bare road, in the same run.
//
// LangChain: invoke() of 100 texts through LangChainEMInvoker with a model whose aembed_documents
// answers at once with ready vectors, beside a provider that returns the same vectors from its
// do_invoke through the same road (the scripted baseline). Target: at most 5 us per invoke above
// the baseline. Medians of 3.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/langchain_em_invoker.hpp"
#include "zintra_ridizirad/langchain_core/embeddings.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_core::Task;
using zintra_ridizirad::em_invoker::EMBatch;
using zintra_ridizirad::em_invoker::EMContent;
using zintra_ridizirad::em_invoker::EMInvokerOptions;
using zintra_ridizirad::em_invoker::LangChainEMInvoker;
using zintra_ridizirad::schema::Vector;

constexpr std::size_t kTexts = 100;

std::vector<Vector> ready_vectors() { return std::vector<Vector>(kTexts, Vector(8, 0.125)); }

std::vector<EMContent> bench_texts() {
  std::vector<EMContent> out;
  out.reserve(kTexts);
  for (std::size_t i = 0; i < kTexts; ++i) out.emplace_back("A sentence to embed, number " + std::to_string(i));
  return out;
}

// No info line per call: the benchmarks measure the road, not the console.
struct QuietProviderLogs {
  QuietProviderLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
const QuietProviderLogs kQuietProviderLogs;

// The scripted baseline: the same vectors from do_invoke.
class ScriptedBaselineInvoker : public zintra_ridizirad::em_invoker::BaseEMInvoker {
 public:
  static std::shared_ptr<ScriptedBaselineInvoker> create() { return make<ScriptedBaselineInvoker>(); }
  explicit ScriptedBaselineInvoker(Passkey key)
      : BaseEMInvoker(key, {zintra_ridizirad::schema::ModelProvider::LANGCHAIN, "embed-bench", "bench.Instant"},
                      EMInvokerOptions{}) {}
  static const zintra_ridizirad::em_invoker::EMInvokerClassInfo& info() {
    static const auto record = [] {
      auto info = base_class_info();
      info.class_name = "ScriptedBaselineInvoker";
      return info;
    }();
    return record;
  }
  const zintra_ridizirad::em_invoker::EMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  Task<std::vector<Vector>> do_invoke(const EMBatch&, const zintra_core::Kwargs&) override { co_return vectors_; }

 private:
  std::vector<Vector> vectors_ = ready_vectors();
};

// A LangChain model that answers at once with the same vectors.
class InstantEmbeddings final : public zintra_ridizirad::langchain_core::Embeddings {
 public:
  zintra_core::Json model_dump() const override { return {{"model", "embed-bench"}}; }
  std::string module_name() const override { return "bench"; }
  std::string class_name() const override { return "InstantEmbeddings"; }
  std::vector<std::vector<double>> embed_documents(const std::vector<std::string>&) override { return vectors_; }
  std::vector<double> embed_query(const std::string&) override { return vectors_.front(); }
  Task<std::vector<std::vector<double>>> aembed_documents(std::vector<std::string>, zintra_core::Kwargs) override {
    co_return vectors_;
  }

 private:
  std::vector<Vector> vectors_ = ready_vectors();
};

void run_invoke(benchmark::State& state, zintra_ridizirad::em_invoker::BaseEMInvoker& invoker) {
  const auto items = bench_texts();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker.invoke(items);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}

void BM_LangChainInvoke100(benchmark::State& state) {
  auto invoker = LangChainEMInvoker::create({.model = std::make_shared<InstantEmbeddings>()});
  run_invoke(state, *invoker);
}
BENCHMARK(BM_LangChainInvoke100)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ScriptedInvoke100(benchmark::State& state) {
  auto invoker = ScriptedBaselineInvoker::create();
  run_invoke(state, *invoker);
}
BENCHMARK(BM_ScriptedInvoke100)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
