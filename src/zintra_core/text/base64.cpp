#include "zintra_core/text/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "zintra_core/exceptions/exceptions.hpp"
#include "cpu_features.hpp"

namespace zintra_core::text {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::size_t encoded_size(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Writes the encoding of `bytes` at `o` (encoded_size characters), three bytes to four characters
// at a time.
void encode_into(char* o, std::string_view bytes, const char* alphabet, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n / 3 * 3;
  const std::size_t rest = n - whole;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{in[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      *o++ = alphabet[(v >> 6) & 63];
    } else if (pad) {
      *o++ = '=';
    }
    if (pad) *o++ = '=';
  }
}

// Appends the encoding of `bytes` to `out`: the room is made once and written through a pointer.
void encode_to(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t at = out.size();
  out.resize(at + encoded_size(bytes.size(), pad));
  encode_into(out.data() + at, bytes, alphabet, pad);
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  encode_to(out, bytes, alphabet, pad);
  return out;
}

int url_safe_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

void base64_encode_to(std::string& out, std::string_view bytes) { encode_to(out, bytes, kStandard, true); }

std::size_t base64_encode_into(char* out, std::string_view bytes) {
  encode_into(out, bytes, kStandard, true);
  return base64_encoded_size(bytes.size());
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = url_safe_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // What is left (2 or 4 bits) must be zero padding of the last character.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {

// The decoding tables: the 6-bit value of a character already in place for its position in a
// group of four (the first character's bits at 18..23, the last one's at 0..5), and kBad (past 24
// bits) for every character outside the alphabet, so that OR-ing the four lookups of a group gives
// its 24 bits, or a value above 0xFFFFFF when any of them is not base64.
constexpr std::uint32_t kBad = 0x01000000;

constexpr std::array<std::uint32_t, 256> decode_table(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (std::uint32_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandard[i])] = i << shift;
  return table;
}

constexpr std::array<std::uint32_t, 256> kDecode0 = decode_table(18);
constexpr std::array<std::uint32_t, 256> kDecode1 = decode_table(12);
constexpr std::array<std::uint32_t, 256> kDecode2 = decode_table(6);
constexpr std::array<std::uint32_t, 256> kDecode3 = decode_table(0);

// A character's value, or -1 outside the alphabet.
int value_of(unsigned char c) {
  const std::uint32_t v = kDecode3[c];
  return v == kBad ? -1 : static_cast<int>(v);
}

// The three bytes of a group's 24 bits at `o`, stored as four (the fourth is zero).
inline void store_group(char* o, std::uint32_t bits) {
  std::uint32_t word = bits << 8;
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  std::memcpy(o, &word, 4);
}

#if defined(__x86_64__)
// Thirty-two characters (eight groups) a step, in AVX2 registers, while every one of them is in
// the alphabet: the character's class is looked up by its high and its low four bits (pshufb), a
// character outside the alphabet being the one whose two lookups share a bit; the offset that
// turns it into its six bits is looked up by its high four bits ("/" told apart from the rest of
// its row by one comparison); multiply-adds then pack each group's four sixes into 24 bits, and
// a shuffle lays out the 24 bytes. Returns the first character of the step that did not pass (or
// of the last fewer than 32), from where the group-wise loop goes on and finds the exact one.
__attribute__((target("avx2"))) const unsigned char* decode_wide(const unsigned char* in, const unsigned char* end,
                                                                 char*& out) {
  const __m256i low_class = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_class = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // 0x2F is "/" and also the mask of a nibble: pshufb reads the low four bits of an index and
  // its top bit, which the mask clears.
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
  const __m256i bytes_of_groups = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                   5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes_together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  char* o = out;
  for (; end - in >= 32; in += 32, o += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    const __m256i in_class_low = _mm256_shuffle_epi8(low_class, low);
    const __m256i in_class_high = _mm256_shuffle_epi8(high_class, high);
    if (!_mm256_testz_si256(in_class_low, in_class_high)) break;
    const __m256i offset = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), high));
    const __m256i sixes = _mm256_add_epi8(text, offset);
    const __m256i groups = _mm256_madd_epi16(_mm256_maddubs_epi16(sixes, pair_weights), quad_weights);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, bytes_of_groups), lanes_together);
    // The 24 bytes exactly: nothing is written past what the step decodes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
  }
  out = o;
  return in;
}

using detail::has_avx2;
#endif

// Decodes the longest run of whole groups of four alphabet characters at the start of `in`
// ([in, end)), three bytes a group, to `out`, which has room for one byte more than it takes
// (each group is stored as four bytes, the last overwritten by the next). Returns the first
// character not decoded: the end, the start of a group with a character outside the alphabet
// ("=" included), or of a last group shorter than four.
const unsigned char* decode_groups(const unsigned char* in, const unsigned char* end, char*& out) {
#if defined(__x86_64__)
  if (end - in >= 32 && has_avx2()) in = decode_wide(in, end, out);
#endif
  char* o = out;
  // Two groups a step while they last: the lookups of the second do not wait for the first's test.
  while (end - in >= 8) {
    const std::uint32_t a = kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
    const std::uint32_t b = kDecode0[in[4]] | kDecode1[in[5]] | kDecode2[in[6]] | kDecode3[in[7]];
    if ((a | b) >= kBad) break;
    store_group(o, a);
    store_group(o + 3, b);
    in += 8;
    o += 6;
  }
  while (end - in >= 4) {
    const std::uint32_t a = kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
    if (a >= kBad) break;
    store_group(o, a);
    in += 4;
    o += 3;
  }
  out = o;
  return in;
}

// Room for the bytes of `size` characters, plus the one byte decode_groups may store past them.
std::size_t decoded_room(std::size_t size) { return size / 4 * 3 + 4; }

}  // namespace

std::string base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out(decoded_room(text.size()), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = in + text.size();
  char* o = out.data();
  in = decode_groups(in, end, o);
  // What is left is a last group of fewer than four characters, or a group with a character
  // outside the alphabet.
  const std::size_t left = static_cast<std::size_t>(end - in);
  if (left >= 4) throw ValueError("Invalid base64-encoded string");
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < left; ++i) {
    const int value = value_of(in[i]);
    if (value < 0) throw ValueError("Invalid base64-encoded string");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
  }
  // A single leftover character carries fewer than eight bits: no byte can come of it.
  if (left == 1) throw ValueError("Invalid base64-encoded string");
  if (left == 2) *o++ = static_cast<char>((bits >> 4) & 0xFF);
  if (left == 3) {
    *o++ = static_cast<char>((bits >> 10) & 0xFF);
    *o++ = static_cast<char>((bits >> 2) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

namespace {

// binascii's refusals in strict mode come in its order: a character outside ASCII anywhere is
// reported first, then padding at the very start, then the fault the scan met.
[[noreturn]] void refuse_strict(std::string_view text, const char* fault) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) throw ValueError("string argument should contain only ASCII characters");
  if (!text.empty() && text.front() == '=') throw ValueError("Leading padding not allowed");
  throw ValueError(fault);
}

}  // namespace

std::string base64_decode(std::string_view text, bool strict) {
  // binascii.a2b_base64, with its strict mode. Whole groups of alphabet characters go the fast
  // way; the scan below takes over at the first group that holds anything else, in the state it
  // would have reached itself (no group begun, no padding seen), and follows binascii from there.
  // In strict mode every character outside the alphabet but "=" is a refusal, and a text that
  // begins with "=" is one too, so their checks wait until a refusal is certain.
  std::string out(decoded_room(text.size()), '\0');
  char* const begin = out.data();
  char* o = begin;
  const auto* start = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = start + text.size();
  const auto* in = decode_groups(start, end, o);
  const auto done = [&] {
    out.resize(static_cast<std::size_t>(o - begin));
    return std::move(out);
  };
  std::uint32_t bits = 0;
  int quad = 0;
  int pads = 0;
  bool padding_started = false;
  for (; in < end; ++in) {
    const unsigned char c = *in;
    if (c == '=') {
      padding_started = true;
      if (strict && quad == 0) refuse_strict(text, "Excess padding not allowed");
      if (quad >= 2 && quad + ++pads >= 4) {
        // A complete padding ends the data.
        if (strict && in + 1 < end) refuse_strict(text, "Excess data after padding");
        if (quad == 2) {
          *o++ = static_cast<char>((bits >> 4) & 0xFF);
        } else {
          *o++ = static_cast<char>((bits >> 10) & 0xFF);
          *o++ = static_cast<char>((bits >> 2) & 0xFF);
        }
        return done();
      }
      continue;
    }
    const int value = value_of(c);
    if (value < 0) {
      if (strict) refuse_strict(text, "Only base64 data is allowed");
      continue;
    }
    if (strict && padding_started) refuse_strict(text, "Discontinuous padding not allowed");
    pads = 0;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++quad == 4) {
      *o++ = static_cast<char>((bits >> 16) & 0xFF);
      *o++ = static_cast<char>((bits >> 8) & 0xFF);
      *o++ = static_cast<char>(bits & 0xFF);
      bits = 0;
      quad = 0;
      // Back to whole groups: a text with a stray character in its middle (lenient) decodes the
      // rest the fast way too.
      // (Only a lenient scan gets here with padding seen; there it changes nothing.)
      ++in;
      in = decode_groups(in, end, o);
      --in;
    }
  }
  if (quad == 1) {
    const std::string message = "Invalid base64-encoded string: number of data characters (" +
                                std::to_string(static_cast<std::size_t>(o - begin) / 3 * 4 + 1) +
                                ") cannot be 1 more than a multiple of 4";
    if (strict) refuse_strict(text, message.c_str());
    throw ValueError(message);
  }
  if (quad != 0) {
    if (strict) refuse_strict(text, "Incorrect padding");
    throw ValueError("Incorrect padding");
  }
  return done();
}

std::vector<double> decode_float32_base64(std::string_view text) {
  // Decoded and widened block by block; a text that does not decode is decoded again below, for
  // the error it raises.
  std::vector<double> widened;
  if (append_float32_base64(text, widened)) return widened;
  const std::string bytes = base64_decode(text);
  if (bytes.size() % 4 != 0) throw ValueError("buffer size must be a multiple of element size");
  std::vector<double> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t raw = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 16 |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 24;
    out.push_back(static_cast<double>(std::bit_cast<float>(raw)));
  }
  return out;
}

namespace {

// One pass over `count` little-endian float32 values: whether none is NaN or infinite, and with
// `Widen` each widened (exactly) into `out` on the way. The finiteness is seen without a branch: a
// float is NaN or infinite where its exponent bits are all set, which carries into the top bit
// once one more is added.
template <bool Widen>
bool float32_pass(const unsigned char* bytes, std::size_t count, double* out) noexcept {
  constexpr std::uint32_t kExponent = 0x7F800000u;
  constexpr std::uint32_t kCarry = std::uint32_t(1) << 23;
  std::uint32_t seen = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // x86: the bytes are the floats as they lie in memory.
  const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent));
  const __m128i carry = _mm_set1_epi32(static_cast<int>(kCarry));
  __m128i seen4 = _mm_setzero_si128();
  for (; i + 4 <= count; i += 4) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i * 4));
    seen4 = _mm_or_si128(seen4, _mm_add_epi32(_mm_and_si128(raw, exponent), carry));
    if constexpr (Widen) {
      const __m128 floats = _mm_castsi128_ps(raw);
      _mm_storeu_pd(out + i, _mm_cvtps_pd(floats));
      _mm_storeu_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(floats, floats)));
    }
  }
  if (_mm_movemask_ps(_mm_castsi128_ps(seen4)) != 0) seen |= 0x80000000u;
#endif
  for (; i < count; ++i) {
    const unsigned char* at = bytes + i * 4;
    const std::uint32_t raw = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
                              std::uint32_t{at[3]} << 24;
    seen |= (raw & kExponent) + kCarry;
    if constexpr (Widen) out[i] = std::bit_cast<float>(raw);
  }
  return (seen >> 31) == 0;
}

}  // namespace

bool widen_float32(const unsigned char* bytes, std::size_t count, double* out) noexcept {
  return float32_pass<true>(bytes, count, out);
}

namespace {

// The short last group of a text whose padding is stripped (`left`, fewer than four characters,
// at `in`) decoded at `o`: one byte of two characters, two of three. False for a character outside
// the alphabet.
bool decode_last_group(const unsigned char* in, std::size_t left, char*& o) noexcept {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < left; ++i) {
    const int value = value_of(in[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
  }
  if (left == 2) *o++ = static_cast<char>((bits >> 4) & 0xFF);
  if (left == 3) {
    *o++ = static_cast<char>((bits >> 10) & 0xFF);
    *o++ = static_cast<char>((bits >> 2) & 0xFF);
  }
  return true;
}

}  // namespace

std::size_t float32_base64_count(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::size_t left = text.size() % 4;
  const std::size_t bytes = text.size() / 4 * 3 + (left == 0 ? 0 : left - 1);
  if (left == 1 || bytes % 4 != 0) return std::string_view::npos;
  return bytes / 4;
}

bool decode_float32_base64_into(std::string_view text, float* out, bool& all_finite) noexcept {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::size_t left = text.size() % 4;
  const std::size_t count = float32_base64_count(text);
  if (count == std::string_view::npos) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* whole_end = in + (text.size() - left);
  char* o = reinterpret_cast<char*>(out);
  if (decode_groups(in, whole_end, o) != whole_end) return false;
  if (!decode_last_group(whole_end, left, o)) return false;
  // Their finiteness seen while they are still in the cache.
  all_finite = float32_pass<false>(reinterpret_cast<const unsigned char*>(out), count, nullptr);
  return true;
}

bool append_float32_base64(std::string_view text, std::vector<double>& out, bool* all_finite) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::size_t left = text.size() % 4;
  const std::size_t count = float32_base64_count(text);
  if (count == std::string_view::npos) return false;
  const std::size_t kept = out.size();
  // Sized at once: a zero-fill is a fraction of what a loop that appends value by value costs,
  // and the widening below then goes four values a step.
  out.resize(kept + count);
  double* to = out.data() + kept;
  // A block of text at a time into floats on the stack, widened from there: 4,096 characters are
  // 3,072 bytes, a whole number of groups and of floats. The one float more is the room
  // decode_groups stores past its bytes, and the last short group's.
  constexpr std::size_t kBlockText = 4096;
  float block[kBlockText / 4 * 3 / sizeof(float) + 1];
  bool finite = true;
  auto widen = [&](const char* o) {
    const std::size_t count = static_cast<std::size_t>(o - reinterpret_cast<const char*>(block)) / sizeof(float);
    finite &= widen_float32(reinterpret_cast<const unsigned char*>(block), count, to);
    to += count;
  };
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* whole_end = in + (text.size() - left);
  while (true) {
    const auto* stop = whole_end - in > static_cast<std::ptrdiff_t>(kBlockText) ? in + kBlockText : whole_end;
    char* o = reinterpret_cast<char*>(block);
    if (decode_groups(in, stop, o) != stop) {
      out.resize(kept);
      return false;
    }
    in = stop;
    if (in != whole_end) {
      widen(o);
      continue;
    }
    if (!decode_last_group(in, left, o)) {
      out.resize(kept);
      return false;
    }
    widen(o);
    if (all_finite) *all_finite = finite;
    return true;
  }
}

}  // namespace zintra_core::text
