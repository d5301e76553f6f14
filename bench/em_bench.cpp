// EM framework costs beside raw baselines measured in the same run.
//
// Fusion: fuse() of 8 vectors x 3,072 dimensions (weighted average, and sum) beside a raw loop
// that adds the rows and scales once. Target: at most 1.5x the raw loop.
// Preparation: prepare_vector_fusion() and truncate_input() over 10,000 items (half of them
// pairs) beside a plain copy of the list. Target: at most 100 ns per item above the copy.
// Truncation: truncate_string() of 1 MiB of multilingual text to 8,192 code points beside
// pyfmt::code_point_count over the kept prefix. Target: at most 2x the count.
// The road: invoke() of 1 and of 1,000 texts with a provider that answers at once, beside
// awaiting its do_invoke() directly. Target: at most 20 us + 0.2 us per item above it. Fusion of
// 500 pairs of 1,536-dimension vectors with a sum fuser (fuse_vectors()) beside a plain loop.
// Target: at most 5 us per group above it. Medians of 3.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstring>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "instant_em_invoker.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/package.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_core::Task;
using zintra_ridizirad::em_invoker::AverageVectorFuser;
using zintra_ridizirad::em_invoker::BaseVectorFuser;
using zintra_ridizirad::em_invoker::EMBatch;
using zintra_ridizirad::em_invoker::EMContent;
using zintra_ridizirad::em_invoker::EMContentItem;
using zintra_ridizirad::em_invoker::EMInvokerOptions;
using zintra_ridizirad::em_invoker::SumVectorFuser;
using zintra_ridizirad::schema::Vector;

std::vector<Vector> random_vectors(std::size_t count, std::size_t dimension) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Vector> vectors(count, Vector(dimension));
  for (auto& vector : vectors)
    for (double& x : vector) x = uniform(rng);
  return vectors;
}

// Freed memory stays with the process: on this machine returning and faulting back the heap's top
// each iteration costs more than the arithmetic measured, for the baselines and the library alike.
const int kKeepHeap = mallopt(M_TRIM_THRESHOLD, 1 << 30) + mallopt(M_MMAP_THRESHOLD, 1 << 30);

const std::vector<double> kWeights = {0.3, 0.1, 0.2, 0.05, 0.15, 0.05, 0.1, 0.05};

// fuse() takes its vectors by value, as the invoker hands each group its own list; the copy is
// part of what a fusion costs and the raw baseline copies too.
void run_fuse(benchmark::State& state, const BaseVectorFuser& fuser) {
  const auto vectors = random_vectors(8, 3072);
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto fusing = fuser.fuse(vectors);
      benchmark::DoNotOptimize(co_await std::move(fusing));
    }
  }());
}

void BM_FuseWeightedAverage(benchmark::State& state) { run_fuse(state, AverageVectorFuser(kWeights)); }
BENCHMARK(BM_FuseWeightedAverage);

void BM_FuseSum(benchmark::State& state) { run_fuse(state, SumVectorFuser()); }
BENCHMARK(BM_FuseSum);

// Baseline: a copy of the input, then row sums (weighted) and one scale.
void BM_RawWeightedAverage(benchmark::State& state) {
  const auto vectors = random_vectors(8, 3072);
  for (auto _ : state) {
    std::vector<Vector> input = vectors;
    Vector out(input[0].size());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = input[0][j] * kWeights[0];
    for (std::size_t i = 1; i < input.size(); ++i)
      for (std::size_t j = 0; j < out.size(); ++j) out[j] += input[i][j] * kWeights[i];
    double scale = 0.0;
    for (double w : kWeights) scale += w;
    for (double& x : out) x /= scale;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawWeightedAverage);

void BM_RawSum(benchmark::State& state) {
  const auto vectors = random_vectors(8, 3072);
  for (auto _ : state) {
    std::vector<Vector> input = vectors;
    Vector out = input[0];
    for (std::size_t i = 1; i < input.size(); ++i)
      for (std::size_t j = 0; j < out.size(); ++j) out[j] += input[i][j];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawSum);

// On ready data: the fusion alone, its input list built before the clock starts (as NumPy's
// np.sum/np.average run on an ndarray that exists already; bench/fuser_numpy.py times those on the
// same shapes), beside a hand-vectorised loop over the same rows. Target: at most 1.2x NumPy.
using V2 = double __attribute__((vector_size(16)));

V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

// The baseline: the rows added (times their weights) two lanes at a time, eight elements a step.
Vector raw_fuse(const std::vector<Vector>& rows, const std::vector<double>* weights) {
  const std::size_t n = rows[0].size();
  Vector out(n);
  double* o = out.data();
  const double w0 = weights ? (*weights)[0] : 1.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double* r = rows[i].data();
    const double w = weights ? (*weights)[i] : 1.0;
    const V2 wv = {w, w};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
      for (std::size_t k = 0; k < 8; k += 2)
        store2(o + j + k, i == 0 ? load2(r + j + k) * wv : load2(o + j + k) + load2(r + j + k) * wv);
    for (; j < n; ++j) o[j] = i == 0 ? r[j] * w0 : o[j] + r[j] * w;
  }
  if (weights) {
    double scale = 0.0;
    for (double w : *weights) scale += w;
    const V2 sv = {scale, scale};
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) store2(o + j, load2(o + j) / sv);
    for (; j < n; ++j) o[j] /= scale;
  }
  return out;
}

void run_fuse_ready(benchmark::State& state, const BaseVectorFuser& fuser) {
  const auto vectors = random_vectors(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      std::vector<Vector> input = vectors;
      const auto begin = std::chrono::steady_clock::now();
      auto fusing = fuser.fuse(std::move(input));
      Vector out = co_await std::move(fusing);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      benchmark::DoNotOptimize(out.data());
    }
  }());
}

void run_raw_ready(benchmark::State& state, bool weighted) {
  const auto vectors = random_vectors(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::vector<double> weights(vectors.size(), 0.125);
  for (auto _ : state) {
    std::vector<Vector> input = vectors;
    const auto begin = std::chrono::steady_clock::now();
    Vector out = raw_fuse(input, weighted ? &weights : nullptr);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    benchmark::DoNotOptimize(out.data());
  }
}

void shapes(benchmark::internal::Benchmark* b) {
  b->Args({2, 1536})->Args({8, 3072})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void BM_FuseSumReadyData(benchmark::State& state) { run_fuse_ready(state, SumVectorFuser()); }
BENCHMARK(BM_FuseSumReadyData)->Apply(shapes);
void BM_RawSumReadyData(benchmark::State& state) { run_raw_ready(state, false); }
BENCHMARK(BM_RawSumReadyData)->Apply(shapes);
void BM_FuseWeightedAverageReadyData(benchmark::State& state) {
  run_fuse_ready(state, AverageVectorFuser(std::vector<double>(static_cast<std::size_t>(state.range(0)), 0.125)));
}
BENCHMARK(BM_FuseWeightedAverageReadyData)->Apply(shapes);
void BM_RawWeightedAverageReadyData(benchmark::State& state) { run_raw_ready(state, true); }
BENCHMARK(BM_RawWeightedAverageReadyData)->Apply(shapes);


// ---- Fusion blueprint, truncation (the invoker's own steps) ----------------------------------

// An invoker whose provider answers at once with one small vector per entry; its steps are opened
// to the benchmarks.
using zintra_bench::InstantEMInvoker;

// No info line per call: the benchmarks measure the road, not the console.
struct QuietLogs {
  QuietLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
const QuietLogs kQuietLogs;

// 10,000 caller items: 5,000 texts and 5,000 pairs of a text and an image.
std::vector<EMContent> mixed_items() {
  auto image = std::make_shared<zintra_ridizirad::schema::Attachment>();
  image->data = std::string(1024, 'x');
  image->mime_type = "image/png";
  std::vector<EMContent> items;
  items.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    std::string text = "A caption of a few words, number " + std::to_string(i);
    if (i % 2) items.emplace_back(std::vector<EMContentItem>{std::move(text), image});
    else items.emplace_back(std::move(text));
  }
  return items;
}

void BM_CopyContent(benchmark::State& state) {
  const auto items = mixed_items();
  for (auto _ : state) {
    std::vector<EMContent> copy = items;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_CopyContent);

void BM_PrepareFusionAndTruncate(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create({.truncation_config = zintra_ridizirad::schema::TruncationConfig({.max_length = 64}),
                                           .vector_fuser = zintra_ridizirad::schema::VectorFuserType::SUM});
  const auto items = mixed_items();
  for (auto _ : state) {
    std::vector<EMContent> copy = items;
    auto [flattened, blueprint] = invoker->prepare_vector_fusion(std::move(copy));
    auto truncated = invoker->truncate_input(std::move(flattened));
    benchmark::DoNotOptimize(truncated);
    benchmark::DoNotOptimize(blueprint);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_PrepareFusionAndTruncate);

// 1 MiB of multilingual UTF-8 (Latin with accents, Cyrillic, CJK, Arabic, emoji).
std::string multilingual_text() {
  const std::string piece =
      "Ein Büchlein über Café und Crème. Привет, мир! 你好，世界。مرحبا بالعالم 😀🚀 and plain ASCII words. ";
  std::string text;
  while (text.size() < (1u << 20)) text += piece;
  return text;
}

constexpr std::int64_t kKeptCodePoints = 8192;

void BM_TruncateString(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create({.truncation_config = zintra_ridizirad::schema::TruncationConfig({.max_length = kKeptCodePoints})});
  const std::string text = multilingual_text();
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    std::string kept = invoker->truncate_string(std::move(copy));
    benchmark::DoNotOptimize(kept);
    state.PauseTiming();
    kept = std::string();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TruncateString);

// Baseline: counting the code points of the kept prefix, with the same timing pauses.
void BM_CodePointCountOfKeptPrefix(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create({.truncation_config = zintra_ridizirad::schema::TruncationConfig({.max_length = kKeptCodePoints})});
  const std::string prefix = invoker->truncate_string(multilingual_text());
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = prefix;
    state.ResumeTiming();
    benchmark::DoNotOptimize(zintra_core::pyfmt::code_point_count(copy));
    state.PauseTiming();
    copy = std::string();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CodePointCountOfKeptPrefix);


// ---- The invocation road ---------------------------------------------------------------------

std::vector<EMContent> texts(std::size_t count) {
  std::vector<EMContent> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back("A sentence to embed, number " + std::to_string(i));
  return out;
}

void run_invoke(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create({});
  const auto items = texts(static_cast<std::size_t>(state.range(0)));
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->invoke(items);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
void BM_Invoke(benchmark::State& state) { run_invoke(state); }
BENCHMARK(BM_Invoke)->Arg(1)->Arg(1000)->Repetitions(3)->ReportAggregatesOnly(true);

// Baseline: the same provider awaited directly with the batch the road would build (the caller's
// list copied into it, as invoke takes its own).
void BM_DoInvokeDirect(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create({});
  const auto items = texts(static_cast<std::size_t>(state.range(0)));
  const zintra_core::Kwargs hyperparameters;
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      EMBatch batch(items.begin(), items.end());
      auto call = invoker->do_invoke(std::move(batch), hyperparameters);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_DoInvokeDirect)->Arg(1)->Arg(1000)->Repetitions(3)->ReportAggregatesOnly(true);

// 500 pairs of 1,536-dimension vectors, as a provider returns them for 500 two-member tuples.
struct PairsFixture {
  std::vector<Vector> vectors = random_vectors(1000, 1536);
  zintra_ridizirad::em_invoker::FusionBlueprint blueprint = [] {
    zintra_ridizirad::em_invoker::FusionBlueprint out;
    for (std::size_t i = 0; i < 500; ++i) out.emplace_back(std::vector<std::size_t>{2 * i, 2 * i + 1});
    return out;
  }();
};

void BM_FuseVectorsPairs(benchmark::State& state) {
  auto invoker = InstantEMInvoker::create({.vector_fuser = zintra_ridizirad::schema::VectorFuserType::SUM});
  const PairsFixture data;
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto fusing = invoker->fuse_vectors(data.vectors, data.blueprint);
      benchmark::DoNotOptimize(co_await std::move(fusing));
    }
  }());
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_FuseVectorsPairs)->Repetitions(3)->ReportAggregatesOnly(true);

// Baseline: the same copy of the provider's list, then one sum per pair in a plain loop.
void BM_RawFusePairs(benchmark::State& state) {
  const PairsFixture data;
  for (auto _ : state) {
    std::vector<Vector> vectors = data.vectors;
    std::vector<Vector> out;
    out.reserve(500);
    for (std::size_t i = 0; i < 500; ++i) {
      Vector sum = std::move(vectors[2 * i]);
      const Vector& other = vectors[2 * i + 1];
      for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += other[j];
      out.push_back(std::move(sum));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_RawFusePairs)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
