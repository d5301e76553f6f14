#include "zintra_core/text/json_loads.hpp"

#include "zintra_core/text/json_loads_taking.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <clocale>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale.h>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "zintra_core/text/pyfmt.hpp"
#include "cpu_features.hpp"
#include "json_text_support.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/utils/huge_pages.hpp"

namespace zintra_core::text {
namespace {

// Code points of `text` before byte offset `end` (the text is valid UTF-8).
std::size_t code_points_before(std::string_view text, std::size_t end) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

#if defined(__x86_64__)
// The plain run of a string's text (see Reader::plain_run) 32 bytes a step: where it stops short
// of a last step of fewer than 32 bytes, it stopped at a quote, backslash or control character.
__attribute__((target("avx2"))) std::size_t plain_run_wide(const char* data, std::size_t at, std::size_t limit,
                                                           bool& ascii) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  __m256i seen = _mm256_setzero_si256();
  for (; at + 32 <= limit; at += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    seen = _mm256_or_si256(seen, bytes);
    const __m256i hits = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)),
                                         _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, control), bytes));
    if (!_mm256_testz_si256(hits, hits)) {
      at += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(_mm256_movemask_epi8(hits))));
      break;
    }
  }
  if (_mm256_movemask_epi8(seen) != 0) ascii = false;
  return at;
}
#endif

// 5^q for q in [-55, 55] (5^55 is the last that fits 128 bits), each from its highest set bit on,
// truncated to 64 bits: exact for q in [0, 27], the integer part of 2^k / 5^-q otherwise. Made
// while compiling, so that a read of it costs no check that it is made.
constexpr long kFiveReach = 55;
constexpr std::array<std::uint64_t, 2 * kFiveReach + 1> five_power_table() {
  std::array<std::uint64_t, 2 * kFiveReach + 1> out{};
  using U128 = unsigned __int128;
  U128 power = 1;
  for (long q = 0; q <= kFiveReach; ++q) {
    const int high_zeros = std::countl_zero(static_cast<std::uint64_t>(power >> 64));
    const int zeros = high_zeros == 64 ? 64 + std::countl_zero(static_cast<std::uint64_t>(power)) : high_zeros;
    out[static_cast<std::size_t>(kFiveReach + q)] = static_cast<std::uint64_t>((power << zeros) >> 64);
    if (q > 0) {
      // 1 / 5^q by long division, bit by bit, until 64 bits from the first set one.
      U128 remainder = 1;
      std::uint64_t quotient = 0;
      int bits = 0;
      while (bits < 64) {
        const bool carry = (remainder >> 127) != 0;
        remainder <<= 1;
        const bool bit = carry || remainder >= power;
        if (bit) remainder -= power;
        if (bits > 0 || bit) {
          quotient = (quotient << 1) | (bit ? 1u : 0u);
          ++bits;
        }
      }
      out[static_cast<std::size_t>(kFiveReach - q)] = quotient;
    }
    if (q < kFiveReach) power *= 5;
  }
  return out;
}
constexpr std::array<std::uint64_t, 2 * kFiveReach + 1> kFivePowers = five_power_table();

using detail::append_utf8;
using detail::c_locale_strtod;
using detail::hex4_at;

// The reader follows CPython 3.11's C scanner step by step, so that every error is found at the
// same place and reported with the same text.
class Reader {
 public:
  // `known`: a text the caller holds, taken by the first string that reads as exactly it.
  // `taken`: the strings at its path go to its `take`.
  Reader(std::string_view text, std::string* known, const TakenValues* taken = nullptr)
      : s_(text), known_(known), taken_(taken), taken_level_(taken ? static_cast<int>(taken->path.size()) : kNoPath) {}

  Json document() {
    std::size_t idx = skip_whitespace(0);
    std::size_t end = 0;
    Json value = scan_once(idx, end, taken_ ? 0 : kOffPath);
    end = skip_whitespace(end);
    if (end != s_.size()) fail("Extra data", end);
    return value;
  }

 private:
  [[noreturn]] void fail(const char* msg, std::size_t byte_pos) const { throw JSONDecodeError(msg, s_, byte_pos); }

  std::size_t skip_whitespace(std::size_t idx) const {
    while (idx < s_.size() && is_whitespace(s_[idx])) ++idx;
    return idx;
  }

  bool has(std::size_t idx, std::string_view word) const { return s_.substr(idx, word.size()) == word; }

  // Where a value stands on the taken path: the count of its steps matched (kOffPath once a step
  // does not match). Without a taken path every value is off it.
  static constexpr int kOffPath = -1;
  static constexpr int kNoPath = -2;  // the taken level without a taken path: no value is there

  int member_level(int level, std::string_view key) const {
    if (level < 0 || level >= taken_level_) return kOffPath;
    const JsonPathStep& step = taken_->path[static_cast<std::size_t>(level)];
    return !step.any_item && step.member == key ? level + 1 : kOffPath;
  }

  int item_level(int level) const {
    if (level < 0 || level >= taken_level_) return kOffPath;
    return taken_->path[static_cast<std::size_t>(level)].any_item ? level + 1 : kOffPath;
  }

  Json scan_once(std::size_t idx, std::size_t& next, int level = kOffPath) {
    if (idx >= s_.size()) fail("Expecting value", idx);
    switch (s_[idx]) {
      case '"':
        if (level == taken_level_ && taken_->take) return take_string(idx + 1, next);
        return Json(scan_string(idx + 1, next));
      case '{':
        return parse_object(idx + 1, next, level);
      case '[':
        return parse_array(idx + 1, next, level);
      case 'n':
        if (has(idx, "null")) {
          next = idx + 4;
          return nullptr;
        }
        break;
      case 't':
        if (has(idx, "true")) {
          next = idx + 4;
          return true;
        }
        break;
      case 'f':
        if (has(idx, "false")) {
          next = idx + 5;
          return false;
        }
        break;
      case 'N':
        if (has(idx, "NaN")) {
          next = idx + 3;
          return std::nan("");
        }
        break;
      case 'I':
        if (has(idx, "Infinity")) {
          next = idx + 8;
          return HUGE_VAL;
        }
        break;
      case '-':
        if (has(idx, "-Infinity")) {
          next = idx + 9;
          return -HUGE_VAL;
        }
        break;
      default:
        break;
    }
    return scan_number(idx, next);
  }

  // A number's text (as scanned: JSON's grammar) as the nearest double. from_chars rounds as
  // strtod does, without a locale or a copy of the text; a value beyond the range of doubles
  // (1e400, 1e-400), which it refuses, is strtod's infinity or zero, as in Python.
  static double to_double(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return value;
    return c_locale_strtod(std::string(text));
  }

  // Eight ASCII digits (the first in the lowest byte; zero bytes count as leading zeros) as their
  // value: pairs, then fours, then the eight.
  static std::uint64_t eight_digits(std::uint64_t word) {
    word = ((word & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;
    word = ((word & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
    return ((word & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
  }

  // The end of the run of ASCII digits from `idx`, read eight bytes at a time while eight remain
  // (an embedding's numbers have 16 or 17 digits: a few words, not a turn per digit). The digits
  // are added to `value` (value * 10^n + the run) while that fits 64 bits; past it `exact` turns
  // false.
  std::size_t add_digits(std::size_t idx, std::uint64_t& value, bool& exact) const {
    const std::size_t size = s_.size();
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kBeforeEight = (~std::uint64_t(0) - 99999999u) / 100000000u;
      // The largest value that n more digits leave within 64 bits, for n below eight.
      static constexpr std::uint64_t kBefore[] = {
          ~std::uint64_t(0),
          (~std::uint64_t(0) - 9u) / 10u,
          (~std::uint64_t(0) - 99u) / 100u,
          (~std::uint64_t(0) - 999u) / 1000u,
          (~std::uint64_t(0) - 9999u) / 10000u,
          (~std::uint64_t(0) - 99999u) / 100000u,
          (~std::uint64_t(0) - 999999u) / 1000000u,
          (~std::uint64_t(0) - 9999999u) / 10000000u};
      for (; idx + 8 <= size; idx += 8) {
        std::uint64_t word;
        std::memcpy(&word, s_.data() + idx, 8);
        const int digits = leading_digits(word);
        if (digits < 8) {
          // The digits before the first other byte, moved to the top (zero bytes below them).
          if (digits > 0) {
            if (value > kBefore[digits]) exact = false;
            value = value * kTenPowers[digits] + eight_digits(word << (64 - 8 * digits));
          }
          return idx + static_cast<std::size_t>(digits);
        }
        if (value > kBeforeEight) exact = false;
        value = value * 100000000u + eight_digits(word);
      }
    }
    constexpr std::uint64_t kBeforeOne = (~std::uint64_t(0) - 9u) / 10u;
    for (; idx < size && is_digit(s_[idx]); ++idx) {
      if (value > kBeforeOne) exact = false;
      value = value * 10 + static_cast<std::uint64_t>(s_[idx] - '0');
    }
    return idx;
  }

  // The decimal `significand` (exact, or `exact` false) times 10^(exponent - frac_digits) as the
  // nearest double, by Eisel and Lemire's method (the 64-bit significand times the truncated 5^q,
  // whose leading bits decide the rounding), into `out`; false for what it does not read (a
  // significand past 64 bits, a power of ten beyond +-55, or a product whose truncated bits could
  // carry into the result), which from_chars then reads. Its answers are the correctly rounded
  // ones, as from_chars and strtod give.
  // Inlined where it is called: a call per number of a taken list costs some twenty instructions.
  [[gnu::always_inline]] static bool nearest_double(bool negative, std::uint64_t significand, bool exact,
                                                    std::size_t frac_digits, long exponent, double& out) {
    if (!exact) return false;
    const long q = exponent - static_cast<long>(frac_digits);
    if (significand == 0) {
      out = negative ? -0.0 : 0.0;
      return true;
    }
    if (q < -kFiveReach || q > kFiveReach) return false;
    const int zeros = std::countl_zero(significand);
    const unsigned __int128 product =
        static_cast<unsigned __int128>(significand << zeros) * kFivePowers[static_cast<std::size_t>(q + kFiveReach)];
    const auto high = static_cast<std::uint64_t>(product >> 64);
    const auto low = static_cast<std::uint64_t>(product);
    // The bits below the 55 kept may hide a carry from the truncated part of 5^q.
    if ((high & 0x1FF) == 0x1FF) return false;
    const int upper = static_cast<int>(high >> 63);
    const int shift = upper + 9;
    std::uint64_t mantissa = high >> shift;
    int power2 = static_cast<int>((((152170 + 65536) * q) >> 16) + 63) + upper - zeros + 1023;
    // Exactly halfway between two doubles (only where 5^q is exact): to the even one.
    if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == high) mantissa &= ~std::uint64_t(1);
    mantissa += mantissa & 1;
    mantissa >>= 1;
    if (mantissa >= (std::uint64_t(2) << 52)) {
      mantissa = std::uint64_t(1) << 52;
      ++power2;
    }
    if (power2 <= 0 || power2 >= 0x7FF) return false;  // never in the reach above; kept as a guard
    const std::uint64_t bits = (mantissa & ~(std::uint64_t(1) << 52)) | (static_cast<std::uint64_t>(power2) << 52) |
                               (negative ? std::uint64_t(1) << 63 : 0);
    out = std::bit_cast<double>(bits);
    return true;
  }

  static constexpr std::uint64_t kTenPowers[] = {1u,
                                                 10u,
                                                 100u,
                                                 1000u,
                                                 10000u,
                                                 100000u,
                                                 1000000u,
                                                 10000000u,
                                                 100000000u,
                                                 1000000000u,
                                                 10000000000u,
                                                 100000000000u,
                                                 1000000000000u,
                                                 10000000000000u,
                                                 100000000000000u,
                                                 1000000000000000u,
                                                 10000000000000000u,
                                                 100000000000000000u,
                                                 1000000000000000000u,
                                                 10000000000000000000u};

  // The number at `start`, as a Json (an integer, or a double when the text has a fraction or an
  // exponent) or, for a list of numbers that is taken, as the double that Json would give.
  template <class Out = Json>
  Out scan_number(std::size_t start, std::size_t& next) {
    const std::size_t size = s_.size();
    std::size_t idx = start;
    const bool negative = s_[idx] == '-';
    if (negative) {
      ++idx;
      if (idx >= size) fail("Expecting value", start);
    }
    // The digits' value, as far as it is exact, for a number that turns out to be a double.
    std::uint64_t significand = 0;
    bool exact = true;
    if (s_[idx] >= '1' && s_[idx] <= '9') {
      idx = add_digits(idx, significand, exact);
    } else if (s_[idx] == '0') {
      ++idx;
    } else {
      fail("Expecting value", start);
    }
    std::size_t frac_digits = 0;
    long exponent = 0;
    bool is_float = false;
    // A fraction needs a digit after the point; an exponent without digits is left unread.
    if (idx + 1 < size && s_[idx] == '.' && is_digit(s_[idx + 1])) {
      is_float = true;
      const std::size_t frac_from = idx + 1;
      idx = add_digits(frac_from, significand, exact);
      frac_digits = idx - frac_from;
    }
    if (idx + 1 < size && (s_[idx] == 'e' || s_[idx] == 'E')) {
      const std::size_t e_start = idx++;
      bool e_negative = false;
      if (idx + 1 < size && (s_[idx] == '-' || s_[idx] == '+')) e_negative = s_[idx++] == '-';
      while (idx < size && is_digit(s_[idx])) {
        // From six digits on the exponent is far out of the fast path's reach: it stays there.
        if (exponent < 100000) exponent = exponent * 10 + (s_[idx] - '0');
        ++idx;
      }
      if (is_digit(s_[idx - 1])) {
        is_float = true;
        if (e_negative) exponent = -exponent;
      } else {
        idx = e_start;
        exponent = 0;
      }
    }
    next = idx;
    const std::string_view text = s_.substr(start, idx - start);
    if (is_float) {
      double value = 0;
      if (nearest_double(negative, significand, exact, frac_digits, exponent, value)) return value;
      return to_double(text);
    }
    const std::size_t digits = text.size() - (text.front() == '-' ? 1 : 0);
    if (digits > 4300) {
      throw exceptions::ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                                   std::to_string(digits) +
                                   " digits; use sys.set_int_max_str_digits() to increase the limit");
    }
    std::int64_t signed_value = 0;
    if (auto r = std::from_chars(text.data(), text.data() + text.size(), signed_value); r.ec == std::errc()) {
      if constexpr (std::is_same_v<Out, double>) return static_cast<double>(signed_value);
      else return signed_value;
    }
    std::uint64_t unsigned_value = 0;
    if (auto r = std::from_chars(text.data(), text.data() + text.size(), unsigned_value); r.ec == std::errc()) {
      if constexpr (std::is_same_v<Out, double>) return static_cast<double>(unsigned_value);
      else return unsigned_value;
    }
    return c_locale_strtod(std::string(text));
  }

  // Four hexadecimal digits at `at`, or -1.
  long hex4(std::size_t at) const {
    return hex4_at(s_, at);
  }

  // The offset of the first quote, backslash or control character in [at, limit) (limit when
  // there is none), sixteen bytes at a time, then eight: a byte matches where subtracting from it
  // borrows, and the lowest such byte of a word is always a true match. `ascii` turns false when a
  // byte read on the way (perhaps past the match) has its high bit set.
  std::size_t plain_run(std::size_t at, std::size_t limit, bool& ascii) const {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const char* data = s_.data();
    std::uint64_t seen = 0;
#if defined(__x86_64__)
    if (limit - at >= 64 && detail::has_avx2()) {
      at = plain_run_wide(data, at, limit, ascii);
      if (at + 32 <= limit) return at;
    }
#endif
#if defined(__SSE2__)
    const __m128i quote16 = _mm_set1_epi8('"');
    const __m128i backslash16 = _mm_set1_epi8('\\');
    const __m128i control16 = _mm_set1_epi8(0x1F);
    __m128i seen16 = _mm_setzero_si128();
    for (; at + 16 <= limit; at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      seen16 = _mm_or_si128(seen16, bytes);
      // Unsigned, a byte is a control character where its minimum with 0x1F is itself.
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote16), _mm_cmpeq_epi8(bytes, backslash16)),
                                        _mm_cmpeq_epi8(_mm_min_epu8(bytes, control16), bytes));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits))) {
        ascii = ascii && _mm_movemask_epi8(seen16) == 0;
        return at + static_cast<std::size_t>(std::countr_zero(mask));
      }
    }
    if (_mm_movemask_epi8(seen16) != 0) ascii = false;
#endif
    for (; at + 8 <= limit; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      seen |= word;
      const std::uint64_t quote = word ^ (ones * '"');
      const std::uint64_t backslash = word ^ (ones * '\\');
      const std::uint64_t hits = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                 ((word - ones * 0x20) & ~word);
      if (const std::uint64_t found = hits & highs) {
        if (seen & highs) ascii = false;
        return at + static_cast<std::size_t>(std::countr_zero(found) / 8);
      }
    }
    for (; at < limit; ++at) {
      const auto c = static_cast<unsigned char>(data[at]);
      if (c == '"' || c == '\\' || c <= 0x1F) break;
      seen |= c;
    }
    if (seen & highs) ascii = false;
    return at;
  }

  // The end of the next block of a string's text from `at`: detail::kTextBlock bytes on (or the
  // end of the document), moved back to the start of a UTF-8 sequence.
  std::size_t block_limit(std::size_t at) const {
    const std::size_t size = s_.size();
    if (size - at <= detail::kTextBlock) return size;
    std::size_t limit = at + detail::kTextBlock;
    for (int i = 0; i < 3 && (static_cast<unsigned char>(s_[limit]) & 0xC0) == 0x80; ++i) --limit;
    return limit;
  }

  // The text of a string is checked as UTF-8 as it is read (text outside strings must be ASCII to
  // be read at all). A bad sequence raises here; json_loads then checks the whole document, which
  // raises Python's error for its first bad byte.
  void check_utf8(std::size_t from, std::size_t to) const { pyfmt::code_point_count(s_.substr(from, to - from)); }

  // The string whose opening quote stands just before `end`, its text handed to `sink` in pieces
  // (`plain` for runs of the text as written, `code_point` for an escape, `done` at the closing
  // quote). A sink may refuse a piece (the text is not the one it wants): reading stops and the
  // answer is false. Malformed text raises, whatever the sink.
  template <class Sink>
  bool read_string(std::size_t end, std::size_t& next_out, Sink& sink) {
    const std::size_t begin = end - 1;
    const std::size_t size = s_.size();
    bool bounded = false;
    while (true) {
      // A block at a time: searched, checked and handed over while it is in the cache, so a text
      // of many megabytes is read from memory once.
      const std::size_t limit = block_limit(end);
      bool ascii = true;
      std::size_t next = plain_run(end, limit, ascii);
      if (!ascii) check_utf8(end, next);
      if (next != end && !sink.plain(s_.data() + end, next - end)) return false;
      if (next == limit && limit < size) {
        // A text longer than a block: a sink that builds it is told how long it can still be.
        if constexpr (Sink::kTakesBound) {
          if (!bounded) sink.expect(closing_quote(next) - next);
          bounded = true;
        }
        end = next;
        continue;
      }
      if (next >= size) fail("Unterminated string starting at", begin);
      char c = s_[next];
      if (static_cast<unsigned char>(c) <= 0x1F) fail("Invalid control character at", next);
      ++next;
      if (c == '"') {
        next_out = next;
        return sink.done();
      }
      if (next == size) fail("Unterminated string starting at", begin);
      c = s_[next];
      if (c != 'u') {
        end = next + 1;
        std::uint32_t plain = 0;
        switch (c) {
          case '"': case '\\': case '/': plain = static_cast<unsigned char>(c); break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          default: fail("Invalid \\escape", end - 2);
        }
        if (!sink.code_point(plain)) return false;
        continue;
      }
      ++next;
      end = next + 4;
      if (end >= size) fail("Invalid \\uXXXX escape", next - 1);
      long cp = hex4(next);
      if (cp < 0) fail("Invalid \\uXXXX escape", end - 5);
      if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < size && s_[end] == '\\' && s_[end + 1] == 'u') {
        const long low = hex4(end + 2);
        if (low < 0) fail("Invalid \\uXXXX escape", end + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        }
      }
      // A lone surrogate cannot stand in UTF-8 text.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      if (!sink.code_point(static_cast<std::uint32_t>(cp))) return false;
    }
  }

  // The offset of the quote that closes the string whose text goes on at `at` (one not escaped
  // by an odd run of backslashes), or the size when there is none: the text decodes to at most as
  // many bytes as it takes to write.
  std::size_t closing_quote(std::size_t at) const {
    while (true) {
      const void* found = std::memchr(s_.data() + at, '"', s_.size() - at);
      if (found == nullptr) return s_.size();
      const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - s_.data());
      std::size_t backslashes = 0;
      while (quote - backslashes > at && s_[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote;
      at = quote + 1;
    }
  }

  // A sink that builds the text: a text longer than a block gets room for all it can still take
  // at once (as huge pages when that is megabytes), not a string doubled and copied again and again.
  struct Building {
    static constexpr bool kTakesBound = true;
    std::string out;
    void expect(std::size_t bound) { zintra_core::utils::reserve_for_append(out, bound); }
    bool plain(const char* p, std::size_t n) {
      out.append(p, n);
      return true;
    }
    bool code_point(std::uint32_t cp) {
      append_utf8(out, cp);
      return true;
    }
    bool done() {
      detail::release_room(out);
      return true;
    }
  };

  // A sink that compares the text with one the caller holds, without building it.
  struct Matching {
    static constexpr bool kTakesBound = false;
    std::string_view want;
    std::size_t at = 0;
    bool plain(const char* p, std::size_t n) {
      if (n > want.size() - at || std::memcmp(p, want.data() + at, n) != 0) return false;
      at += n;
      return true;
    }
    bool code_point(std::uint32_t cp) {
      std::string encoded;  // at most four bytes: no allocation
      append_utf8(encoded, cp);
      return plain(encoded.data(), encoded.size());
    }
    bool done() const { return at == want.size(); }
  };

  // The string whose opening quote stands just before `end`. The caller's known text is taken for
  // the first string that reads as exactly that text.
  std::string scan_string(std::size_t end, std::size_t& next_out) {
    if (known_ != nullptr) {
      Matching matching{*known_};
      if (read_string(end, next_out, matching)) {
        std::string taken = std::move(*known_);
        known_->clear();
        known_ = nullptr;
        return taken;
      }
    }
    Building building;
    read_string(end, next_out, building);
    return std::move(building.out);
  }

  // A sink that sees the text where it lies in the document while it is one run of it (no escape),
  // and builds it otherwise.
  struct Viewing {
    static constexpr bool kTakesBound = false;
    const char* first = nullptr;
    std::size_t size = 0;
    bool built = false;
    std::string text;
    void build() {
      if (!built) text.assign(first ? first : "", size);
      built = true;
    }
    bool plain(const char* p, std::size_t n) {
      if (!built && (first == nullptr || first + size == p)) {
        if (first == nullptr) first = p;
        size += n;
      } else {
        build();
        text.append(p, n);
      }
      return true;
    }
    bool code_point(std::uint32_t cp) {
      build();
      append_utf8(text, cp);
      return true;
    }
    bool done() const { return true; }
    std::string_view view() const { return built ? std::string_view(text) : std::string_view(first ? first : "", size); }
  };

  // A string at the taken path, handed to the taker as it is read.
  Json take_string(std::size_t end, std::size_t& next_out) {
    Viewing viewing;
    read_string(end, next_out, viewing);
    return taken_->take(viewing.view());
  }

  void enter(const char* what) {
    if (++depth_ > json_loads_max_depth) {
      throw exceptions::RecursionError(std::string("maximum recursion depth exceeded while decoding a JSON ") + what +
                                     " from a unicode string");
    }
  }

  Json parse_object(std::size_t idx, std::size_t& next_out, int level) {
    enter("object");
    // The members are gathered on a stack shared by every object of the document and moved into
    // the object at its end, in one allocation: an object's members have constant keys, so each
    // growth of the object itself would copy every key read so far.
    // Room for the members of a small document at its first object: the stack starts empty for
    // every document and would otherwise grow (and move what it holds) several times in each.
    if (members_.capacity() == 0) {
      members_.reserve(kFirstRoom);
      hashes_.reserve(kFirstRoom);
    }
    const std::size_t base = members_.size();
    std::uint64_t seen = 0;                               // a filter of the key hashes read so far
    std::unordered_map<std::string, std::size_t> index;  // only for large objects
    idx = skip_whitespace(idx);
    if (idx >= s_.size() || s_[idx] != '}') {
      while (true) {
        if (idx >= s_.size() || s_[idx] != '"') fail("Expecting property name enclosed in double quotes", idx);
        std::size_t next = 0;
        std::string key = scan_string(idx + 1, next);
        idx = skip_whitespace(next);
        if (idx >= s_.size() || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
        idx = skip_whitespace(idx + 1);
        const int member = member_level(level, key);
        if (member == kOffPath && leaves_out(level, key)) {
          skip_once(idx, next);
        } else {
          Json value = scan_once(idx, next, member);
          add_member(base, seen, index, std::move(key), std::move(value));
        }
        idx = skip_whitespace(next);
        if (idx < s_.size() && s_[idx] == '}') break;
        if (idx >= s_.size() || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
        idx = skip_whitespace(idx + 1);
      }
    }
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    members.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    hashes_.resize(base);
    --depth_;
    next_out = idx + 1;
    return result;
  }

  // Whether the member `key` of an object at `level` of the path, off the path, is left out.
  bool leaves_out(int level, std::string_view key) const {
    if (level < 0 || level >= taken_level_ || !taken_->only_path) return false;
    for (const std::string_view kept : taken_->kept)
      if (kept == key) return false;
    return true;
  }

  // A sink that keeps nothing: the text is checked as it is read.
  struct Discarding {
    static constexpr bool kTakesBound = false;
    bool plain(const char*, std::size_t) { return true; }
    bool code_point(std::uint32_t) { return true; }
    bool done() const { return true; }
  };

  // The value at `idx` read as scan_once reads it off the path, with every check and error in the
  // same order, but not built. Literals and numbers are read as they are (they allocate nothing).
  // Kept out of line: inlined, it would take the room the compiler gives the reading of numbers.
  [[gnu::noinline]] void skip_once(std::size_t idx, std::size_t& next) {
    if (idx < s_.size()) {
      switch (s_[idx]) {
        case '"': {
          Discarding text;
          read_string(idx + 1, next, text);
          return;
        }
        case '{':
          skip_object(idx + 1, next);
          return;
        case '[':
          skip_array(idx + 1, next);
          return;
        default:
          break;
      }
    }
    (void)scan_once(idx, next, kOffPath);
  }

  // parse_object's reading, step for step, with nothing kept.
  void skip_object(std::size_t idx, std::size_t& next_out) {
    enter("object");
    idx = skip_whitespace(idx);
    if (idx >= s_.size() || s_[idx] != '}') {
      while (true) {
        if (idx >= s_.size() || s_[idx] != '"') fail("Expecting property name enclosed in double quotes", idx);
        std::size_t next = 0;
        Discarding key;
        read_string(idx + 1, next, key);
        idx = skip_whitespace(next);
        if (idx >= s_.size() || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
        idx = skip_whitespace(idx + 1);
        skip_once(idx, next);
        if (closes_at(idx, next, '}')) break;
      }
    }
    --depth_;
    next_out = idx + 1;
  }

  // parse_array's reading, step for step, with nothing kept.
  void skip_array(std::size_t idx, std::size_t& next_out) {
    enter("array");
    idx = skip_whitespace(idx);
    if (idx >= s_.size() || s_[idx] != ']') {
      while (true) {
        std::size_t next = 0;
        skip_once(idx, next);
        if (closes_at(idx, next, ']')) break;
      }
    }
    --depth_;
    next_out = idx + 1;
  }

  // After a skipped member or item that ends at `next`: true at its container's `close`, else
  // `idx` is moved past the comma to what follows it.
  bool closes_at(std::size_t& idx, std::size_t next, char close) {
    idx = skip_whitespace(next);
    if (idx < s_.size() && s_[idx] == close) return true;
    if (idx >= s_.size() || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
    idx = skip_whitespace(idx + 1);
    return false;
  }

  // A key given again keeps its first place and takes the new value, as a Python dict does. Each
  // key's hash sits beside it, and one bit per hash in `seen` says whether a scan can find it at
  // all: most keys are new, and a new key whose bit is clear costs no comparison. Large objects
  // keep an index by key instead.
  void add_member(std::size_t base, std::uint64_t& seen, std::unordered_map<std::string, std::size_t>& index,
                  std::string key, Json value) {
    constexpr std::size_t scan_limit = 64;
    const std::size_t count = members_.size() - base;
    if (count < scan_limit) {
      const std::size_t hash = std::hash<std::string_view>{}(key);
      const std::uint64_t bit = std::uint64_t{1} << (hash & 63);
      if (seen & bit) {
        for (std::size_t i = base; i < members_.size(); ++i) {
          if (hashes_[i] == hash && members_[i].first == key) {
            members_[i].second = std::move(value);
            return;
          }
        }
      }
      seen |= bit;
      hashes_.push_back(hash);
    } else {
      if (index.empty()) {
        for (std::size_t i = base; i < members_.size(); ++i) index.emplace(members_[i].first, i);
      }
      auto [it, inserted] = index.emplace(key, members_.size());
      if (!inserted) {
        members_[it->second].second = std::move(value);
        return;
      }
      hashes_.push_back(0);
    }
    members_.emplace_back(std::move(key), std::move(value));
  }

  // A list at the taken path that holds numbers and nothing else, read straight into doubles (no
  // JSON value per number) and handed to the taker; nullopt, with nothing consumed, for an empty
  // list or one with anything else (read then as any list is). It fails where reading it as any
  // list fails: the same elements come first.
  std::optional<Json> take_numbers(std::size_t idx, std::size_t& next_out) {
    numbers_.clear();
    // The text in locals: the loop's stores into the list cannot be taken for changes to it.
    const char* const data = s_.data();
    const std::size_t size = s_.size();
    idx = skip_whitespace(idx);
    // Room at the document's first list: the count the caller expects, else about as many numbers
    // as the list may hold (an embedding's are some twenty bytes each); the later lists of the
    // document find it, or, where the taker moved a list out, room for as many as it held.
    if (numbers_.capacity() == 0) {
      if (const std::size_t room = last_count_ != 0 ? last_count_ : taken_->numbers_room; room != 0) {
        // Never more than the rest of the text can hold (a number and its comma: two bytes).
        numbers_.reserve(std::min(room, (size - idx) / 2 + 1));
      } else if (const void* close = std::memchr(data + idx, ']', size - idx)) {
        numbers_.reserve((static_cast<const char*>(close) - (data + idx)) / 8 + 1);
      }
    }
    while (true) {
      std::size_t next = 0;
      double number = 0;
      const char* end = nullptr;
      if (size - idx >= kQuickReach) {
        // Where the number's separator stands is found apart from reading the number: the next
        // number's place is known before this one is read, so that the two readings overlap
        // instead of each waiting for the end of the one before. A number that ends at its
        // separator goes on from there; one that ends elsewhere is taken as below.
        const std::size_t separator = idx + separator_offset(data + idx);
        end = quick_number(data + idx, number);
        if (end == data + separator) {
          numbers_.push_back(number);
          if (data[separator] == ']') {
            idx = separator;
            break;
          }
          // Other whitespace before the next number is skipped below, where the quick reading
          // declines it.
          idx = separator + (data[separator + 1] == ' ' ? 2 : 1);
          continue;
        }
      }
      // The quick reading checks the number's first bytes itself; what it declines is checked here.
      if (end != nullptr) {
        next = static_cast<std::size_t>(end - data);
      } else {
        idx = skip_whitespace(idx);
        if (idx >= size || !(is_digit(data[idx]) || (data[idx] == '-' && idx + 1 < size && is_digit(data[idx + 1]))))
          return std::nullopt;
        number = scan_number<double>(idx, next);
      }
      numbers_.push_back(number);
      idx = next;
      // ", " and "," between numbers without a turn through the general skipping.
      if (idx + 2 < size && data[idx] == ',') {
        idx += data[idx + 1] == ' ' ? 2 : 1;
        if (is_digit(data[idx]) || data[idx] == '-') continue;
        idx = skip_whitespace(idx);
        continue;
      }
      idx = skip_whitespace(idx);
      if (idx < size && data[idx] == ']') break;
      if (idx >= size || data[idx] != ',') fail("Expecting ',' delimiter", idx);
      idx = skip_whitespace(idx + 1);
    }
    next_out = idx + 1;
    last_count_ = numbers_.size();
    return taken_->take_numbers(numbers_);
  }

  // The count of ASCII digits that open the eight bytes of `word` (the first in its lowest byte).
  // Per byte, no carry across bytes (each sum stays below 0x100): the high bit is set where the
  // byte is above '9', below '0', or not ASCII.
  static int leading_digits(std::uint64_t word) {
    const std::uint64_t seven = word & 0x7F7F7F7F7F7F7F7Fu;
    const std::uint64_t other =
        ((seven + 0x4646464646464646u) | ~(seven + 0x5050505050505050u) | word) & 0x8080808080808080u;
    return other ? std::countr_zero(other) / 8 : 8;
  }

#if !defined(__SSE2__)
  // The count of ASCII digits that open the sixteen bytes at `p` (16 when all are digits).
  static int fraction_run(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const int run = leading_digits(word);
    if (run < 8) return run;
    std::memcpy(&word, p + 8, 8);
    return 8 + leading_digits(word);
  }
#endif

  static std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }

  // The bytes quick_number may read from a number's first: within them a number it reads ends.
  static constexpr std::size_t kQuickReach = 40;

  // The offset of the first ',' or ']' in the 32 bytes at `p`, 32 when there is none (no number
  // that quick_number reads is that long: 24 bytes at the most).
  static std::size_t separator_offset(const char* p) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i close = _mm_set1_epi8(']');
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const auto low_hits = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(low, comma), _mm_cmpeq_epi8(low, close))));
    const auto high_hits = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(high, comma), _mm_cmpeq_epi8(high, close))));
    return static_cast<std::size_t>(std::countr_zero(std::uint64_t{low_hits | (high_hits << 16)} | (std::uint64_t{1} << 32)));
#else
    const void* found = std::memchr(p, ',', 32);
    const void* close = std::memchr(p, ']', 32);
    const char* first = found ? static_cast<const char*>(found) : p + 32;
    if (close && static_cast<const char*>(close) < first) first = static_cast<const char*>(close);
    return static_cast<std::size_t>(first - p);
#endif
  }

  // The powers of ten that doubles hold exactly (up to 10^22).
  static constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  // The number at `p` of a taken list in the form an embedding's numbers take (an optional minus,
  // a short integer part, a fraction, no exponent, at most 19 digits in all), read sixteen bytes
  // or a word at a time with no turn per digit, into `out`: the correctly rounded double, as
  // scan_number<double> gives it. Its end, or null, with nothing decided, for any other form; the
  // kQuickReach bytes from `p` lie within the text.
  static const char* quick_number(const char* p, double& out) {
    if constexpr (std::endian::native != std::endian::little) return nullptr;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    std::uint64_t significand = 0;
    int digits = 0;
    if (*p == '0') {
      ++p;
    } else {
      const std::uint64_t word = word_at(p);
      digits = leading_digits(word);
      if (digits == 0 || digits == 8) return nullptr;
      significand = eight_digits(word << (64 - 8 * digits));
      p += digits;
    }
    if (*p != '.') {
      if (*p == 'e' || *p == 'E') return nullptr;
      // An integer: its JSON value is an int64, as a double (so -0 is 0).
      const auto whole = static_cast<std::int64_t>(significand);
      out = static_cast<double>(negative ? -whole : whole);
      return p;
    }
    ++p;
    // The fraction's digits as written, and the power of ten the significand stands over.
    int fraction = 0;
    int power = 0;
#if defined(__SSE2__)
    {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // As unsigned bytes, a digit less '0' is at most 9: where its minimum with 9 is itself.
      const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
      const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
      fraction = std::countr_zero(~static_cast<unsigned>(_mm_movemask_epi8(is_digit)) | 0x10000u);
      if (fraction == 0 || digits > 3) return nullptr;
      // The run's digits with zeros after it, as one number of sixteen digits (the value times
      // 10^(16 - run), over 10^16): pairs, fours, then the two eights.
      const __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const __m128i run =
          _mm_and_si128(values, _mm_cmplt_epi8(positions, _mm_set1_epi8(static_cast<char>(fraction))));
      const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(run, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                                          _mm_srli_epi16(run, 8));
      const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32((1 << 16) | 100));
      const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32((1 << 16) | 10000));
      const auto first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
      const auto second = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
      significand = significand * 10000000000000000u + std::uint64_t{first} * 100000000u + second;
      power = 16;
      // 17 digits and more (an embedding's numbers often have one more): a digit at a time, three
      // at the most.
      if (fraction == 16) {
        for (unsigned digit = static_cast<unsigned char>(p[16]) - '0'; digit <= 9;
             digit = static_cast<unsigned char>(p[fraction]) - '0') {
          if (fraction == 19) return nullptr;
          significand = significand * 10 + digit;
          ++fraction;
          ++power;
        }
      }
    }
#else
    fraction = fraction_run(p);
    const std::uint64_t low = word_at(p);
    if (fraction < 8) {
      if (fraction == 0) return nullptr;
      significand = significand * kTenPowers[fraction] + eight_digits(low << (64 - 8 * fraction));
    } else {
      significand = significand * 100000000u + eight_digits(low);
      const int high_run = fraction - 8;
      if (high_run > 0) {
        const std::uint64_t high = word_at(p + 8);
        significand = significand * kTenPowers[high_run] + eight_digits(high << (64 - 8 * high_run));
      }
      if (fraction == 16) {
        // 17 digits and more: the rest in a third word.
        const std::uint64_t rest = word_at(p + 16);
        const int rest_run = leading_digits(rest);
        if (rest_run > 0) {
          if (rest_run > 3) return nullptr;
          significand = significand * kTenPowers[rest_run] + eight_digits(rest << (64 - 8 * rest_run));
        }
        fraction += rest_run;
      }
    }
    power = fraction;
#endif
    // Past 19 digits the significand may have wrapped.
    if (digits + power > 19) return nullptr;
    p += fraction;
    if (*p == 'e' || *p == 'E') return nullptr;
    // A significand within 2^53 and a power of ten within 10^22 are both exact doubles: their
    // quotient, one correctly rounded division, is the nearest double (an embedding's numbers
    // written from floats, of some nine digits, always take this way).
    if (significand <= (std::uint64_t(1) << 53)) {
      const double value = static_cast<double>(significand) / kExactTens[power];
      // The sign set without a branch on it (an embedding's signs follow no pattern).
      out = std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) | (std::uint64_t{negative} << 63));
      return p;
    }
    if (!nearest_double(negative, significand, true, static_cast<std::size_t>(power), 0, out)) return nullptr;
    return p;
  }

  Json parse_array(std::size_t idx, std::size_t& next_out, int level) {
    enter("array");
    if (level == taken_level_ && taken_->take_numbers) {
      if (std::optional<Json> taken = take_numbers(idx, next_out)) {
        --depth_;
        return std::move(*taken);
      }
    }
    Json result = Json::array();
    const int items = item_level(level);
    idx = skip_whitespace(idx);
    if (idx >= s_.size() || s_[idx] != ']') {
      while (true) {
        std::size_t next = 0;
        result.push_back(scan_once(idx, next, items));
        idx = skip_whitespace(next);
        if (idx < s_.size() && s_[idx] == ']') break;
        if (idx >= s_.size() || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
        idx = skip_whitespace(idx + 1);
      }
    }
    --depth_;
    next_out = idx + 1;
    return result;
  }

  static constexpr std::size_t kFirstRoom = 16;

  std::string_view s_;
  std::string* known_ = nullptr;
  const TakenValues* taken_ = nullptr;
  int taken_level_ = kNoPath;  // the level of the taken values: the path's length
  std::vector<double> numbers_;  // a taken list's numbers
  std::size_t last_count_ = 0;   // the count of the last taken list
  std::size_t depth_ = 0;
  // The members of the objects being read, innermost last.
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<std::size_t> hashes_;  // beside members_, the hash of each key
};

}  // namespace

JSONDecodeError::JSONDecodeError(std::string msg, std::string_view doc, std::size_t pos) : msg_(std::move(msg)) {
  pos_ = code_points_before(doc, pos);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++lineno_;
      line_start = i + 1;
    }
  }
  colno_ = pos_ - code_points_before(doc, line_start) + 1;
  set_message(msg_ + ": line " + std::to_string(lineno_) + " column " + std::to_string(colno_) + " (char " +
              std::to_string(pos_) + ")");
}

namespace {

// `bytes`: the text is a reply's bytes, whose one leading byte-order mark Python's decoding of
// bytes (utf-8-sig) drops; the text after it is read as any str, a second mark a stray character.
Json read_document(std::string_view text, std::string* known, const TakenValues* taken = nullptr, bool bytes = false) {
  // Python reads text, not bytes: text that does not decode is refused before anything else. The
  // reader checks the strings' text as it reads them (nothing else may hold a byte beyond ASCII),
  // so the whole text is checked here only when reading it fails, to raise the decoding error
  // first.
  if (bytes) {
    text = skip_utf8_bom(text);
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    pyfmt::code_point_count(text);
    throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0);
  }
  try {
    return Reader(text, known, taken).document();
  } catch (...) {
    pyfmt::code_point_count(text);
    throw;
  }
}

}  // namespace

Json json_loads(std::string_view text) { return read_document(text, nullptr); }

Json json_loads(std::string_view text, std::string& known) {
  return read_document(text, known.size() >= kKnownTextMin ? &known : nullptr);
}

Json json_loads_bytes(std::string_view bytes) { return read_document(bytes, nullptr, nullptr, true); }

Json json_loads_bytes(std::string_view bytes, std::string& known) {
  return read_document(bytes, known.size() >= kKnownTextMin ? &known : nullptr, nullptr, true);
}

}  // namespace zintra_core::text

namespace zintra_core::text {

Json json_loads(std::string_view text, const TakenValues& taken) { return read_document(text, nullptr, &taken); }

Json json_loads_bytes(std::string_view bytes, const TakenValues& taken) {
  return read_document(bytes, nullptr, &taken, true);
}

}  // namespace zintra_core::text
