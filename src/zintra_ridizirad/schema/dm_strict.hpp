#pragma once
// Strict field checks of the decision records: a value must already have its declared type (an
// integer passes for a floating-point number, a bool or a text never does), with pydantic 2's
// strict-mode error types and texts. Shared by dm_input.cpp and dm_output.cpp.
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/dm_value.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::schema::detail::strict {

using zintra_core::Json;
using zintra_core::types::ErrorDetail;
using Errors = std::vector<ErrorDetail>;

inline Json at(const Json& loc, Json part) {
  Json out = loc;
  out.push_back(std::move(part));
  return out;
}

inline void add(Errors& errors, Json loc, const char* type, std::string msg, Json input) {
  errors.push_back(ErrorDetail{std::move(loc), type, std::move(msg), std::move(input), true});
}

// A dict's construction over a list of pairs: a repeated key keeps its first position and takes
// the last value. Large maps (a tool catalog's questions) are indexed instead of scanned.
template <class K, class V>
std::vector<std::pair<K, V>> as_dict(std::vector<std::pair<K, V>> entries) {
  std::vector<std::pair<K, V>> out;
  out.reserve(entries.size());
  if (entries.size() <= 16) {
    for (auto& [key, value] : entries) {
      bool replaced = false;
      for (auto& entry : out)
        if (entry.first == key) {
          entry.second = std::move(value);
          replaced = true;
          break;
        }
      if (!replaced) out.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }
  std::unordered_map<K, std::size_t> index;
  index.reserve(entries.size());
  for (auto& [key, value] : entries) {
    auto [it, inserted] = index.emplace(key, out.size());
    if (inserted) out.emplace_back(std::move(key), std::move(value));
    else out[it->second].second = std::move(value);
  }
  return out;
}

// The errors of a value that is not decision content (text, attachment, mapping or sequence):
// one per member of the union, as pydantic reports a union that no member accepts.
inline void check_content(Errors& errors, const Json& loc, const DMValue& value) {
  if (value.holds<std::string>() || value.holds<std::shared_ptr<Attachment>>() || value.holds<DMValue::Mapping>() ||
      value.holds<DMValue::Sequence>())
    return;
  const Json input = value.to_json();
  add(errors, at(loc, "str"), "string_type", "Input should be a valid string", input);
  add(errors, at(loc, "Attachment"), "model_type", "Input should be a valid dictionary or instance of Attachment",
      input);
  add(errors, at(loc, "dict[str,DMValue]"), "dict_type", "Input should be a valid dictionary", input);
  add(errors, at(loc, "list[DMValue]"), "list_type", "Input should be a valid list", input);
}

// Criteria: a mapping of content or null, or a sequence of content.
inline void check_criteria(Errors& errors, const Json& loc, const DMValue& criteria) {
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&criteria.value())) {
    for (const auto& [key, item] : *mapping)
      if (!item.holds<std::nullptr_t>()) check_content(errors, at(loc, key), item);
    return;
  }
  if (const auto* sequence = std::get_if<DMValue::Sequence>(&criteria.value())) {
    for (std::size_t i = 0; i < sequence->size(); ++i) check_content(errors, at(loc, i), (*sequence)[i]);
    return;
  }
  const Json input = criteria.to_json();
  add(errors, at(loc, "dict[str,nullable[DMContent]]"), "dict_type", "Input should be a valid dictionary", input);
  add(errors, at(loc, "list[DMContent]"), "list_type", "Input should be a valid list", input);
}

// A number under strict rules: integers and floats, never bools or texts.
inline std::optional<double> read_number(Errors& errors, const Json& loc, const Json& value) {
  if (value.is_number()) return value.get<double>();
  add(errors, loc, "float_type", "Input should be a valid number", value);
  return std::nullopt;
}

inline std::optional<std::string> read_string(Errors& errors, const Json& loc, const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  add(errors, loc, "string_type", "Input should be a valid string", value);
  return std::nullopt;
}

inline bool check_mapping(Errors& errors, const Json& loc, const Json& value) {
  if (value.is_object()) return true;
  add(errors, loc, "dict_type", "Input should be a valid dictionary", value);
  return false;
}

// Bounds of a probability; NaN fails the lower bound, as every comparison with it fails.
inline void check_probability(Errors& errors, const Json& loc, double value) {
  if (!(value >= 0.0)) add(errors, loc, "greater_than_equal", "Input should be greater than or equal to 0", value);
  else if (!(value <= 1.0)) add(errors, loc, "less_than_equal", "Input should be less than or equal to 1", value);
}

// A nested record's errors under `prefix`.
inline void nest(Errors& errors, const Json& prefix, const zintra_core::ValidationError& error) {
  for (auto detail : error.errors()) {
    Json loc = prefix;
    for (const auto& part : detail.loc) loc.push_back(part);
    detail.loc = std::move(loc);
    errors.push_back(std::move(detail));
  }
}

// Throws the collected errors, if any; `cause` (a validator's own error) becomes their cause.
inline void raise_if_any(const char* title, Errors& errors, std::exception_ptr cause = nullptr) {
  if (errors.empty()) return;
  zintra_core::ValidationError error(title, std::move(errors));
  if (cause) error.set_cause(std::move(cause));
  throw error;
}

}  // namespace zintra_ridizirad::schema::detail::strict
