/*
 * Builds the Python-style texts for string enums: the ValueError for a text that matches no
 * member, and a repr such as <Color.RED: 'red'>, in which only the value is quoted.
 */
#include "zintra_core/types/str_enum.hpp"

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_core::enums {

void raise_invalid_value(std::string_view text, std::string_view class_name) {
  throw ValueError(text::quoted_outside_repr(text) + " is not a valid " + std::string(class_name));
}

std::string enum_repr(std::string_view class_name, std::string_view member, std::string_view value) {
  std::string out = "<";
  out += class_name;
  out += '.';
  out += member;
  out += ": ";
  out += pyfmt::repr(value);
  out += '>';
  return out;
}

}  // namespace zintra_core::enums
