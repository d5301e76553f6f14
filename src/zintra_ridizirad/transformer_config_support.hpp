#pragma once
// What the input and the output transformer configurations share: both accept a record, a type
// name or a flat mapping with a "type" entry, and both look their type up in a table of factories.
// `Config` is the record (members `type` and `kwargs`); `Spec` the accepted form (a
// variant of record, name and mapping behind `value()`).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zintra_core/json.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::detail {

inline constexpr const char* TRANSFORMER_TYPE_KEY = "type";

// A JSON text counts as a type name, a JSON object as a mapping; anything else becomes an empty
// mapping, which from_config then refuses for its missing "type".
template <class Value>
Value transformer_spec_from_json(const zintra_core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return zintra_core::Kwargs::from_json(value);
  return zintra_core::Kwargs();
}

// The record of a specification: a record as it is; a name or a mapping as a new record whose
// kwargs are the mapping without "type". `kind` names the transformer family in the message
// ("input transformer"). The caller's mapping is not changed.
template <class Config, class Spec>
Config transformer_config_from_spec(const Spec& spec, std::string_view kind) {
  using Type = decltype(Config::type);
  if (const auto* record = std::get_if<Config>(&spec.value())) return *record;
  zintra_core::Kwargs mapping;
  if (const auto* name = std::get_if<std::string>(&spec.value()))
    mapping.set(TRANSFORMER_TYPE_KEY, *name);
  else
    mapping = std::get<zintra_core::Kwargs>(spec.value());  // a copy: the caller's mapping stays as it was
  if (!mapping.contains(TRANSFORMER_TYPE_KEY))
    throw exceptions::RidiziradValueError(std::string("Missing the ") +
                                          zintra_core::pyfmt::repr(TRANSFORMER_TYPE_KEY) + " key in the " +
                                          std::string(kind) + " configuration. Add the 'type' key and retry.");
  std::optional<zintra_core::Json> popped = mapping.pop(TRANSFORMER_TYPE_KEY);
  zintra_core::Json type = popped ? std::move(*popped) : zintra_core::Json(nullptr);  // a non-JSON handle names no type
  zintra_core::utils::validate_enum<Type>(type);
  return {zintra_core::enums::from_value<Type>(type.template get_ref<const std::string&>()), std::move(mapping)};
}

// RidiziradValueError for a type outside the table, listing the table's members.
template <class Table>
[[noreturn]] void raise_invalid_transformer_type(const Table& table, std::string_view kind,
                                                 const std::string& type_repr) {
  std::string options;
  for (const auto& [member, factory] : table) {
    if (!options.empty()) options += ", ";
    options += zintra_core::enums::repr(member);
  }
  throw exceptions::RidiziradValueError("Invalid " + std::string(kind) + " type: " + type_repr +
                                        ". Valid options: {" + options + "}. Use one of the valid options and retry.");
}

// The factory of `type` in a table of (member, factory) pairs. The type is not validated first:
// a text equal to a member's value finds that member; any other raises RidiziradValueError.
template <class Table>
const auto& transformer_factory(const Table& table, std::string_view kind, std::string_view type) {
  for (const auto& [member, factory] : table)
    if (member == type) return factory;
  raise_invalid_transformer_type(table, kind, zintra_core::pyfmt::repr(type));
}

template <class Table, zintra_core::enums::StrEnum E>
const auto& transformer_factory(const Table& table, std::string_view kind, E type) {
  for (const auto& [member, factory] : table)
    if (member == type) return factory;
  raise_invalid_transformer_type(table, kind, zintra_core::enums::repr(type));
}

}  // namespace zintra_ridizirad::detail
