#!/usr/bin/env bash
# Builds the project and runs the whole test suite. Installs the Debian packages it needs first.
#   scripts/test.sh              release-with-asserts build in build/, all tests
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"

source scripts/configure.sh
zintra_configure "${1:-}"
jobs=$(nproc)

cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# ctest pads each result line to the longest test name (parameterised tests have long ones):
# scripts/ctest-log.sed squeezes the padding so the log stays readable.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 | sed -uEf scripts/ctest-log.sed
