#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: runs `apt-get update` once, and only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev clang-22
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpcre2-dev libicu-dev libssl-dev zlib1g-dev libmagic-dev libyaml-dev libsoxr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libvips-dev ffmpeg
  libavformat-dev libavcodec-dev libavdevice-dev libavutil-dev libswresample-dev libswscale-dev
  libjpeg62-turbo-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  alsa-utils
  portaudio19-dev libportaudio2
  python3 python3-jinja2 python3-pil python3-jsonschema python3-yaml python3-numpy openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
