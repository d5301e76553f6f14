#pragma once
// Strict UTF-8 read one sequence at a time, for the checks that count or cut a text by characters.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zintra_core::text {

// Where the run of ASCII from s[i] of the n bytes at s stops being read in blocks: past whole
// blocks of 64 and then of eight ASCII bytes, at the first block holding another byte (or fewer
// bytes than a block). Most text is ASCII; the readers that validate or count it step from here
// one sequence at a time.
inline std::size_t skip_ascii_blocks(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(s + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  for (std::uint64_t word; i + 8 <= n; i += 8) {
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  return i;
}

// The length of the strict UTF-8 sequence at s[i] of the n bytes at s (no overlong forms, no
// surrogates, at most U+10FFFF, all of it before n); 0 when there is none.
inline std::size_t strict_utf8_length(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  return len;
}

}  // namespace zintra_core::text
