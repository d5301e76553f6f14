#pragma once
// Python-compatible text. Every exact Python text of the library (reprs, float forms,
// json.dumps layouts, truthiness) comes from this one module; call sites never hand-format them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_core::pyfmt {

// repr() of a Python str holding the UTF-8 text `text`: quote choice ('...' unless the text holds
// a single quote and no double quote), escapes \\ \n \r \t, \xhh / \uhhhh / \Uhhhhhhhh for
// non-printable code points (Unicode categories, as str.isprintable). Invalid UTF-8 bytes are
// shown as Python shows surrogate escapes (\udcXX).
std::string repr(std::string_view text);
// Text arguments choose the text form, not the JSON one (Json converts from text too).
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(const char* text) { return repr(std::string_view(text)); }

// repr() of bytes: b'...' with Python's escapes.
std::string bytes_repr(std::string_view bytes);

// repr() of a float: shortest round-trip digits, ".0" on whole numbers, exponent form below 1e-4
// and from 1e16 ("1e-05", "1e+16"), "inf", "-inf", "nan".
std::string float_repr(double value);

// repr() of a JSON value read as the Python value json.loads would give: None, True, False,
// ints, floats (float_repr), strs (repr), lists [a, b], dicts {'k': v}.
std::string repr(const Json& value);

// str() of a JSON value: like repr() except that a top-level string is itself.
std::string str(const Json& value);

struct DumpsOptions {
  // Indentation: nullopt for the one-line form, 0 for newlines without indent, n spaces otherwise.
  std::optional<int> indent;
  // Separators; defaults follow json.dumps: (", ", ": ") without indent, (",", ": ") with indent.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  bool ensure_ascii = true;  // non-ASCII as \uXXXX, astral code points as surrogate pairs
  bool sort_keys = false;
  bool allow_nan = true;  // NaN / Infinity / -Infinity as bare words, as Python writes them
};

// json.dumps with Python's defaults and options. Floats use float_repr.
std::string json_dumps(const Json& value, const DumpsOptions& options = {});

// bool(value) in Python: None, False, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

// Python's int(text) / float(text) parsing (whitespace stripped, underscores between digits,
// "inf"/"nan" for float); nullopt when Python would raise ValueError.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

// Python's str.strip()/lstrip()/rstrip() with no argument (Unicode whitespace).
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);

// Number of code points of valid UTF-8 text; throws ValueError on invalid UTF-8.
std::size_t code_point_count(std::string_view text);

}  // namespace zintra_core::pyfmt
