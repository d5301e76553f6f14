#pragma once
// Checks that a value belongs to a string enumeration.
#include <concepts>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_core::utils {

// Returns when `value` is the value of a member of E; raises ValueError
// ("'x' is not a valid MessageRole") otherwise. Comparison is exact: case and blanks count.
template <enums::StrEnum E>
void validate_enum(std::string_view value) {
  (void)enums::from_value<E>(value);
}

// A member is always valid (Python's check accepts members as well as their values).
template <enums::StrEnum E>
void validate_enum(E) {}

// A JSON value: valid only when it is the text of a member; other kinds raise ValueError.
template <enums::StrEnum E, class J>
  requires std::same_as<J, Json>
void validate_enum(const J& value) {
  if (value.is_string()) return validate_enum<E>(std::string_view(value.template get_ref<const std::string&>()));
  enums::raise_invalid_value(value.dump(), enums::class_name<E>());
}

}  // namespace zintra_core::utils
