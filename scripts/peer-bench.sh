#!/usr/bin/env bash
# The library's benchmarks beside the providers' official npm SDKs (openai, @aws-sdk/client-bedrock-
# runtime, @grpc/grpc-js, cohere-ai, voyageai) in alternated rounds against the same loopback
# fakes, printing the ratios per call or per streamed event (bench/peer/run.mjs says how). Optional:
# not part of CI, and nothing in the project depends on it.
#   scripts/peer-bench.sh [build-dir] [rounds] [row...]      (default: build, 5, every row)
# Rows: responses responses-stream em-100 em-10k cohere voyage bedrock xai xai-kept realtime.
# Needs Node.js, npm and a build with the benchmarks (the xAI rows a static one). The SDKs come from
# the npm registry into bench/peer/node_modules, at the versions bench/peer/package-lock.json pins.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ bench/peer/package-lock.json -nt bench/peer/node_modules/.package-lock.json ]]; then
  (cd bench/peer && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
exec node bench/peer/run.mjs "$@"
