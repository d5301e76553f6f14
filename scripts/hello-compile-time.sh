#!/usr/bin/env bash
# The compile cost of the smallest program a newcomer writes (docs/USER_GUIDE.md, "Running a call":
# one OpenAI LM invoker call from main through syncify), compiled as an installed consumer compiles
# it: `c++ -std=c++20 -O2 -I<prefix>/include -c`. Prints its preprocessed lines, GCC's allocated
# memory (a figure that does not move with the machine's load) and the median CPU-seconds (user +
# system) of N compiles at -O2, -O0 and -fsyntax-only. With a second header tree (a copy of
# include/ from another commit, or another checkout's include/), the two are compiled alternately
# in the same run, so that both medians see the same load.
#   scripts/hello-compile-time.sh [-n N] [INCLUDE_DIR [BASELINE_INCLUDE_DIR]]
# INCLUDE_DIR defaults to this checkout's include/ (with build/generated/include beside it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
if [[ "${1:-}" == "-n" ]]; then runs=$2; shift 2; fi
trees=("${1:-$root/include}")
[[ -n "${2:-}" ]] && trees+=("$2")
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/hello.cpp" <<'CPP'
#include <iostream>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"

using zintra_ridizirad::lm_invoker::OpenAILMInvoker;

int main() {
  auto invoker = OpenAILMInvoker::create({.model_name = "gpt-4.1-mini"});   // OPENAI_API_KEY
  auto output = zintra_core::concurrency::syncify(invoker->invoke("Say hello in five words."));
  std::cout << output.text() << "\n";
}
CPP

flags() { echo "-std=c++20 -I$1 -I$root/build/generated/include"; }
cpu() {  # CPU-seconds of one compile
  /usr/bin/time -o "$work/time" -f '%U %S' "$cxx" "$@" >/dev/null
  awk '{printf "%.2f", $1 + $2}' "$work/time"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

for tree in "${trees[@]}"; do
  # shellcheck disable=SC2046  # the flags are words
  lines=$("$cxx" $(flags "$tree") -E "$work/hello.cpp" | wc -l)
  # shellcheck disable=SC2046
  mem=$("$cxx" $(flags "$tree") -O2 -ftime-report -c "$work/hello.cpp" -o /dev/null 2>&1 | awk '/TOTAL/ {print $NF}')
  echo "$tree: $lines preprocessed lines, $mem allocated at -O2"
done
for mode in -O2 -O0 -fsyntax-only; do
  for i in "${!trees[@]}"; do : >"$work/times.$i"; done
  for ((run = 0; run < runs; run++)); do
    for i in "${!trees[@]}"; do
      # shellcheck disable=SC2046
      cpu $(flags "${trees[$i]}") "$mode" -c "$work/hello.cpp" -o "$work/hello.o" >>"$work/times.$i"
      echo >>"$work/times.$i"
    done
  done
  for i in "${!trees[@]}"; do
    echo "$mode ${trees[$i]}: median $(median <"$work/times.$i") CPU-s of $runs ($(tr '\n' ' ' <"$work/times.$i"))"
  done
done
