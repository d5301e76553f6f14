#!/usr/bin/env bash
# Builds the project and runs the whole test suite. Installs the Debian packages it needs first.
#   scripts/test.sh              release-with-asserts build in build/, all tests
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

"$PWD/scripts/install-deps.sh"

build_dir=build
extra=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build-asan
  extra=(-DZINTRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZINTRA_BUILD_BENCH=OFF)
else
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
jobs=$(nproc)

cmake -S . -B "$build_dir" -G Ninja -DZINTRA_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
