#!/usr/bin/env bash
# Builds the library and runs the example program (examples/quickstart.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quickstart
exec ./build/examples/quickstart "$@"
