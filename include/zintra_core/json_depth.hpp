#pragma once
// How deeply JSON may nest: the bound of JSON that comes from outside (provider replies, JSON
// lines, SSE data, model-written text, files, records read from JSON) and of the library's own
// writers.
//
// Copying, comparing and writing a value recurse, and so does parsing into an ordered_json: an
// object keeps its members in a vector, which copies the members it holds (a deep one whole, by
// recursion) each time it grows past its capacity, so `{"a": <deep>, "b": 1}` recurses as deep
// as <deep> while it is read. Text nested 100,000 deep would exhaust the stack. Hence every
// parse of outside text goes through parse_json below or text::json_loads, which refuse text
// nested past the bound with RecursionError (Python's, a RuntimeError) before any value is
// built; a lint test (scripts/lint-json-parse.sh) keeps the library's other code off
// Json::parse.
#include <cstddef>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_core {

namespace exceptions {
// Python's RecursionError: the nesting bound was passed.
class RecursionError : public virtual RuntimeError {
 public:
  RecursionError() = default;
  explicit RecursionError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(RecursionError, "RecursionError", RuntimeError)
};
}  // namespace exceptions
using exceptions::RecursionError;

// 1,000 arrays or objects, where Python's json.loads runs out of recursion too.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

// How deeply the library's own writers (pyfmt's repr, str and json_dumps, and so record reprs,
// validation texts and span attributes) follow a value before they raise RecursionError: room
// for input that passed MAX_JSON_DEPTH wrapped in the library's own requests and records, while a
// deeper value made in process fails with a typed error instead of exhausting the stack.
inline constexpr std::size_t MAX_JSON_WRITE_DEPTH = 4 * MAX_JSON_DEPTH;

// Parses JSON text from outside (RFC 8259): RecursionError when it nests deeper than
// MAX_JSON_DEPTH, checked before anything is built; ValueError when it is not JSON (a number
// beyond the range of a double included).
Json parse_json(std::string_view text);

// Nesting depth of a value: 0 for a scalar, 1 for [] or {"a": 1}, ... Counting stops once it
// passes `stop_after`, so checking a bound costs no more than the bound.
std::size_t json_depth(const Json& value, std::size_t stop_after = MAX_JSON_DEPTH);

// RecursionError "maximum recursion depth exceeded while <doing>" when `value` nests deeper than
// MAX_JSON_DEPTH.
void check_json_depth(const Json& value, std::string_view doing);

}  // namespace zintra_core
