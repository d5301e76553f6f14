#!/usr/bin/env bash
# Builds and runs the transport benchmarks and prints each figure beside its target.
#   bench/run.sh                 build in build-bench/ (RelWithDebInfo) and run
#   BENCH_BUILD_DIR=dir bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTRA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target transport_bench >/dev/null
out=$(mktemp)
"$build/bench/transport_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def get(name, stat="median"):
    for key in (f"{name}_{stat}", name):
        if key in runs:
            return runs[key]
    raise KeyError(name)
print("SSE parsing (10,000 Responses-style text-delta events, one core):")
for chunk, label in ((16384, "16 KiB reads"), (1460, "1460-byte segments"), (1, "one byte at a time")):
    b = get(f"BM_SseParse/{chunk}")
    eps = b["items_per_second"]
    print(f"  {label:20s} {eps/1e6:8.2f} M events/s  {b['bytes_per_second']/1e6:8.1f} MB/s"
          f"  ratio to 2 M events/s target: {eps/2e6:5.2f}")
client = get("BM_HttpRoundTrip_Client/real_time")
raw = get("BM_HttpRoundTrip_RawBeast/real_time")
c, r = client["items_per_second"], raw["items_per_second"]
print("HTTP round trip on loopback, keep-alive, against the fake server:")
print(f"  our client {c:10.0f} req/s  ({1e6/c:6.1f} us each)")
print(f"  raw Beast  {r:10.0f} req/s  ({1e6/r:6.1f} us each)")
print(f"  overhead over the raw loop: {(r/c - 1)*100:5.1f} %  (target: within 20 %)")
s = get("BM_ConcurrentSseStreams/1000/iterations:1/real_time")
per = s["bytes_per_stream"]
print("1,000 concurrent SSE streams on one thread:")
print(f"  heap per in-flight stream: {per/1024:6.1f} KiB  ratio to 64 KiB target: {per/65536:5.2f}")
PY
rm -f "$out"
