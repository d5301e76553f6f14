#!/usr/bin/env bash
# Two properties of the public headers, run by CTest (public_headers_lint); exits 1 and says which
# failed.
# - The product headers declare no test seam: the `...ForTests` classes live under a `testing/`
#   folder (include/zintra_core/testing/, include/zintra_ridizirad/testing/), so that the rest of
#   include/ reads as the product.
# - The headers a program needs to call a model and run the call from `main` (the light
#   `concurrency/run.hpp`, the LM invoker and its builder, the messages, the errors) bring the task
#   type alone, none of Asio's spawning, event loops or timers, nor the transport.
#   scripts/lint-public-headers.sh [source-root] [compiler] [extra compiler flags...]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cxx=${2:-c++}
shift $(( $# > 2 ? 2 : $# ))
cd "$root"
status=0

seams=$(grep -rnE '^\s*class\s+[A-Za-z_]+ForTests\b' include | grep -vE '^include/[a-z_]+/testing/' || true)
if [[ -n "$seams" ]]; then
  echo "Test seams declared in product headers (move them under include/<library>/testing/):"
  echo "$seams"
  status=1
fi

light=(zintra_core/concurrency/run.hpp zintra_ridizirad/lm_invoker/build_lm_invoker.hpp
       zintra_ridizirad/lm_invoker/lm_invoker.hpp zintra_ridizirad/schema/message.hpp
       zintra_ridizirad/exceptions/exceptions.hpp)
heavy='boost/asio/(co_spawn|detached|use_awaitable|io_context|steady_timer|basic_waitable_timer|thread_pool|strand|ip/)|boost/beast/|zintra_core/concurrency/runtime\.hpp'
for header in "${light[@]}"; do
  if ! tree=$(printf '#include "%s"\n' "$header" | "$cxx" -std=c++20 -Iinclude "$@" -x c++ -E -H - -o /dev/null 2>&1); then
    echo "$header does not preprocess:"
    echo "$tree" | head -5
    status=1
    continue
  fi
  found=$(echo "$tree" | grep -E '^\.+ ' | grep -oE "$heavy" | sort -u || true)
  if [[ -n "$found" ]]; then
    echo "$header includes what a program calling a model does not need:" $found
    status=1
  fi
done

((status)) || echo "public-headers lint: ok"
exit $status
