#!/usr/bin/env bash
# Builds and runs the transport and LM invoker benchmarks and prints each figure beside its raw
# baseline and target (CPU time of the benchmark thread; on a shared machine read the ratios).
#   bench/run.sh                 build in build-bench/ (RelWithDebInfo) and run
#   BENCH_BUILD_DIR=dir bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTRA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target transport_bench lm_invoke_bench lm_stream_bench stream_memory_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for bench in transport_bench lm_invoke_bench lm_stream_bench stream_memory_bench; do
  ZINTRA_LOG_LEVEL=warning "$build/bench/$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$out/$bench.json" --benchmark_out_format=json >/dev/null
done
python3 - "$out" <<'PY'
import json, os, sys
runs = {}
for name in ("transport_bench", "lm_invoke_bench", "lm_stream_bench", "stream_memory_bench"):
    runs.update({b["name"]: b for b in json.load(open(os.path.join(sys.argv[1], name + ".json")))["benchmarks"]})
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
print("1,000 streamed OpenAI Responses invokes on one thread, each held mid-answer (heap per stream;")
print("operator new's share in brackets; the rest, mostly Asio's coroutine frames, comes from aligned_alloc):")
for name, label in (("BM_HeldSseStreams/1000", "bare SSE streams of the same request (baseline)"),
                    ("BM_HeldStreamedInvokes/streams:1000/persistent:0", "invokes, a client per call (default)"),
                    ("BM_HeldStreamedInvokes/streams:1000/persistent:1", "invokes, one persistent client")):
    b = get(f"{name}/iterations:1/real_time")
    per = b["bytes_per_stream"]
    print(f"  {label:48s} {per/1024:6.1f} KiB ({b['new_bytes_per_stream']/1024:5.1f})"
          f"  ratio to 64 KiB target: {per/65536:5.2f}")

def us(name):
    b = get(name)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["cpu_time"] * scale
print("LM invoker road (ten messages, a provider that answers at once, no-op tracer):")
print(f"  invoke                 {us('BM_Invoke'):8.2f} us  (target 20 us: ratio {us('BM_Invoke')/20:5.2f})")
print(f"  invoke without timeout {us('BM_InvokeWithoutTimeout'):8.2f} us")
print(f"  raw provider call      {us('BM_InvokeRawProviderCall'):8.2f} us  (baseline)")
print(f"  one streamed event     {us('BM_StreamEventThroughChain'):8.3f} us  (target 0.25 us: ratio {us('BM_StreamEventThroughChain')/0.25:5.2f})")
print(f"  emit of a ready event  {us('BM_StreamEventRawEmit'):8.3f} us  (baseline)")
print("Chat-completions stream through the streaming buffer mixin (events/s, one core):")
for name, label in (("BM_RawSseParse", "raw SSE parsing of the same bytes (baseline)"),
                    ("BM_ChunkJsonRead", "json_loads of each chunk, alone"),
                    ("BM_MixinAlone", "the mixin alone, deltas already read"),
                    ("BM_MixinFromMemory", "provider loop over the bytes in memory"),
                    ("BM_SseFromLoopback", "transport alone from the loopback fake"),
                    ("BM_MixinFromLoopback", "provider loop from the loopback fake")):
    eps = get(name)["items_per_second"]
    print(f"  {label:45s} {eps/1e6:6.2f} M events/s")
eps = get("BM_MixinFromLoopback")["items_per_second"]
print(f"  end to end: ratio to the 1 M events/s target {eps/1e6:5.2f}")
PY
