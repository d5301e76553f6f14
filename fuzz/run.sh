#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each for a while.
#   fuzz/run.sh            60 seconds per target
#   fuzz/run.sh 10         10 seconds per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
  -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}" \
  fuzz/transport_fuzz.cpp src/zintra_clients/transport/sse.cpp src/zintra_clients/transport/url.cpp \
  src/zintra_core/exceptions/exceptions.cpp \
  -ldl -o "$out/transport_fuzz"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
  -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}" \
  fuzz/yaml_fuzz.cpp src/zintra_ridizirad/yaml/*.cpp src/zintra_ridizirad/utils/regex.cpp \
  src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp \
  -lyaml -lpcre2-8 -licuuc -ldl -o "$out/yaml_fuzz"
mkdir -p "$out/corpus-yaml"
"$out/transport_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus"
"$out/yaml_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-yaml"
