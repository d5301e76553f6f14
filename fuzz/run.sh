#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each for a while.
#   fuzz/run.sh            60 seconds per target
#   fuzz/run.sh 10         10 seconds per target
#   fuzz/run.sh 10 template   only the named target (transport, http, yaml, template, json, event_stream)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
out=${FUZZ_BUILD_DIR:-build-fuzz}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
       -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}")

if [[ -z "$only" || "$only" == transport ]]; then
  # SSE parser, URL splitter, JSON entry and writers; the committed seeds are read on every run.
  mkdir -p "$out/corpus"
  clang++ "${flags[@]}" \
    fuzz/transport_fuzz.cpp src/zintra_clients/transport/sse.cpp src/zintra_clients/transport/byte_buffer.cpp \
    src/zintra_clients/transport/url.cpp \
    src/zintra_clients/transport/errors.cpp \
    src/zintra_core/json_depth.cpp src/zintra_core/text/pyfmt.cpp src/zintra_core/text/redact.cpp \
    src/zintra_core/utils/huge_pages.cpp \
    src/zintra_core/exceptions/exceptions.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp \
    -licuuc -ldl -o "$out/transport_fuzz"
  "$out/transport_fuzz" -max_total_time="$seconds" -max_len=8192 "$out/corpus" fuzz/seeds/transport_fuzz
fi

if [[ -z "$only" || "$only" == http ]]; then
  # The HTTP client against a loopback server sending the data; JSON lines. Clang 14 cannot emit
  # coroutines under UndefinedBehaviorSanitizer ("Cannot represent a difference across
  # sections"), so this target runs under AddressSanitizer only. Objects are built in parallel.
  mkdir -p "$out/corpus-http" "$out/http_obj"
  http_flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address
              -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}")
  sources=(fuzz/http_fuzz.cpp src/zintra_clients/transport/http_client.cpp
           src/zintra_clients/transport/http_messages.cpp src/zintra_clients/transport/response_stream.cpp
           src/zintra_clients/transport/net.cpp src/zintra_clients/transport/errors.cpp
           src/zintra_clients/transport/sse.cpp src/zintra_clients/transport/byte_buffer.cpp
           src/zintra_clients/transport/url.cpp
           src/zintra_clients/version.cpp src/zintra_core/json_depth.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp
           src/zintra_core/text/base64.cpp src/zintra_core/text/redact.cpp src/zintra_core/text/pyfmt.cpp src/zintra_core/utils/validation.cpp
           src/zintra_core/utils/huge_pages.cpp src/zintra_core/logging/logger_manager.cpp
           src/zintra_core/concurrency/task_executor.cpp src/zintra_core/concurrency/context.cpp)
  objects=()
  pids=()
  for src in "${sources[@]}"; do
    obj="$out/http_obj/$(echo "$src" | tr '/' '_').o"
    objects+=("$obj")
    clang++ "${http_flags[@]}" -c "$src" -o "$obj" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  clang++ "${http_flags[@]}" "${objects[@]}" -lboost_url -lssl -lcrypto -lz -licuuc -lspdlog -lfmt -ldl -o "$out/http_fuzz"
  "$out/http_fuzz" -max_total_time="$seconds" -max_len=8192 "$out/corpus-http" fuzz/seeds/http_fuzz
fi

if [[ -z "$only" || "$only" == yaml ]]; then
  mkdir -p "$out/corpus-yaml"
  clang++ "${flags[@]}" \
    fuzz/yaml_fuzz.cpp src/zintra_ridizirad/yaml/*.cpp src/zintra_ridizirad/utils/regex.cpp \
    src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp \
    -lyaml -lpcre2-8 -licuuc -ldl -o "$out/yaml_fuzz"
  "$out/yaml_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-yaml"
fi

if [[ -z "$only" || "$only" == template ]]; then
  # New inputs go to the first directory; the committed seeds are the hostile templates that once
  # got through, read on every run.
  mkdir -p "$out/template_corpus"
  # The engine's objects are built in parallel: they are the slow part of the run.
  mkdir -p "$out/template_obj"
  sources=(fuzz/template_fuzz.cpp src/zintra_ridizirad/template_engine/*.cpp src/zintra_ridizirad/utils/regex.cpp
           src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp)
  objects=()
  pids=()
  for src in "${sources[@]}"; do
    obj="$out/template_obj/$(echo "$src" | tr '/' '_').o"
    objects+=("$obj")
    clang++ "${flags[@]}" -c "$src" -o "$obj" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  clang++ "${flags[@]}" "${objects[@]}" -licuuc -lpcre2-8 -ldl -o "$out/template_fuzz"
  "$out/template_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
    "$out/template_corpus" fuzz/seeds/template
fi

if [[ -z "$only" || "$only" == json ]]; then
  mkdir -p "$out/corpus-json"
  clang++ "${flags[@]}" \
    fuzz/json_fuzz.cpp src/zintra_core/text/json_loads.cpp src/zintra_core/text/json_repair.cpp \
    src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp src/zintra_core/utils/huge_pages.cpp \
    -licuuc -ldl -o "$out/json_fuzz"
  "$out/json_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-json"
fi

if [[ -z "$only" || "$only" == event_stream ]]; then
  # The AWS event-stream decoder: same messages for any chunking, only its typed errors.
  mkdir -p "$out/corpus-event-stream"
  clang++ "${flags[@]}" \
    fuzz/event_stream_fuzz.cpp src/zintra_clients/aws/event_stream.cpp \
    src/zintra_core/exceptions/exceptions.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp src/zintra_core/text/pyfmt.cpp \
    -licuuc -lz -ldl -o "$out/event_stream_fuzz"
  "$out/event_stream_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-event-stream"
fi
