#pragma once
// YAML documents loaded as PyYAML's `yaml.safe_load` loads them.
//
// libyaml parses the text; on its events this module composes the node graph, resolves plain
// scalars by the YAML 1.1 rules PyYAML uses (yes/no/on/off booleans, octal `010`, sexagesimal
// `1:30`, `.inf`, dates and timestamps, merge keys `<<`) and builds the values of PyYAML's safe
// constructors: None, bool, int (any size), float, str, bytes (`!!binary`), datetime.date,
// datetime.datetime, list, dict, set (`!!set`) and the tuple lists of `!!omap`/`!!pairs`. No tag
// builds anything else; an unknown tag is a ConstructorError, as in PyYAML.
//
//   yaml::Value doc = yaml::safe_load("name: my-skill\nversion: 010\n");
//   doc.get("version")->str();   // "8"
//
// Aliases are shared, never copied: a value reached through several aliases is one value, and
// self-referencing lists and dicts are allowed (`&a [*a]` prints as `[[...]]`). Since a few
// hundred bytes of aliases can stand for an exponentially large tree, everything that walks a
// value is bounded: nesting depth and merged entries while loading (`LoadLimits`), depth and
// output size while printing (`RenderLimits`); past a bound the walk stops with `LimitError`,
// a YAMLError.
//
// Failures of construction that PyYAML does not wrap keep Python's kinds: a date that does not
// exist is a ValueError ("day is out of range for month"), `!!bool maybe` a KeyError, an integer
// of more than 4300 decimal digits a ValueError, `!!timestamp` on text that is no timestamp an
// AttributeError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::yaml {

// --- Errors: PyYAML's classes ------------------------------------------------------------------

// Base of every error the loader raises for the document itself.
class YAMLError : public virtual zintra_core::exceptions::Exception {
 public:
  YAMLError() = default;
  explicit YAMLError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(YAMLError, "YAMLError", zintra_core::exceptions::Exception)
};

// A position in the document: 0-based character index, line and column.
struct Mark {
  std::size_t index = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

// An error with a context and a problem, each with an optional position; the message is PyYAML's
// layout of them (positions as `  in "<unicode string>", line L, column C`).
class MarkedYAMLError : public virtual YAMLError {
 public:
  MarkedYAMLError() = default;
  MarkedYAMLError(std::optional<std::string> context, std::optional<Mark> context_mark,
                  std::optional<std::string> problem, std::optional<Mark> problem_mark);
  ZINTRA_ERROR_CLASS_BODY(MarkedYAMLError, "MarkedYAMLError", YAMLError)

  const std::optional<std::string>& context() const noexcept { return context_; }
  const std::optional<Mark>& context_mark() const noexcept { return context_mark_; }
  const std::optional<std::string>& problem() const noexcept { return problem_; }
  const std::optional<Mark>& problem_mark() const noexcept { return problem_mark_; }

 private:
  std::optional<std::string> context_;
  std::optional<Mark> context_mark_;
  std::optional<std::string> problem_;
  std::optional<Mark> problem_mark_;
};

#define ZINTRA_YAML_MARKED_ERROR(Name)                                                               \
  class Name : public virtual MarkedYAMLError {                                                     \
   public:                                                                                          \
    Name(std::optional<std::string> context, std::optional<Mark> context_mark,                      \
         std::optional<std::string> problem, std::optional<Mark> problem_mark)                      \
        : MarkedYAMLError(std::move(context), context_mark, std::move(problem), problem_mark) {}    \
    ZINTRA_ERROR_CLASS_BODY(Name, #Name, MarkedYAMLError)                                           \
  };
ZINTRA_YAML_MARKED_ERROR(ScannerError)
ZINTRA_YAML_MARKED_ERROR(ParserError)
ZINTRA_YAML_MARKED_ERROR(ComposerError)
ZINTRA_YAML_MARKED_ERROR(ConstructorError)
#undef ZINTRA_YAML_MARKED_ERROR

// A character the reader refuses ("unacceptable character #x0007: special characters are not
// allowed"), or text that is not UTF-8.
class ReaderError : public virtual YAMLError {
 public:
  explicit ReaderError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(ReaderError, "ReaderError", YAMLError)
};

// A document or value beyond the loader's bounds (nesting depth, merged entries, printed size).
class LimitError : public virtual YAMLError {
 public:
  explicit LimitError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(LimitError, "LimitError", YAMLError)
};

// Python's OverflowError, for the one case a safe load raises it: a sexagesimal float with so
// many parts that 60 to their power is beyond the float range.
class OverflowError : public virtual zintra_core::exceptions::Exception {
 public:
  explicit OverflowError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(OverflowError, "OverflowError", zintra_core::exceptions::Exception)
};

// --- Limits --------------------------------------------------------------------------------------

struct LoadLimits {
  // Deepest nesting of collections (PyYAML itself gives up with a RecursionError near 500).
  std::size_t max_depth = 512;
  // Most mapping entries that merge keys (`<<`) may copy into mappings, over the whole document.
  std::size_t max_merged_entries = 100'000;
};

struct RenderLimits {
  std::size_t max_depth = 512;       // deepest nesting printed
  std::size_t max_bytes = 1u << 20;  // longest text printed
};

// --- Values --------------------------------------------------------------------------------------

enum class Kind { null, boolean, integer, floating, str, bytes, date, datetime, list, tuple, dict, set };

// A datetime.date, or a datetime.datetime when `has_time`; `utc_offset_minutes` is its fixed
// offset when aware (0 for "Z").
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  bool has_time = false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_minutes;
};

namespace detail {
struct Object;
struct Document;
}  // namespace detail

// One loaded value. Cheap to copy: it refers into its document, which it keeps alive. Values of
// one document may be read from several threads at once.
class Value {
 public:
  Value() = default;  // None
  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_str() const noexcept { return kind() == Kind::str; }
  bool is_dict() const noexcept { return kind() == Kind::dict; }
  // Python's type name: "NoneType", "bool", "int", "float", "str", "bytes", "date", "datetime",
  // "list", "tuple", "dict", "set".
  std::string_view type_name() const noexcept;

  bool as_bool() const;                     // boolean
  const std::string& as_text() const;       // str (UTF-8) or bytes (raw)
  double as_float() const;                  // floating
  std::optional<std::int64_t> as_int64() const;  // integer; nullopt when it does not fit
  const DateTime& as_datetime() const;      // date or datetime

  // Elements of a list, tuple or set, in order (a set in insertion order).
  std::size_t size() const;  // also the number of dict entries
  Value operator[](std::size_t index) const;
  // Entries of a dict, in insertion order (a repeated key keeps its first place and last value).
  std::vector<std::pair<Value, Value>> items() const;
  // The value under the text key `key` of a dict (only str keys equal a text, as in Python).
  std::optional<Value> get(std::string_view key) const;

  // Python's str() and repr(). Throws LimitError past `limits`, and ValueError for an integer of
  // more than 4300 digits, as Python does.
  std::string str(const RenderLimits& limits = {}) const;
  std::string repr(const RenderLimits& limits = {}) const;

  // The value as JSON where JSON holds it: None, bool, int (int64), float, str, and lists,
  // tuples and dicts of those with str keys. Anything else raises TypeError. JSON copies what
  // aliases share, so at most `limits.max_bytes / 8` values are made (LimitError past that).
  zintra_core::Json to_json(const RenderLimits& limits = {}) const;

 private:
  friend struct detail::Document;
  Value(std::shared_ptr<const detail::Document> document, const detail::Object* object)
      : document_(std::move(document)), object_(object) {}
  std::shared_ptr<const detail::Document> document_;
  const detail::Object* object_ = nullptr;
};

// yaml.safe_load(text): the one document of `text` (UTF-8), or None for an empty stream.
Value safe_load(std::string_view text, const LoadLimits& limits = {});

}  // namespace zintra_ridizirad::yaml
