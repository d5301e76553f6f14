#!/usr/bin/env bash
# Checks the loopback fake server against the providers' official TypeScript SDKs (OpenAI,
# Anthropic, Google Gen AI, Bedrock, Cohere, Voyage AI, OpenRouter, Portkey, TwelveLabs): they must parse its replies as they parse the real services'.
# livekit-server-sdk verifies the LiveKit session's access tokens (printed by livekit_token_tool).
# xAI's gRPC API, whose official SDK is Python, is checked with @grpc/grpc-js both ways.
# It also checks the goldens of our LangChain port against the pinned @langchain/core.
#   scripts/sdk-check.sh [build-dir]     (default build/; builds the sdk_fake_server target there)
# Skipped when Node.js or npm is missing. The SDKs come from tests/sdk_check/package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "sdk-check: skipped (no node)"
  exit 0
fi

build_dir=${1:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac

# The SDKs come from the npm registry: without it (an offline machine) the check cannot run.
if ! (cd tests/sdk_check && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null); then
  echo "sdk-check: skipped (the SDKs could not be installed from the npm registry)"
  exit 0
fi

# LangChain's chunk addition, the goldens of our port, as the pinned @langchain/core gives it.
node tests/sdk_check/langchain_goldens.mjs --check
# The SigV4 goldens of the AWS layer, as the official signer gives them.
node tests/sdk_check/aws_sigv4_goldens.mjs --check

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DZINTRA_WERROR=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2" >/dev/null
fi
cmake --build "$build_dir" --target sdk_fake_server livekit_token_tool -j "$(nproc)" >/dev/null
server="$build_dir/tests/sdk_fake_server"
# Our xAI LM invoker as a gRPC client, in a build with the xAI layer.
xai_lm_client=""
if grep -q '^ZINTRA_WITH_XAI:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  cmake --build "$build_dir" --target xai_lm_wire_client -j "$(nproc)" >/dev/null
  xai_lm_client="$build_dir/tests/xai_lm_wire_client"
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server's standard input is a pipe from this shell: should the script die, the server sees
# the pipe close and stops by itself.
coproc SERVER { exec "$server" "$work/ca.pem" 2>"$work/server.log"; }
server_pid=$SERVER_PID
ports=""
if ! read -r -t 30 ports <&"${SERVER[0]}" || [[ -z "$ports" ]]; then
  echo "sdk-check: the fake server did not start" >&2
  cat "$work/server.log" >&2 || true
  exit 1
fi

# Proxies and base URLs from the environment must not reroute the SDKs, and TLS stays verified.
status=0
env -u HTTP_PROXY -u HTTPS_PROXY -u grpc_proxy -u http_proxy -u https_proxy -u ALL_PROXY -u all_proxy \
    -u AWS_ENDPOINT_URL -u AWS_PROFILE -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN -u OPENAI_BASE_URL -u ANTHROPIC_BASE_URL -u GOOGLE_GEMINI_BASE_URL -u GOOGLE_GENAI_USE_VERTEXAI -u CO_API_KEY -u CO_API_URL -u VOYAGE_API_KEY -u VOYAGE_API_BASE -u PORTKEY_API_KEY -u PORTKEY_BASE_URL -u TWELVELABS_BASE_URL -u TWELVE_LABS_API_KEY \
    -u NODE_TLS_REJECT_UNAUTHORIZED -u NODE_OPTIONS \
    AWS_EC2_METADATA_DISABLED=true NODE_EXTRA_CA_CERTS="$work/ca.pem" SDK_FAKE_SERVER="$server" \
    LIVEKIT_TOKEN_TOOL="$build_dir/tests/livekit_token_tool" XAI_LM_WIRE_CLIENT="$xai_lm_client" \
    timeout 90 node tests/sdk_check/check.mjs "$ports" || status=$?
if ((status != 0)); then
  echo "sdk-check: requests the fake server saw:" >&2
  cat "$work/server.log" >&2 || true
fi
exit "$status"
