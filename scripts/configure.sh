# Sourced by scripts/test.sh and scripts/run-example.sh, so that both use one build tree with one
# configuration and whichever runs second reuses what the first compiled.
#   source scripts/configure.sh; zintra_configure [--sanitize|--clang]   # sets build_dir
#
# ccache: the base directory is the checkout and the working directory is not hashed, so a fresh
# clone in another folder (CI after a local build) hits the same cache entries. Values already in
# the environment are kept (developers who share one cache across worktrees set the folder
# above them).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

zintra_configure() {
  local extra
  if [[ "${1:-}" == "--sanitize" ]]; then
    build_dir=build-asan
    # Shared libraries here, so that the sanitizer pass also checks the shared build and its
    # exported symbols; -O1 keeps the instrumented tests quick.
    extra=(-DZINTRA_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
           -DZINTRA_BUILD_BENCH=OFF -DZINTRA_BUILD_EXAMPLES=OFF)
  elif [[ "${1:-}" == "--clang" ]]; then
    build_dir=build-clang
    # Debian's default clang with libstdc++, as a user who builds with clang has it; -O1 with
    # assertions on: the build checks that everything a default configure builds (the benchmarks
    # too, built and not run) compiles warning-free with clang, and a light optimisation level
    # keeps that pass cheap. The benchmarks are asked for by name: a tree configured when this
    # pass left them out keeps that choice in its cache otherwise.
    extra=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release
           "-DCMAKE_CXX_FLAGS_RELEASE=-O1" -DZINTRA_BUILD_BENCH=ON)
  else
    build_dir=build
    # Optimised with assertions on and no debug information: the quickest build that tests what ships.
    extra=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2")
  fi
  cmake -S . -B "$build_dir" -G Ninja -DZINTRA_WERROR=ON "${extra[@]}" >/dev/null
}
