// EM framework costs beside raw baselines measured in the same run.
//
// Fusion: fuse() of 8 vectors x 3,072 dimensions (weighted average, and sum) beside a raw loop
// that adds the rows and scales once. Target: at most 1.5x the raw loop.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/package.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_core::Task;
using zintra_ridizirad::em_invoker::AverageVectorFuser;
using zintra_ridizirad::em_invoker::BaseVectorFuser;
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

}  // namespace

BENCHMARK_MAIN();
