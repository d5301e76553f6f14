#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each for a while, starting from the
# committed seeds (fuzz/seeds/<target>, where there are any) and the local corpus.
#   fuzz/run.sh            60 seconds per target
#   fuzz/run.sh 10         10 seconds per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$out"
common=(-std=c++20 -g -O1 -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}")
flags=("${common[@]}" -fsanitize=fuzzer,address,undefined)
# Clang 14 cannot emit coroutines under UndefinedBehaviorSanitizer ("Cannot represent a
# difference across sections"): the coroutine-based HTTP target runs under AddressSanitizer only.
coroutine_flags=("${common[@]}" -fsanitize=fuzzer,address)
core=(src/zintra_core/json_depth.cpp src/zintra_core/exceptions/exceptions.cpp)

# SSE parser, URL splitter, JSON entry and writers.
clang++ "${flags[@]}" fuzz/transport_fuzz.cpp \
  src/zintra_clients/transport/sse.cpp src/zintra_clients/transport/url.cpp \
  "${core[@]}" src/zintra_core/text/pyfmt.cpp \
  -licuuc -ldl -o "$out/transport_fuzz" &
transport_build=$!
# The HTTP client against a loopback server sending the data; JSON lines.
clang++ "${coroutine_flags[@]}" fuzz/http_fuzz.cpp \
  src/zintra_clients/transport/http_client.cpp src/zintra_clients/transport/http_messages.cpp \
  src/zintra_clients/transport/response_stream.cpp src/zintra_clients/transport/net.cpp \
  src/zintra_clients/transport/errors.cpp src/zintra_clients/transport/sse.cpp \
  src/zintra_clients/transport/url.cpp src/zintra_clients/version.cpp \
  "${core[@]}" src/zintra_core/text/base64.cpp src/zintra_core/utils/validation.cpp \
  -lboost_url -lssl -lcrypto -lz -ldl -o "$out/http_fuzz" &
http_build=$!
# The YAML loader.
clang++ "${flags[@]}" fuzz/yaml_fuzz.cpp src/zintra_ridizirad/yaml/*.cpp src/zintra_ridizirad/utils/regex.cpp \
  src/zintra_core/text/pyfmt.cpp "${core[@]}" \
  -lyaml -lpcre2-8 -licuuc -ldl -o "$out/yaml_fuzz" &
yaml_build=$!
wait "$transport_build"
wait "$http_build"
wait "$yaml_build"

for target in transport_fuzz http_fuzz yaml_fuzz; do
  mkdir -p "$out/corpus/$target"
  seeds=()
  [[ -d "fuzz/seeds/$target" ]] && seeds=("fuzz/seeds/$target")
  "$out/$target" -max_total_time="$seconds" -max_len=8192 "$out/corpus/$target" "${seeds[@]}"
done
