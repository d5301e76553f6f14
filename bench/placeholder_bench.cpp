/*
 * Times calls to `version()`, keeping the result from being optimised away.
 */
#include <benchmark/benchmark.h>

#include "zintra_ridizirad/version.hpp"

static void BM_Version(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zintra_ridizirad::version());
}
BENCHMARK(BM_Version);
BENCHMARK_MAIN();
