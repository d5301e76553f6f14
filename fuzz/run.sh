#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang and runs each for a while.
#   fuzz/run.sh            60 seconds per target
#   fuzz/run.sh 10         10 seconds per target
#   fuzz/run.sh 10 template   only the named target (transport, http, yaml, template, json,
#                             event_stream; attachment, lm_reply)
#   fuzz/run.sh 10 sources    the targets compiled from a few sources (the first six)
#   fuzz/run.sh 10 library    the targets that link the whole library (the last two)
#
# The library targets link the archives of the clang build tree (scripts/configure.sh --clang,
# built here when missing; ZINTRA_FUZZ_LIBRARY_DIR names another clang tree). The code under test
# is compiled here, instrumented, ahead of the archives, so that their own copies of it stay out
# of the link and the fuzzer sees its coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
wants() {  # wants GROUP NAME: whether the run includes the target
  [[ -z "$only" || "$only" == "$1" || "$only" == "$2" ]]
}
out=${FUZZ_BUILD_DIR:-build-fuzz}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
       -Iinclude -I"${ZINTRA_GENERATED_INCLUDE:-build/generated/include}")

if wants sources transport; then
  # SSE parser, URL splitter, JSON entry and writers; the committed seeds are read on every run.
  mkdir -p "$out/corpus"
  clang++ "${flags[@]}" \
    fuzz/transport_fuzz.cpp src/zintra_clients/transport/sse.cpp src/zintra_clients/transport/byte_buffer.cpp \
    src/zintra_clients/transport/url.cpp \
    src/zintra_clients/transport/errors.cpp \
    src/zintra_core/json_depth.cpp src/zintra_core/text/pyfmt.cpp src/zintra_core/text/redact.cpp \
    src/zintra_core/utils/huge_pages.cpp \
    src/zintra_core/exceptions/exceptions.cpp src/zintra_core/text/utf8_valid.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp \
    -licuuc -ldl -o "$out/transport_fuzz"
  "$out/transport_fuzz" -max_total_time="$seconds" -max_len=8192 "$out/corpus" fuzz/seeds/transport_fuzz
fi

if wants sources http; then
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
           src/zintra_clients/version.cpp src/zintra_core/json_depth.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/text/utf8_valid.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp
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

if wants sources yaml; then
  mkdir -p "$out/corpus-yaml"
  clang++ "${flags[@]}" \
    fuzz/yaml_fuzz.cpp src/zintra_ridizirad/yaml/*.cpp src/zintra_ridizirad/utils/regex.cpp \
    src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/text/utf8_valid.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp \
    -lyaml -lpcre2-8 -licuuc -ldl -o "$out/yaml_fuzz"
  "$out/yaml_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-yaml"
fi

if wants sources template; then
  # New inputs go to the first directory; the committed seeds are the hostile templates that once
  # got through, read on every run.
  mkdir -p "$out/template_corpus"
  # The engine's objects are built in parallel: they are the slow part of the run.
  mkdir -p "$out/template_obj"
  sources=(fuzz/template_fuzz.cpp src/zintra_ridizirad/template_engine/*.cpp src/zintra_ridizirad/utils/regex.cpp
           src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/text/utf8_valid.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp)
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

if wants sources json; then
  mkdir -p "$out/corpus-json"
  clang++ "${flags[@]}" \
    fuzz/json_fuzz.cpp src/zintra_core/text/json_loads.cpp src/zintra_core/text/json_repair.cpp \
    src/zintra_core/text/pyfmt.cpp src/zintra_core/exceptions/exceptions.cpp src/zintra_core/text/utf8_valid.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp src/zintra_core/utils/huge_pages.cpp \
    -licuuc -ldl -o "$out/json_fuzz"
  "$out/json_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-json"
fi

if wants sources event_stream; then
  # The AWS event-stream decoder: same messages for any chunking, only its typed errors.
  mkdir -p "$out/corpus-event-stream"
  clang++ "${flags[@]}" \
    fuzz/event_stream_fuzz.cpp src/zintra_clients/aws/event_stream.cpp \
    src/zintra_core/exceptions/exceptions.cpp src/zintra_core/text/utf8_valid.cpp src/zintra_core/json.cpp src/zintra_core/text/known_secrets.cpp src/zintra_core/types/secret.cpp src/zintra_core/types/record.cpp src/zintra_core/text/redact.cpp src/zintra_core/json_depth.cpp src/zintra_core/text/pyfmt.cpp \
    -licuuc -lz -ldl -o "$out/event_stream_fuzz"
  "$out/event_stream_fuzz" -max_total_time="$seconds" -max_len=4096 "$out/corpus-event-stream"
fi

# The library targets: objects built in parallel, linked ahead of the clang tree's archives.
library_dir=${ZINTRA_FUZZ_LIBRARY_DIR:-build-clang}
library_libs=(-lmagic -lyaml -lpcre2-8 -licuuc -lssl -lcrypto -lz -lspdlog -lfmt -lboost_url
              -lboost_stacktrace_backtrace -ldl -pthread)
library_target() {  # library_target NAME FLAGS_ARRAY SOURCES...
  local name=$1 flags_name=$2
  shift 2
  local -n target_flags=$flags_name
  if [[ ! -f "$library_dir/src/libzintra_ridizirad.a" ]]; then
    [[ -z "${ZINTRA_FUZZ_LIBRARY_DIR:-}" ]] || { echo "fuzz: no library in $library_dir" >&2; return 1; }
    (source scripts/configure.sh && zintra_configure --clang && cmake --build "$build_dir" -j "$(nproc)" --target zintra_ridizirad)
  fi
  mkdir -p "$out/${name}_obj" "$out/corpus-$name"
  local objects=() pids=() src obj pid
  for src in "$@"; do
    obj="$out/${name}_obj/$(echo "$src" | tr '/' '_').o"
    objects+=("$obj")
    clang++ "${target_flags[@]}" -Isrc/zintra_ridizirad -I"$library_dir/generated/include" -c "$src" -o "$obj" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  clang++ "${target_flags[@]}" "${objects[@]}" "$library_dir/src/libzintra_ridizirad.a" \
    "$library_dir/src/libzintra_clients.a" "$library_dir/src/libzintra_core.a" "${library_libs[@]}" -o "$out/${name}_fuzz"
}

if wants library attachment; then
  # Attachments from bytes, base64 and data URLs, with the MIME detection (our signatures, then
  # libmagic); the seeds are contents libmagic once could not type.
  library_target attachment flags fuzz/attachment_fuzz.cpp src/zintra_ridizirad/schema/attachment.cpp \
    src/zintra_ridizirad/schema/mime_detection.cpp src/zintra_core/text/base64.cpp
  "$out/attachment_fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/" \
    "$out/corpus-attachment" fuzz/seeds/attachment
fi

if wants library lm_reply; then
  # Five LM invokers against a loopback server sending the data, standard and streamed. The
  # invokers' coroutines keep this target to AddressSanitizer (see the HTTP target); the reply
  # readers, the SSE parser and the attachments made of reply bytes are the instrumented part.
  lm_flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address -Iinclude -I"$library_dir/generated/include")
  library_target lm_reply lm_flags fuzz/lm_reply_fuzz.cpp src/zintra_clients/transport/sse.cpp \
    src/zintra_ridizirad/lm_invoker/openai/response.cpp src/zintra_ridizirad/lm_invoker/openai/stream.cpp \
    src/zintra_ridizirad/lm_invoker/openai/delta_scan.cpp src/zintra_ridizirad/lm_invoker/openai_chat_completions/output.cpp \
    src/zintra_ridizirad/lm_invoker/anthropic/output.cpp src/zintra_clients/anthropic/stream.cpp \
    src/zintra_ridizirad/lm_invoker/google/response.cpp src/zintra_ridizirad/schema/attachment.cpp \
    src/zintra_ridizirad/schema/mime_detection.cpp
  "$out/lm_reply_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=20 -artifact_prefix="$out/" \
    "$out/corpus-lm_reply" fuzz/seeds/lm_reply
fi
