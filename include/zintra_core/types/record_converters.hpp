/*
 * Turns one JSON value into a typed C++ value, with the target type choosing the specialization at
 * compile time. Scalar conversions are only declared here, while the templates build on them:
 * narrower integers go through the int64_t converter, and optionals and vectors delegate to the
 * converter of their inner type, so nested types compose. Failure is reported by exception, and
 * each container level adds its own index to the error's location as it passes outwards.
 */
#pragma once
// Field converters of RecordReader (lax mode, pydantic's messages). Included by record.hpp.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zintra_core/types/secret.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_core::types {

// Throws a ValidationError with one error at the empty location; the reader prefixes the field.
[[noreturn]] void raise_field_error(std::string type, std::string msg, const Json& input);
// pydantic's enum error: "Input should be 'a', 'b' or 'c'" (type "enum").
[[noreturn]] void raise_enum_error(const std::string_view* values, std::size_t count, const Json& input);

template <>
struct FieldConverter<Json> {
  static Json convert(const Json& v) { return v; }
};

template <>
struct FieldConverter<bool> {
  static bool convert(const Json& v);
};

template <>
struct FieldConverter<std::string> {
  static std::string convert(const Json& v);
};

template <>
struct FieldConverter<double> {
  static double convert(const Json& v);
};

template <>
struct FieldConverter<std::int64_t> {
  static std::int64_t convert(const Json& v);
};

// bool is integral too, so it is excluded by name to keep its own converter; int64_t is excluded
// because this template calls that converter.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
struct FieldConverter<T> {
  static T convert(const Json& v) {
    auto n = FieldConverter<std::int64_t>::convert(v);
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      raise_field_error("int_type", "Input should be a valid integer", v);
    return static_cast<T>(n);
  }
};

template <class T>
struct FieldConverter<std::optional<T>> {
  static std::optional<T> convert(const Json& v) {
    // Null is tested before the inner converter runs, so std::optional<Json> yields nullopt for
    // null, not a Json holding null.
    if (v.is_null()) return std::nullopt;
    return FieldConverter<T>::convert(v);
  }
};

template <class T>
struct FieldConverter<std::vector<T>> {
  static std::vector<T> convert(const Json& v) {
    if (!v.is_array()) raise_field_error("list_type", "Input should be a valid list", v);
    std::vector<T> out;
    out.reserve(v.size());
    // Failures are collected rather than thrown at once: if elements 1 and 3 fail, one exception
    // lists both and the partly filled out is discarded.
    std::vector<ErrorDetail> errors;
    for (std::size_t i = 0; i < v.size(); ++i) {
      try {
        out.push_back(FieldConverter<T>::convert(v[i]));
      } catch (const ValidationError& e) {
        for (auto d : e.errors()) {
          // The index goes in front of the inner path: an error at ["name"] in element 2 becomes
          // [2, "name"].
          Json loc = Json::array({i});
          for (const auto& p : d.loc) loc.push_back(p);
          d.loc = std::move(loc);
          errors.push_back(std::move(d));
        }
      } catch (const ValueError& e) {
        // A plain ValueError carries no location, so the index alone becomes the path.
        errors.push_back({Json::array({i}), "value_error", "Value error, " + e.str(), v[i], true});
      }
    }
    if (!errors.empty()) throw ValidationError("", std::move(errors));
    return out;
  }
};

template <>
struct FieldConverter<SecretStr> {
  static SecretStr convert(const Json& v);
};

// String enums: the member whose value is the input text.
template <enums::StrEnum E>
struct FieldConverter<E> {
  static E convert(const Json& v) {
    // The string check must come first, because get_ref throws on another JSON kind; non-strings
    // fall through to the enum error.
    if (v.is_string())
      if (auto e = enums::try_from_value<E>(v.get_ref<const std::string&>())) return *e;
    // Built at compile time from the enum's table, so the message lists values in declaration
    // order.
    static constexpr auto values = [] {
      std::array<std::string_view, enums::info<E>().table.size()> out{};
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = enums::info<E>().table[i].value;
      return out;
    }();
    raise_enum_error(values.data(), values.size(), v);
  }
};

// Records and other types: their static from_json.
template <class T>
  requires requires(const Json& j) { T::from_json(j); }
struct FieldConverter<T> {
  // Errors from from_json pass through unchanged.
  static T convert(const Json& v) { return T::from_json(v); }
};

}  // namespace zintra_core::types
