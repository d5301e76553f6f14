#!/usr/bin/env bash
# The OpenAI realtime receive road beside openai-node's OpenAIRealtimeWS, in alternated rounds:
# each round runs the SDK (bench/openai_realtime_peer.mjs) against the benchmark's fake in
# `--serve` mode, then this library's receive loop and the bare Beast loop
# (build/bench/openai_realtime_bench, whose own fake runs in a child process). Every figure is the
# client's CPU per message; the machine's load is printed with each round. Not part of CI.
#   scripts/realtime-peer-bench.sh [build-dir] [rounds]     (default: build, 5)
# Needs Node.js and the SDKs of tests/sdk_check (npm ci there).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
bench="$build/bench/openai_realtime_bench"
if [[ ! -d tests/sdk_check/node_modules/openai ]]; then
  (cd tests/sdk_check && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
# The fake's standard input is a pipe from this shell: it stops when the script ends.
coproc FAKE { exec "$bench" --serve; }
read -r url <&"${FAKE[0]}"
for ((round = 1; round <= rounds; ++round)); do
  echo "round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
  node bench/openai_realtime_peer.mjs "$url" 1 |
    sed 's/^peer 1/  openai-node OpenAIRealtimeWS/'
  "$bench" --benchmark_filter='BM_(ReceiveAudioDeltasToAnOutputStreamer/10000/|BareBeast)' --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { gsub(/"/, "", $1); split($1, n, "/"); printf "  %s cpu_us_per_msg=%.2f\n", n[1], $3 * 1000 / 10000 }'
done
