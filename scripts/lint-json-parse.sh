#!/usr/bin/env bash
# One place of the library reads JSON text with nlohmann's own parser: zintra_core::parse_json
# (src/zintra_core/json_depth.cpp), which refuses text nested past MAX_JSON_DEPTH first. Parsing
# recurses (an ordered_json object copies its members as it grows), so any other call to
# Json::parse, sax_parse, the binary readers (from_cbor, ...), operator>> or the _json literal on
# outside text could be made to overflow the stack. Everything else reads through parse_json or
# zintra_core::text::json_loads. Run by CTest (json_parse_lint); exits 1 and names each offending line.
#   scripts/lint-json-parse.sh [source-root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

allowed='^src/zintra_core/json_depth\.cpp:'
pattern='(\b(json|Json|ordered_json|basic_json[^:]*)::(parse|sax_parse|accept)\s*\()|(\bnlohmann::[a-z_:<>]*::(parse|sax_parse|accept)\s*\()|(\b(from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)\s*\()|(>>\s*[A-Za-z_]*(json|Json)\b)|("_json\b)|(\boperator""\s*_json\b)'

found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' "$pattern" src include | grep -vE "$allowed" || true)
if [[ -n "$found" ]]; then
  echo "JSON read with nlohmann's parser outside zintra_core::parse_json; use parse_json or text::json_loads:"
  echo "$found"
  exit 1
fi
echo "json-parse lint: ok"
