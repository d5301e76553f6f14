#!/usr/bin/env bash
# Builds the library and runs the example program (examples/quickstart.cpp), in the build tree
# and configuration of scripts/test.sh, so that running both builds the library once.
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/install-deps.sh"
source scripts/configure.sh
zintra_configure
cmake --build "$build_dir" -j "$(nproc)" --target quickstart
exec "./$build_dir/examples/quickstart" "$@"
