#pragma once
// Validated records (Python's pydantic models) rendered as plain structs.
//
// A record is a struct with public fields, constructed either directly (then `validate()` is
// called by its factory or constructor) or from JSON through a `RecordReader`, which collects
// every field error into one ValidationError, as pydantic reports them all at once:
//
//   static Foo from_json(const Json& data) {
//     RecordReader r(data, "Foo");
//     Foo foo;
//     foo.name = r.required<std::string>("name");
//     foo.size = r.optional<int>("size", 3);
//     r.check(foo.size >= 0, "size", "greater_than_equal", "Input should be greater than or equal to 0");
//     r.finish();  // refuses unknown keys when the record forbids extras, throws the collected errors
//     return foo;
//   }
//
// `to_json` writes fields in declaration order; `repr` prints Python's `Foo(name='x', size=3)`.
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_core::types {

class SecretStr;

// Whether a field of type T holds secret text (masked in the reader's errors).
template <class T>
inline constexpr bool holds_secret_v = std::is_same_v<T, SecretStr>;
template <class T>
inline constexpr bool holds_secret_v<std::optional<T>> = holds_secret_v<T>;
template <class T>
inline constexpr bool holds_secret_v<std::vector<T>> = holds_secret_v<T>;

// One error of a validation, as pydantic reports it.
struct ErrorDetail {
  Json loc = zintra_core::json_array();  // path of field names (text) and list indices (integers)
  std::string type;          // "missing", "int_type", "value_error", "extra_forbidden", ...
  std::string msg;           // "Field required", "Value error, ..."
  Json input;                // the offending input (absent for "missing")
  bool has_input = true;
};

// pydantic's ValidationError; also a ValueError, as in Python. Unlike pydantic's, the inputs it
// keeps and prints are fit for logs: the value under every key that denotes a credential is
// masked and URLs are redacted (`zintra_core::text::redact_credentials`), and a reader masks its
// `SecretStr` fields, whichever field failed.
class ValidationError : public ValueError {
 public:
  ValidationError(std::string title, std::vector<ErrorDetail> errors);
  const std::string& title() const noexcept { return title_; }
  const std::vector<ErrorDetail>& errors() const noexcept { return errors_; }
  std::size_t error_count() const noexcept { return errors_.size(); }
  // pydantic's text: "2 validation errors for Foo\nname\n  Field required [type=missing, ...]".
  static std::string render(const std::string& title, const std::vector<ErrorDetail>& errors);
  ZINTRA_ERROR_CLASS_BODY(ValidationError, "ValidationError", ValueError)

 private:
  std::string title_;
  std::vector<ErrorDetail> errors_;
};

// Python type name of a JSON value as pydantic prints `input_type` ("str", "int", "dict", ...).
std::string_view python_type_name(const Json& value);

// Reads the fields of one record from a JSON object and collects every error.
class RecordReader {
 public:
  enum class Extra { forbid, ignore, allow };

  // `data` must outlive the reader (it is read in place).
  RecordReader(const Json& data, std::string title, Extra extra = Extra::forbid);

  bool has(std::string_view key) const;
  // The raw value of a field (null when absent); marks the key as known.
  const Json& raw(std::string_view key);

  // Reads a required field; on error records it and returns a default-constructed value.
  template <class T>
  T required(std::string_view key) {
    mark(key);
    if constexpr (holds_secret_v<T>) mark_secret(key);
    if (!has(key)) {
      add_error({Json::array({std::string(key)}), "missing", "Field required", data_, true});
      return T{};
    }
    return convert<T>(key, data_.at(std::string(key)));
  }

  // Reads an optional field with a default. An explicit null is accepted only for optional types.
  template <class T>
  T optional(std::string_view key, T fallback) {
    mark(key);
    if constexpr (holds_secret_v<T>) mark_secret(key);
    if (!has(key)) return fallback;
    return convert<T>(key, data_.at(std::string(key)));
  }

  // Records an error at `key` unless `ok`.
  void check(bool ok, std::string_view key, std::string type, std::string msg);
  void add_error(ErrorDetail detail);
  // Declares a key as known without reading it.
  void mark(std::string_view key);
  // Declares a key as holding a secret: its value is masked in every error of this record.
  void mark_secret(std::string_view key);
  // Throws the collected errors (with extras refused when Extra::forbid); returns otherwise.
  void finish();
  bool ok() const noexcept { return errors_.empty(); }

 private:
  template <class T>
  T convert(std::string_view key, const Json& value);

  const Json& data_;
  std::string title_;
  Extra extra_;
  std::set<std::string, std::less<>> known_;
  std::set<std::string, std::less<>> secret_;
  std::vector<ErrorDetail> errors_;
  bool invalid_input_ = false;  // not a JSON object: only the "model_type" error is reported
};

// Conversion of one JSON value to a field type with pydantic's lax-mode rules and its messages.
// Specialised for bool, integers, double, std::string, Json, std::optional<T>, std::vector<T>;
// other types use their from_json and report a ValueError's message as "value_error".
template <class T>
struct FieldConverter;

template <class T>
T RecordReader::convert(std::string_view key, const Json& value) {
  try {
    return FieldConverter<T>::convert(value);
  } catch (const ValidationError& e) {
    for (auto detail : e.errors()) {
      Json loc = Json::array({std::string(key)});
      for (const auto& part : detail.loc) loc.push_back(part);
      detail.loc = std::move(loc);
      add_error(std::move(detail));
    }
  } catch (const ValueError& e) {
    add_error({Json::array({std::string(key)}), "value_error", "Value error, " + e.str(), value, true});
  } catch (const TypeError& e) {
    add_error({Json::array({std::string(key)}), "type_error", e.str(), value, true});
  }
  return T{};
}

// A record's Python repr from its fields' reprs: record_repr("Foo", {{"name", pyfmt::repr(name)},
// {"size", "3"}}) is "Foo(name='x', size=3)".
std::string record_repr(std::string_view class_name,
                        std::initializer_list<std::pair<std::string_view, std::string>> field_reprs);

// Throws a ValidationError for one field failure (for validators outside a RecordReader).
[[noreturn]] void raise_validation_error(std::string title, std::string field, std::string type,
                                         std::string msg, Json input);

}  // namespace zintra_core::types

#include "zintra_core/types/record_converters.hpp"

namespace zintra_core {
using types::RecordReader;
using types::ValidationError;
}  // namespace zintra_core
