#!/usr/bin/env bash
# Checks that another project can use the library.
#   consumer-test.sh installed     install build/ (made by scripts/test.sh) into a temporary prefix,
#                                  then build consumer/ with find_package (the light core, which
#                                  must not look for a component's packages, and components),
#                                  check every pkg-config file, and build and run every standalone
#                                  example (examples/*/) against it
#   consumer-test.sh guide         install build/ into a temporary prefix and build the C++
#                                  snippets of docs/USER_GUIDE.md from its text against it
#                                  (scripts/guide-snippets.py)
#   consumer-test.sh subdirectory  build consumer/ with the library as a subdirectory
#   consumer-test.sh shared        a shared build installed, with its exported symbols checked
#   consumer-test.sh exports DIR   check the exported symbols of the shared libraries in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-installed}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

# Nothing but our own namespaces and Boost's header-only code (shared with the application, see
# cmake/exports.map) leaves a shared library.
check_exports() {
  for lib in "$@"; do
    leaked=$(nm -D --defined-only "$lib" | c++filt | cut -d' ' -f3- \
      | grep -vE '^(zintra_|boost::|typeinfo|vtable|VTT|virtual thunk|non-virtual thunk|guard variable|TLS (init|wrapper) function for boost::)' || true)
    if [ -n "$leaked" ]; then
      echo "consumer-test: $lib exports symbols outside its namespaces:"; echo "$leaked" | head -20; exit 1
    fi
  done
}

# Packages a consumer of the light core must not look for: those of the components.
COMPONENT_PACKAGES='^(gRPC_DIR|Protobuf_|VIPS_|AV_|JPEG_|PORTAUDIO_|SOXR_)'

run_installed_consumer() {
  local prefix=$1
  cmake -S consumer/installed -B "$work/installed" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  if grep -E "$COMPONENT_PACKAGES" "$work/installed/CMakeCache.txt"; then
    echo "consumer-test: a consumer of the light core looked for a component's packages"; exit 1
  fi
  cmake --build "$work/installed" >/dev/null
  LD_LIBRARY_PATH="$prefix/lib" "$work/installed/consumer"
  # Components through find_package: each set linked and its registrations in place.
  local components
  for components in "xai;image;media" "realtime" "all"; do
    cmake -S consumer/components -B "$work/components" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      "-DZINTRA_COMPONENTS=$components" >/dev/null
    cmake --build "$work/components" >/dev/null
    LD_LIBRARY_PATH="$prefix/lib" "$work/components/consumer" >/dev/null \
      || { echo "consumer-test: the consumer of COMPONENTS $components failed"; exit 1; }
  done
  # The pkg-config route, with and without --static: every .pc file must link whichever kind of
  # library was installed, wherever it was installed (the .pc file's paths are relative to itself).
  local static component
  for static in "" --static; do
    local flags
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config $static --cflags --libs zintra_ridizirad)
    # shellcheck disable=SC2086  # the flags are words
    c++ -O1 consumer/main.cpp -o "$work/pkg-config-consumer" $flags
    LD_LIBRARY_PATH="$prefix/lib" "$work/pkg-config-consumer" >/dev/null
    for component in xai image media realtime all; do
      local defines=(-DZINTRA_CONSUMER_"${component^^}"=1)
      case $component in
        media) defines+=(-DZINTRA_CONSUMER_REALTIME=1) ;;
        all) defines=(-DZINTRA_CONSUMER_XAI=1 -DZINTRA_CONSUMER_IMAGE=1 -DZINTRA_CONSUMER_MEDIA=1 -DZINTRA_CONSUMER_REALTIME=1) ;;
      esac
      flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config $static --cflags --libs "zintra_ridizirad-$component")
      # shellcheck disable=SC2086  # the flags are words
      c++ -O1 "${defines[@]}" consumer/components/main.cpp -o "$work/pkg-config-$component" $flags
      LD_LIBRARY_PATH="$prefix/lib" "$work/pkg-config-$component" >/dev/null \
        || { echo "consumer-test: the pkg-config consumer of zintra_ridizirad-$component${static:+ ($static)} failed"; exit 1; }
    done
  done
}

# Every standalone example is its own CMake project: built against the installed package and run
# with no provider key in its environment, so each talks to its own loopback fake.
run_examples() {
  local prefix=$1 dir name
  for dir in examples/*/; do
    [ -f "$dir/CMakeLists.txt" ] || continue
    name=$(basename "$dir")
    cmake -S "$dir" -B "$work/examples/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1" \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/examples/$name" -j "$jobs" >/dev/null
    (cd "$work/examples/$name" && env -u OPENAI_API_KEY -u OPENAI_BASE_URL -u AWS_ACCESS_KEY_ID \
      -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN LD_LIBRARY_PATH="$prefix/lib" timeout 60 "./$name" >/dev/null) \
      || { echo "consumer-test: example $name failed"; exit 1; }
  done
}

# What a newcomer copies from the guide compiles and links as written, against the package as
# installed (built, never run: the snippets call the providers).
run_guide_snippets() {
  python3 scripts/guide-snippets.py "$1" --jobs "$jobs" \
    || { echo "consumer-test: the user guide's C++ snippets do not build (see above)"; exit 1; }
}

case "$mode" in
  installed)
    [ -d build ] || { echo "consumer-test: run scripts/test.sh first"; exit 1; }
    cmake --install build --prefix "$work/prefix" >/dev/null
    run_installed_consumer "$work/prefix"
    run_examples "$work/prefix"
    ;;
  guide)
    [ -d build ] || { echo "consumer-test: run scripts/test.sh first"; exit 1; }
    cmake --install build --prefix "$work/prefix" >/dev/null
    run_guide_snippets "$work/prefix"
    ;;
  shared)
    cmake -S . -B "$work/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
      -DZINTRA_BUILD_TESTS=OFF -DZINTRA_BUILD_BENCH=OFF -DZINTRA_BUILD_EXAMPLES=OFF \
      -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
    cmake --build "$work/lib" -j "$jobs" >/dev/null
    cmake --install "$work/lib" >/dev/null
    check_exports "$work"/prefix/lib/libzintra_*.so
    run_installed_consumer "$work/prefix"
    ;;
  subdirectory)
    cmake -S consumer/subdirectory -B "$work/subdirectory" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O1" >/dev/null
    cmake --build "$work/subdirectory" -j "$jobs" >/dev/null
    "$work/subdirectory/consumer"
    "$work/subdirectory/components_consumer" >/dev/null
    ;;
  exports)
    check_exports "${2:?directory}"/libzintra_*.so
    ;;
  *) echo "usage: consumer-test.sh installed|guide|subdirectory|shared|exports DIR"; exit 2 ;;
esac
echo "consumer-test: $mode ok"
