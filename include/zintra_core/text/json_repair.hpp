#pragma once
// The lenient JSON reader for text written by a model (structured output, forced-tool arguments):
// what `json_repair.loads` is to the Python library. It never refuses text; it keeps what a
// model most likely meant.
//
// Rules, in order:
// 1. Text that `json_loads` reads is read exactly as it reads it (any JSON kind).
// 2. Otherwise the first "{" or "[" starts the value: prose or a code fence before it is skipped,
//    and whatever follows the value once it is closed is ignored. Text with neither gives "" (an
//    empty string), as json_repair does when nothing can be repaired.
// 3. Inside the value:
//    - whitespace and comments ("//" or "#" to the end of the line, "/* ... */") are skipped;
//    - keys may be quoted (up to the next same quote) or bare words (up to the ":");
//    - string values may be double- or single-quoted; a quote closes its string only when what
//      follows it (after spaces) is ",", ":", "}", "]", a comment, the end of the text, or
//      anything on a later line, so quotes inside text ("he said "hi"") and apostrophes stay in
//      it; raw line breaks and tabs stay as they are;
//      an unknown escape keeps its backslash; a lone surrogate escape becomes U+FFFD;
//    - numbers as JSON writes them, also with a leading "+" or ".", or a trailing "."; a number
//      directly followed by letters ("12px") is a word;
//    - true, false, null, their Python spellings True, False, None, and NaN, Infinity, -Infinity;
//    - any other bare word is a string, up to the next ",", "}", "]" or line break, trimmed;
//    - a missing ":" is assumed, a missing value is "", missing commas are assumed, and extra
//      or trailing commas are dropped;
//    - a closer that belongs to an outer container also closes the inner ones
//      ({"a": [1, 2} is {"a": [1, 2]}, [{"a": 1], 2] is [{"a": 1}]); a stray closer is dropped;
//    - at the end of the text every open string, array and object is closed (truncated output);
//      a key left without a value gets "".
// Bytes that are not UTF-8 become U+FFFD. Nesting deeper than json_loads_max_depth raises
// RuntimeError, as json_loads does.
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_core::text {

Json json_repair_loads(std::string_view text);

}  // namespace zintra_core::text
