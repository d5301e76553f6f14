#!/usr/bin/env bash
# Checks that another project can use the library: once through an installed tree (shared
# libraries, find_package and pkg-config), once as a subdirectory (static libraries).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "consumer-test: shared build installed into $work/prefix"
cmake -S . -B "$work/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DZINTRA_BUILD_TESTS=OFF -DZINTRA_BUILD_BENCH=OFF -DZINTRA_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/lib" -j "$(nproc)" >/dev/null
cmake --install "$work/lib" >/dev/null

# Nothing but our own namespaces leaves a shared library.
leaked=$(nm -D --defined-only "$work/prefix/lib/libzintra_core.so" | c++filt | awk '{ $1=""; $2=""; print }' \
  | grep -vE '^ *(zintra_|typeinfo|vtable|VTT|virtual thunk|non-virtual thunk|guard variable|ZINTRA)' || true)
if [ -n "$leaked" ]; then
  echo "consumer-test: libzintra_core.so exports symbols outside its namespaces:"; echo "$leaked" | head -20; exit 1
fi

cmake -S consumer/installed -B "$work/installed" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/installed" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/installed/consumer"

PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs zintra_ridizirad >/dev/null

echo "consumer-test: as a subdirectory"
cmake -S consumer/subdirectory -B "$work/subdirectory" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/subdirectory" -j "$(nproc)" >/dev/null
"$work/subdirectory/consumer"
echo "consumer-test: ok"
