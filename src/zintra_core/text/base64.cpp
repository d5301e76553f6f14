#include "zintra_core/text/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "zintra_core/exceptions/exceptions.hpp"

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

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = decode_table();

}  // namespace

std::string base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0) throw ValueError("Invalid base64-encoded string");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character carries fewer than eight bits: no byte can come of it.
  if (count == 1) throw ValueError("Invalid base64-encoded string");
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

std::string base64_decode(std::string_view text, bool strict) {
  // binascii.a2b_base64, with its strict mode.
  if (strict) {
    for (const char c : text)
      if (static_cast<unsigned char>(c) >= 0x80)
        throw ValueError("string argument should contain only ASCII characters");
    if (!text.empty() && text.front() == '=') throw ValueError("Leading padding not allowed");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int quad = 0;
  int pads = 0;
  bool padding_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      padding_started = true;
      if (strict && quad == 0) throw ValueError("Excess padding not allowed");
      if (quad >= 2 && quad + ++pads >= 4) {
        // A complete padding ends the data.
        if (strict && i + 1 < text.size()) throw ValueError("Excess data after padding");
        if (quad == 2) {
          out += static_cast<char>((bits >> 4) & 0xFF);
        } else {
          out += static_cast<char>((bits >> 10) & 0xFF);
          out += static_cast<char>((bits >> 2) & 0xFF);
        }
        return out;
      }
      continue;
    }
    const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0) {
      if (strict) throw ValueError("Only base64 data is allowed");
      continue;
    }
    if (strict && padding_started) throw ValueError("Discontinuous padding not allowed");
    pads = 0;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++quad == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      quad = 0;
    }
  }
  if (quad == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" +
                     std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw ValueError("Incorrect padding");
  return out;
}

std::vector<double> decode_float32_base64(std::string_view text) {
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

}  // namespace zintra_core::text
