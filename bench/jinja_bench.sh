#!/usr/bin/env bash
# Renders the benchmark chat template with this library's engine and with Python's Jinja2 (the
# same template, inputs and environment settings) and prints both times and the ratio.
# Usage: bench/jinja_bench.sh [build-dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
exe="${JINJA_BENCH_EXE:-$build/bench/jinja_bench}"
data="$root/tests/data/jinja/bench_chat.json"

cpp_json=$("$exe" --benchmark_filter='BM_ChatTemplateRender' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null)
pick() {
  python3 -c 'import json,sys; bs={b["name"]: b for b in json.loads(sys.argv[1])["benchmarks"]}; b=bs[sys.argv[2]]; print(b["real_time"] * {"ns":1,"us":1e3,"ms":1e6}[b["time_unit"]])' "$cpp_json" "$1"
}
cpp_ns=$(pick BM_ChatTemplateRender)
cpp_values_ns=$(pick BM_ChatTemplateRenderValues)

py_ns=$(python3 - "$data" "$root/tests/data/jinja" <<'PY'
import json, sys, timeit
sys.path.insert(0, sys.argv[2])
from generate_goldens import chat_env
case = json.load(open(sys.argv[1]))
template = chat_env().from_string(case["template"])
variables = case["variables"]
template.render(**variables)
number, best = 2000, None
for _ in range(5):
    t = timeit.timeit(lambda: template.render(**variables), number=number) / number
    best = t if best is None else min(best, t)
print(best * 1e9)
PY
)

python3 - "$cpp_ns" "$cpp_values_ns" "$py_ns" <<'PY'
import sys
cpp, cpp_values, py = (float(x) for x in sys.argv[1:4])
print("chat template render (system + 10 turns + 1 tool)")
print(f"  Python Jinja2 {__import__('jinja2').__version__}:                   {py / 1000:8.2f} us")
print(f"  engine, JSON variables converted:      {cpp / 1000:8.2f} us   ratio {py / cpp:5.1f}x")
print(f"  engine, variables already as values:   {cpp_values / 1000:8.2f} us   ratio {py / cpp_values:5.1f}x")
print("  target: ratio >= 10x")
PY
