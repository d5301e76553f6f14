#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each for a while, starting from the
# committed seeds (fuzz/seeds/<target>) and the local corpus.
#   fuzz/run.sh            60 seconds per target
#   fuzz/run.sh 10         10 seconds per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-build-fuzz}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
       -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}")
core=(src/zintra_core/json.cpp src/zintra_core/exceptions/exceptions.cpp)

# SSE parser, URL splitter, JSON entry and writers.
clang++ "${flags[@]}" fuzz/transport_fuzz.cpp \
  src/zintra_clients/transport/sse.cpp src/zintra_clients/transport/url.cpp \
  "${core[@]}" src/zintra_core/text/pyfmt.cpp \
  -licuuc -ldl -o "$out/transport_fuzz"

for target in transport_fuzz; do
  mkdir -p "$out/corpus/$target"
  "$out/$target" -max_total_time="$seconds" -max_len=8192 "$out/corpus/$target" "fuzz/seeds/$target"
done
