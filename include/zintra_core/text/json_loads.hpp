#pragma once
// Reading JSON text the way Python's `json.loads` reads a str: the strict reader that providers
// use for documents that must be well formed (tool-call arguments; a reply's body through
// json_loads_bytes, below), with Python's acceptance and its `JSONDecodeError` texts
// ("Expecting value: line 1 column 1 (char 0)").
//
// What is accepted beyond RFC 8259, as json.loads does: `NaN`, `Infinity` and `-Infinity`
// (as doubles); numbers of any size (`1e400` is infinity, `1e-400` zero); a key given twice (the
// last value wins, at the place of the first). Only " ", "\t", "\n" and "\r" are whitespace; a
// raw control character inside a string is refused; a leading byte-order mark is refused with
// Python's text.
//
// Where the result differs from the Python value, because a Json holds less than a Python object:
// - an integer beyond the 64-bit range becomes the nearest double;
// - a `\u` escape of a lone surrogate (not part of a pair) becomes U+FFFD, since text here is
//   always valid UTF-8.
// Positions in error texts count code points, as Python's do. Text that is not valid UTF-8 is
// refused with the UnicodeError that decoding it in Python gives.
#include <cstddef>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_core::text {

// Python's json.JSONDecodeError (a ValueError). `what()` is Python's str(error):
// "<msg>: line <lineno> column <colno> (char <pos>)".
class JSONDecodeError : public virtual exceptions::ValueError {
 public:
  JSONDecodeError(std::string msg, std::string_view doc, std::size_t pos);

  const std::string& msg() const noexcept { return msg_; }
  // Position of the fault in code points, and its line and column (both from 1).
  std::size_t pos() const noexcept { return pos_; }
  std::size_t lineno() const noexcept { return lineno_; }
  std::size_t colno() const noexcept { return colno_; }

  ZINTRA_ERROR_CLASS_BODY(JSONDecodeError, "JSONDecodeError", exceptions::ValueError)

 private:
  std::string msg_;
  std::size_t pos_ = 0;
  std::size_t lineno_ = 1;
  std::size_t colno_ = 1;
};

// json.loads(text). Raises JSONDecodeError; a document nested deeper than `json_loads_max_depth`
// arrays and objects raises RecursionError instead of exhausting the stack.
Json json_loads(std::string_view text);

// The same for a document that may repeat a long text the caller already holds decoded (a stream
// that delivered a text, then its final event carrying the same text whole): the first string of
// the document that reads as exactly `known` takes it by move (leaving `known` empty) instead of
// being decoded into a block of its own, which for a text of megabytes is a fresh mapping faulted
// in page by page. The result is what json_loads(text) gives. A `known` shorter than
// kKnownTextMin is not looked for (decoding a short text costs less than comparing).
inline constexpr std::size_t kKnownTextMin = std::size_t(1) << 20;
Json json_loads(std::string_view text, std::string& known);

// A reply's body read from its bytes, as the providers' SDKs read it (Python's json.loads of
// bytes, fetch's `response.json()`): one UTF-8 byte-order mark opening the bytes is skipped, as RFC
// 8259 lets a reader do; otherwise it is json_loads (its acceptance, errors and depth bound, the
// positions counted from past the mark). A second mark is a stray character ("Expecting value").
// json_loads itself stays Python's reader of a str, for texts such as tool-call arguments and
// event data, which keep refusing a mark.
Json json_loads_bytes(std::string_view bytes);
Json json_loads_bytes(std::string_view bytes, std::string& known);

// `bytes` past the one UTF-8 byte-order mark that may open them: the text an SDK decodes a reply's
// bytes to before it reads or strips it as text (an error body, whose text is its message when it
// is not JSON).
constexpr std::string_view skip_utf8_bom(std::string_view bytes) noexcept {
  return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
}

// The nesting depth beyond which json_loads gives up, as Python does near its recursion limit:
// the bound of all JSON from outside (zintra_core::MAX_JSON_DEPTH).
inline constexpr std::size_t json_loads_max_depth = MAX_JSON_DEPTH;

}  // namespace zintra_core::text
