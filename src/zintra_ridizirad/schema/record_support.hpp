#pragma once
// Text forms shared by the records of this package: pydantic's default forms, "Name(a=1, b='x')"
// for the debug form and "a=1 b='x'" for the text form.
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::schema::detail {

class FieldTexts {
 public:
  // Adds a field whose value is already in its debug form.
  FieldTexts& raw(std::string name, std::string repr_text) {
    items_.emplace_back(std::move(name), std::move(repr_text));
    return *this;
  }
  FieldTexts& text(std::string name, std::string_view value) {
    return raw(std::move(name), zintra_core::pyfmt::repr(value));
  }
  FieldTexts& json(std::string name, const zintra_core::Json& value) {
    return raw(std::move(name), zintra_core::pyfmt::repr(value));
  }
  FieldTexts& optional_text(std::string name, const std::optional<std::string>& value) {
    return raw(std::move(name), value ? zintra_core::pyfmt::repr(*value) : std::string("None"));
  }

  std::string repr(std::string_view class_name) const {
    return std::string(class_name) + "(" + join(", ") + ")";
  }
  std::string str() const { return join(" "); }

 private:
  std::string join(std::string_view separator) const {
    std::string out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i) out += separator;
      out += items_[i].first;
      out += '=';
      out += items_[i].second;
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> items_;
};

// Reads a "mapping from text to any value" field: absent gives a new empty mapping.
inline zintra_core::Json read_mapping(zintra_core::RecordReader& reader, std::string_view key) {
  const zintra_core::Json& value = reader.raw(key);
  if (!reader.has(key)) return zintra_core::Json::object();
  reader.check(value.is_object(), key, "dict_type", "Input should be a valid dictionary");
  return value.is_object() ? value : zintra_core::Json::object();
}

// Reads a required mapping field.
inline zintra_core::Json read_required_mapping(zintra_core::RecordReader& reader,
                                               std::string_view key) {
  if (!reader.has(key)) return reader.required<zintra_core::Json>(key);  // records "missing"
  return read_mapping(reader, key);
}

// Reads a list field whose elements are converted by `convert` (a union member rule); element
// errors are recorded at [key, index, ...]. Absent gives an empty list.
template <class T, class Convert>
std::vector<T> read_list(zintra_core::RecordReader& reader, std::string_view key, Convert convert,
                         bool required = false) {
  using zintra_core::Json;
  using zintra_core::types::ErrorDetail;
  std::vector<T> out;
  const Json& value = reader.raw(key);
  if (!reader.has(key)) {
    if (required) (void)reader.required<Json>(key);
    return out;
  }
  if (!value.is_array()) {
    reader.add_error({Json::array({std::string(key)}), "list_type", "Input should be a valid list", value, true});
    return out;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    try {
      out.push_back(convert(value[i]));
    } catch (const zintra_core::ValidationError& e) {
      for (auto d : e.errors()) {
        Json loc = Json::array({std::string(key), i});
        for (const auto& part : d.loc) loc.push_back(part);
        d.loc = std::move(loc);
        reader.add_error(std::move(d));
      }
    } catch (const zintra_core::ValueError& e) {
      reader.add_error({Json::array({std::string(key), i}), "value_error", "Value error, " + e.str(), value[i], true});
    }
  }
  return out;
}

// A value of the record's own field list, in pydantic's text form: a mapping shows as a dict.
inline std::string text_of(const zintra_core::Json& value) { return zintra_core::pyfmt::str(value); }

}  // namespace zintra_ridizirad::schema::detail
