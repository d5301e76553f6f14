#pragma once
// The value shown in place of a field's value in printable representations (debug forms).
#include <cstddef>

#include "zintra_core/json.hpp"

namespace zintra_core::utils {

// Texts longer than this are cut in printable representations.
inline constexpr std::size_t MAX_VALUE_REPR_LENGTH = 50;

// A copy of `value` fit for a one-line debug form: texts longer than MAX_VALUE_REPR_LENGTH code
// points are cut to that length followed by "...", binary values become the text "<N bytes>",
// and lists and mappings are shown element by element. Callers print the result with
// pyfmt::repr (or pyfmt::str); never raises for ordinary JSON.
Json get_value_repr(const Json& value);

}  // namespace zintra_core::utils
