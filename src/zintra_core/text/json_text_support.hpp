// Private to the two JSON readers of zintra_core::text (json_loads, json_repair_loads).
#pragma once

#include <locale.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zintra_core/text/utf8.hpp"

namespace zintra_core::text::detail {

using zintra_core::text::append_utf8;

// strtod in the "C" locale whatever the process locale is: overflow gives ±inf and underflow
// ±0 or a subnormal, as Python's float() does.
inline double c_locale_strtod(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace zintra_core::text::detail
