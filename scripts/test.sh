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
  # Shared libraries here, so that the sanitizer pass also checks the shared build and its
  # exported symbols; -O1 keeps the instrumented tests quick.
  extra=(-DZINTRA_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
         -DZINTRA_BUILD_BENCH=OFF -DZINTRA_BUILD_EXAMPLES=OFF)
else
  # Optimised with assertions on and no debug information: the quickest build that tests what ships.
  extra=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2")
fi
jobs=$(nproc)

cmake -S . -B "$build_dir" -G Ninja -DZINTRA_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
