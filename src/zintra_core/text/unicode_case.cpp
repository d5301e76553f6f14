/*
 * Uppercases UTF-8 text one code point at a time, taking ASCII letters by arithmetic and
 * everything else through ICU's full mapping, which may give several code points for one ("ß"
 * becomes "SS"). Bytes that are not well-formed UTF-8 come out unchanged.
 */
#include "zintra_core/text/unicode_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zintra_core::text {

namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool failed = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, failed);
  if (!failed) out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string py_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so copying from start keeps them and
    // the loop still advances.
    if (c < 0) {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      continue;
    }
    // The full mapping of one code point (root locale: no language's special rules, as Python).
    UChar source[2];
    // One unit for U+00DF, two for a code point above U+FFFF. The unchecked append holds because
    // U8_NEXT yields no surrogates.
    std::int32_t units = 0;
    U16_APPEND_UNSAFE(source, units, c);
    UChar mapped[16];
    UErrorCode error = U_ZERO_ERROR;
    const std::int32_t mapped_units = u_strToUpper(mapped, 16, source, units, "", &error);
    if (U_FAILURE(error)) {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    for (std::int32_t j = 0; j < mapped_units;) {
      UChar32 d;
      U16_NEXT(mapped, j, mapped_units, d);
      append_utf8(out, d);
    }
  }
  return out;
}

}  // namespace zintra_core::text
