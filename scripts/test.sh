#!/usr/bin/env bash
# Builds the project and runs the whole test suite. Installs the Debian packages it needs first.
#   scripts/test.sh              release-with-asserts build in build/, all tests
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --clang      the same suite built with Debian's clang in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"

source scripts/configure.sh
zintra_configure "${1:-}"
jobs=$(nproc)

cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ "${1:-}" == "--sanitize" ]]; then
  # The sanitizers' frames are several times larger than the release build's (a redzone around
  # every local): the tests that nest values up to the library's depth bounds (4,000 levels of a
  # request body, chains of references) need more than the default 8 MiB there.
  ulimit -s 65536 2>/dev/null || ulimit -s "$(ulimit -H -s)" || true
fi
# ctest pads each result line to the longest test name (parameterised tests have long ones):
# scripts/ctest-log.sed squeezes the padding so the log stays readable.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 | sed -uEf scripts/ctest-log.sed
