#pragma once
// Standard base64 (the RFC 4648 alphabet, padded, no line breaks): data URLs, JSON dumps of bytes,
// Basic credentials. Beside it base64url without padding (RFC 7515 §2), the form of JOSE tokens.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintra_core::text {

// The value (0..63) of a character of the standard alphabet; -1 for any other character.
constexpr int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_encode(std::string_view bytes);
// Appends base64_encode(bytes) to `out` (a data URL's prefix already there, say).
void base64_encode_to(std::string& out, std::string_view bytes);
// The length of base64_encode of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes base64_encode(bytes) at `out`, which has room for base64_encoded_size(bytes.size())
// characters; returns that count. Encoding a long text block by block gives the same text when
// every block but the last is a multiple of three bytes long.
std::size_t base64_encode_into(char* out, std::string_view bytes);

// The base64 text of bytes held elsewhere, as a piece of a text written in pieces (a request body):
// the text is made only as the piece is written, a block at a time.
struct Base64Of {
  std::string_view bytes;
  std::size_t size() const noexcept { return base64_encoded_size(bytes.size()); }
};

// The standard alphabet decoded; padding is optional, anything else outside the alphabet raises
// ValueError "Invalid base64-encoded string".
std::string base64_decode(std::string_view text);

// Python's base64.b64decode of a text. Lenient (`strict` false, the default there): characters
// outside the alphabet are skipped and decoding stops at the first complete padding. Strict
// (`validate=True`): nothing but the alphabet and correct padding at the end, ASCII only. Every
// refusal raises ValueError with binascii's message ("Only base64 data is allowed", "Incorrect
// padding", ...).
std::string base64_decode(std::string_view text, bool strict);

// An embedding in the OpenAI-compatible "base64" encoding: base64 of little-endian IEEE float32
// values, one after another. Every value widened to double (exactly). A byte count that is not a
// multiple of four raises ValueError "buffer size must be a multiple of element size".
std::vector<double> decode_float32_base64(std::string_view text);
// decode_float32_base64(text) appended to `out`, the values widened as their groups are decoded
// (no bytes in between). False, `out` as it was, where decode_float32_base64 would raise (its
// errors are left to it). `all_finite`, when given, is set to whether no value is NaN or infinite.
bool append_float32_base64(std::string_view text, std::vector<double>& out, bool* all_finite = nullptr);
// The number of float32 values a text in that encoding decodes to, from its length alone
// (padding stripped); npos where its bytes could not be whole values.
std::size_t float32_base64_count(std::string_view text) noexcept;
// The bytes of that text (its float32 values as they lie, little-endian) written once at `out`,
// which has room for float32_base64_count(text) + 1 values (decoding stores a little past its
// bytes). False where decode_float32_base64 would raise (its errors are left to it); else
// `all_finite` is set to whether no value is NaN or infinite.
bool decode_float32_base64_into(std::string_view text, float* out, bool& all_finite) noexcept;
// The `count` little-endian float32 values at `bytes` widened (exactly) into `out`, all of them
// written; false when one of them is NaN or infinite.
bool widen_float32(const unsigned char* bytes, std::size_t count, double* out) noexcept;

// The URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::string_view bytes);
// Strict reverse of base64url_encode: nullopt for a character outside the URL-safe alphabet
// (padding and whitespace included), a length that leaves one lone character, or unused trailing
// bits that are not zero, so that each byte string has exactly one accepted text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zintra_core::text
