#!/usr/bin/env bash
# Optional, not part of CI: checks that the Windows microphone and speaker streamers compile for
# Windows (parsing and template instantiation with MinGW-w64's headers, no object code).
#
#   scripts/windows-compile-check.sh
#
# Needs Debian's g++-mingw-w64-x86-64-posix (GCC 12.2, about 400 MB installed), which
# scripts/install-deps.sh leaves out. Linking for Windows is out of reach here: Debian's mingw
# packages have none of Boost, OpenSSL, spdlog, ICU or PortAudio, so only the two streamer units
# are checked, against the host's header-only Boost and nlohmann json.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "windows-compile-check: $cxx not found (apt-get install g++-mingw-w64-x86-64-posix)" >&2
  exit 2
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Only Boost's and nlohmann's headers come from the host: the rest of /usr/include is glibc's.
mkdir -p "$tmp/system" "$tmp/generated/zintra_core"
ln -s /usr/include/boost "$tmp/system/boost"
ln -s /usr/include/nlohmann "$tmp/system/nlohmann"
# The generated build header, as a build with every optional part would have it.
sed -E -e 's/@ZINTRA_HAVE_[A-Z]+@/1/' -e 's/@PROJECT_VERSION@/0.0.0/' -e 's/@PROJECT_VERSION_[A-Z]+@/0/' \
  cmake/build_config.hpp.in > "$tmp/generated/zintra_core/build_config.hpp"

units=(
  src/zintra_ridizirad/realtime_session/input_streamer/windows_mic_input_streamer.cpp
  src/zintra_ridizirad/realtime_session/output_streamer/windows_speaker_output_streamer.cpp
)
# NOGDI: windows.h's ERROR macro would otherwise break EventLevel::ERROR. NOMINMAX: std::min/max.
for unit in "${units[@]}"; do
  echo "windows-compile-check: $unit"
  "$cxx" -std=c++20 -fsyntax-only -DNOGDI -DNOMINMAX -D_WIN32_WINNT=0x0A00 -Wall -Wextra \
    -Iinclude -I"$tmp/generated" -isystem "$tmp/system" "$unit"
done
echo "windows-compile-check: passed"
