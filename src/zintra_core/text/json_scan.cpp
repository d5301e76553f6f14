// The forward JSON reader without a tree (see the header for what it refuses).
#include "zintra_core/text/json_scan.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_features.hpp"
#include "json_text_support.hpp"

namespace zintra_core::text {

namespace {

#if defined(__x86_64__)
// skip_plain's steps 32 bytes at a time, for a long text (a base64 embedding of kilobytes): the
// first byte that is not plain, or the start of the last fewer than 32.
__attribute__((target("avx2"))) const char* skip_plain_wide(const char* p, const char* end) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (; end - p >= 32; p += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Signed, as below: a byte under 0x20 is a control character or part of a multi-byte sequence.
    const __m256i special = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)),
                                            _mm256_cmpgt_epi8(space, bytes));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  return p;
}
#endif

// Past the plain ASCII bytes of a string (no quote, backslash, control character or byte of a
// multi-byte sequence): sixteen at a time while sixteen are left (most keys and short values end
// within the first sixteen, so this is usually one step), then eight at a time. A run that goes
// on past its first 64 bytes goes on 32 at a time where the processor has AVX2.
const char* skip_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  [[maybe_unused]] const char* const start = p;
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i space16 = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, a byte below 0x20 is a control character or (negative) part of a multi-byte sequence.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote16), _mm_cmpeq_epi8(bytes, backslash16)),
                                         _mm_cmplt_epi8(bytes, space16));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
#if defined(__x86_64__)
    if (p - start == 64 && end - p >= 32 && detail::has_avx2()) {
      p = skip_plain_wide(p, end);
      if (end - p >= 32) return p;
    }
#endif
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // A byte is special when it is zero after one of the XORs, below 0x20, or has its high bit.
    const std::uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                  ((word - ones * 0x20) & ~word) | word;
    if (special & highs) break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Appends the plain run at `p` to `out` and returns its end, a block at a time (see
// detail::reserve_room).
const char* append_plain(const char* p, const char* end, std::string& out) {
  constexpr auto block = static_cast<std::ptrdiff_t>(detail::kTextBlock);
  const char* limit = end - p > block ? p + block : end;
  const char* stop = skip_plain(p, limit);
  out.append(p, stop);
  if (stop != limit || limit == end) return stop;
  detail::reserve_room(out, static_cast<std::size_t>(end - stop));
  do {
    p = stop;
    limit = end - p > block ? p + block : end;
    stop = skip_plain(p, limit);
    out.append(p, stop);
  } while (stop == limit && limit != end);
  return stop;
}

}  // namespace

const char* JsonScanner::plain_end(const char* p, const char* end) noexcept { return skip_plain(p, end); }

// A string the inline reading left: one with an escape or a multi-byte character, or no string.
bool JsonScanner::decoded_string(std::string_view& out, std::string& buffer) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  buffer.clear();
  if (!string(&buffer)) return false;
  out = buffer;
  return true;
}

bool JsonScanner::string(std::string* out) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  while (true) {
    p_ = out ? append_plain(p_, end_, *out) : skip_plain(p_, end_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (out) detail::release_room(*out);
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const char* sequence = p_;
      if (!utf8_sequence()) return false;
      if (out) out->append(sequence, p_);
      continue;
    }
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        std::uint32_t code_point = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate must be followed by its low half; a lone one is left to json_loads.
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return false;
        }
        if (out) detail::append_utf8(*out, code_point);
        continue;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
  }
}

bool JsonScanner::integer(std::int64_t& out) noexcept {
  skip_ws();
  const bool negative = p_ != end_ && *p_ == '-';
  const char* start = negative ? p_ + 1 : p_;
  const char* q = start;
  while (q != end_ && *q >= '0' && *q <= '9') ++q;
  const auto count = q - start;
  if (count == 0 || count > 18 || (count > 1 && *start == '0')) return false;
  if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
  std::int64_t value = 0;
  for (const char* d = start; d != q; ++d) value = value * 10 + (*d - '0');
  out = negative ? -value : value;
  p_ = q;
  return true;
}

// A value skip_value did not take inline: a string to decode, an object, an array, a number,
// NaN or Infinity (or malformed text). null, true and false never come here.
bool JsonScanner::skip_other(int depth) noexcept {
  if (depth > kMaxDepth) return false;
  switch (peek()) {
    case '"':
      return string(nullptr);
    case '{':
      return object([&](std::string_view) { return skip_value(depth + 1); }, depth);
    case '[':
      return array([&] { return skip_value(depth + 1); }, depth);
    case 'N':
      return word("NaN");
    case 'I':
      return word("Infinity");
    default:
      return number();
  }
}

bool JsonScanner::digits() noexcept {
  const char* start = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  return p_ != start;
}

bool JsonScanner::number() noexcept {
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ != end_ && *p_ == 'I') return word("Infinity");
  if (p_ != end_ && *p_ == '0') {
    ++p_;  // no leading zeros: what follows must not be a digit
  } else {
    const char* start = p_;
    if (!digits()) return false;
    // Python refuses to convert an integer of more digits than this (a ValueError of its own):
    // left to json_loads, which raises it.
    if (p_ - start > kMaxIntegerDigits) return false;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return false;
  }
  return true;
}

bool JsonScanner::hex4(std::uint32_t& value) noexcept {
  if (end_ - p_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// One well-formed UTF-8 sequence of two to four bytes (no overlong form, no surrogate).
bool JsonScanner::utf8_sequence() noexcept {
  const auto lead = static_cast<unsigned char>(*p_);
  int length = 0;
  std::uint32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return false;
  }
  if (end_ - p_ < length) return false;
  for (int i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    if ((c & 0xC0) != 0x80) return false;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  if ((length == 3 && (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) ||
      (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)))
    return false;
  p_ += length;
  return true;
}

}  // namespace zintra_core::text
