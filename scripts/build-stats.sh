#!/usr/bin/env bash
# Measures a cold build the same way every time: a fresh build tree with scripts/test.sh's
# configuration, ccache off, every compile and link timed by scripts/tu-time.sh. Prints the
# build's CPU-seconds (the sum over all compiles and links: what a build costs on any number of
# cores, and a figure that holds on a busy machine), its wall time, the CPU-seconds per folder,
# and the ten heaviest translation units with their CPU-seconds and preprocessed sizes.
#
#   scripts/build-stats.sh [-j N] [--sanitize] [--source DIR] [--keep] [-DVAR=VALUE...] [BUILD_DIR]
#
# -D arguments go to CMake after the standard configuration (for example
# -DZINTRA_TEST_UNITY_LINES=0 to measure the test files compiled one by one).
# BUILD_DIR defaults to a new temporary folder, removed at the end unless --keep. --source
# measures another checkout (for a before/after comparison) with this script's launcher.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
jobs=$(nproc)
sanitize=0
keep=0
build_dir=""
cmake_args=()
while (($#)); do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --sanitize) sanitize=1; shift ;;
    --source) source_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --keep) keep=1; shift ;;
    -D*) cmake_args+=("$1"); shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) build_dir="$1"; shift ;;
  esac
done
if [[ -z "$build_dir" ]]; then
  build_dir="$(mktemp -d /tmp/zintra-build-stats.XXXXXX)"
  ((keep)) || trap 'rm -rf "$build_dir"' EXIT
else
  rm -rf "$build_dir"
fi
build_dir="$(mkdir -p "$build_dir" && cd "$build_dir" && pwd)"

# The same configurations as scripts/test.sh.
if ((sanitize)); then
  extra=(-DZINTRA_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
         -DZINTRA_BUILD_BENCH=OFF -DZINTRA_BUILD_EXAMPLES=OFF)
else
  extra=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2")
fi

log="$build_dir/tu-times.tsv"
: > "$log"
export CCACHE_DISABLE=1 ZINTRA_TU_LOG="$log"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DZINTRA_WERROR=ON "${extra[@]}" "${cmake_args[@]}" \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$here/tu-time.sh" "-DCMAKE_CXX_LINKER_LAUNCHER=$here/tu-time.sh" >/dev/null
# What CMake's compiler checks ran is not part of the build.
: > "$log"
start=$(date +%s.%N)
cmake --build "$build_dir" -j "$jobs" >"$build_dir/build.log" 2>&1 || { tail -30 "$build_dir/build.log"; exit 1; }
end=$(date +%s.%N)

awk -F'\t' -v wall_start="$start" -v wall_end="$end" -v jobs="$jobs" -v src="$source_dir/" '
  { cpu = $1; out = $3; total += cpu; n++
    split(out, p, "/")
    target = out
    sub(/^.*CMakeFiles\//, "", target)
    sub(/\.dir\/.*$/, "", target)
    if (out ~ /\.gch$/) folder = "(precompiled headers)"
    else if (out !~ /\.o$/) { folder = "(links)"; links += cpu; nl++ }
    else if (p[1] == "src") folder = "src/" target
    else if (p[1] == "tests") folder = (target == "zintra_test_support") ? "tests/support" : "tests"
    else folder = p[1]
    per[folder] += cpu; cnt[folder]++ }
  END {
    printf "build: %.0f CPU-seconds in %d steps (%.0f in %d links), %.0f s wall at -j%d\n",
           total, n, links, nl, wall_end - wall_start, jobs
    printf "\nCPU-seconds per folder:\n"
    for (f in per) printf "  %8.1f  %4d units  %s\n", per[f], cnt[f], f | "sort -rn"
  }' "$log"

echo
echo "The ten heaviest translation units (CPU-seconds, preprocessed lines):"
grep -P '\.o\t' "$log" | sort -t$'\t' -k1,1 -rn | head -10 | while IFS=$'\t' read -r cpu wall out cmd; do
  eval "args=($cmd)"
  pp=()
  src=""
  skip=0
  for a in "${args[@]}"; do
    if ((skip)); then skip=$((skip - 1)); continue; fi
    case "$a" in
      -o|-MT|-MF) skip=1 ;;
      -MD|-c) ;;
      # Without it -E writes the precompiled header's text, which is what the unit parses.
      -fpch-preprocess) ;;
      *) pp+=("$a"); [[ "$a" == *.cpp || "$a" == *.cxx ]] && src="$a" ;;
    esac
  done
  lines=$(cd "$build_dir" && "${pp[@]}" -E -o - 2>/dev/null | wc -l)
  src="${src#"$source_dir"/}"
  printf "  %7.1f  %8s  %s\n" "$cpu" "$lines" "${src#"$build_dir"/}"
done
