// Private to the two JSON readers of zintra_core::text (json_loads, json_repair_loads).
#pragma once

#include <locale.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zintra_core/text/utf8.hpp"
#include "zintra_core/utils/huge_pages.hpp"

namespace zintra_core::text::detail {

using zintra_core::text::append_utf8;

// strtod in the "C" locale whatever the process locale is: overflow gives ±inf and underflow
// ±0 or a subnormal, as Python's float() does.
inline double c_locale_strtod(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// The four hexadecimal digits of a \u escape at s[at] (the caller has checked they are there) as a
// number, or -1 when one of them is not a hexadecimal digit.
inline long hex4_at(std::string_view s, std::size_t at) {
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= c - '0';
    else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
    else return -1;
  }
  return value;
}

// A string's text read a block at a time (each block searched, then copied while it is still in
// the cache, so a text of many megabytes is read from memory once): a text that outgrows its
// first block gets room for `bound` more bytes, the most it can still take (the rest of the
// document), in one allocation with huge pages advised, instead of doubling and copying.
// `release_room` afterwards gives back room that went unused, when that is more than the text.
inline constexpr std::size_t kTextBlock = 16384;
inline void reserve_room(std::string& out, std::size_t bound) { zintra_core::utils::reserve_for_append(out, bound); }
inline void release_room(std::string& out) {
  const std::size_t unused = out.capacity() - out.size();
  if (unused >= zintra_core::utils::kHugePageAdviceMin && unused > out.size()) out.shrink_to_fit();
}

}  // namespace zintra_core::text::detail
