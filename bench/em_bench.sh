#!/usr/bin/env bash
# Fuses 8 vectors of 3,072 dimensions (weighted average, and sum) with this library's fusers and
# with NumPy's np.average/np.sum on the same shape, and prints both times and the ratios.
# Usage: bench/em_bench.sh [build-dir]   (default: build; needs Debian's python3-numpy)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
exe="${EM_BENCH_EXE:-$build/bench/em_bench}"

cpp_json=$("$exe" --benchmark_filter='BM_Fuse(WeightedAverage|Sum)$' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null)
pick() {
  /usr/bin/python3 -c 'import json,sys; bs={b["name"]: b for b in json.loads(sys.argv[1])["benchmarks"]}; b=bs[sys.argv[2]]; print(b["real_time"] * {"ns":1,"us":1e3,"ms":1e6}[b["time_unit"]])' "$cpp_json" "$1"
}
cpp_average_ns=$(pick BM_FuseWeightedAverage)
cpp_sum_ns=$(pick BM_FuseSum)

read -r py_average_ns py_sum_ns < <(/usr/bin/python3 - <<'PY'
import timeit
import numpy as np
rng = np.random.default_rng(42)
vectors = rng.uniform(-1.0, 1.0, size=(8, 3072)).tolist()
weights = [0.3, 0.1, 0.2, 0.05, 0.15, 0.05, 0.1, 0.05]
# As the fusers' NumPy form runs: a list of lists in, a list out.
average = lambda: np.average(np.array(vectors), axis=0, weights=weights).tolist()
total = lambda: np.array(vectors).sum(axis=0).tolist()
def best(f, number=200):
    return min(timeit.timeit(f, number=number) / number for _ in range(5)) * 1e9
print(best(average), best(total))
PY
)

printf 'weighted average: %.1f us (library) vs %.1f us (NumPy): %.1fx\n' \
  "$(echo "$cpp_average_ns / 1000" | bc -l)" "$(echo "$py_average_ns / 1000" | bc -l)" "$(echo "$py_average_ns / $cpp_average_ns" | bc -l)"
printf 'sum:              %.1f us (library) vs %.1f us (NumPy): %.1fx\n' \
  "$(echo "$cpp_sum_ns / 1000" | bc -l)" "$(echo "$py_sum_ns / 1000" | bc -l)" "$(echo "$py_sum_ns / $cpp_sum_ns" | bc -l)"
