/*
 * Reads and writes tool calls, whose optional data field holds raw bytes in memory and Base64 text
 * in JSON. from_json decodes that text and to_json encodes it again, with both directions sharing
 * one alphabet. The text forms skip Base64 and print the bytes as a bytes repr, or None when there
 * are none.
 */
#include "zintra_ridizirad/schema/tool_call.hpp"

#include <array>
#include <cstdint>

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::RecordReader;

namespace {

// Base64 keeps arbitrary bytes intact in the JSON form (a thought signature need not be UTF-8).
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Testing i + 2 rather than size - 2 keeps the unsigned arithmetic from wrapping on inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes are left over. The single byte 0x41 gives n = 0x410000, so both leading
  // groups are 16 and the text is "QQ==".
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::string out;
  std::uint32_t n = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and the check after this branch refuses a
      // letter behind it, such as "QQ=Q".
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    n = (n << 6) | std::uint32_t(pos);
    bits += 6;
    // A byte is emitted as soon as eight bits are pending: "QQ==" collects 12 bits, emits 0x41 and
    // drops the last four.
    if (bits >= 8) {
      bits -= 8;
      out += char((n >> bits) & 0xFF);
    }
  }
  return out;
}

detail::FieldTexts fields(const ToolCall& c) {
  detail::FieldTexts f;
  f.text("id", c.id).text("name", c.name).json("args", c.args);
  f.raw("data", c.data ? zintra_core::pyfmt::bytes_repr(*c.data) : std::string("None"));
  return f;
}

}  // namespace

ToolCall ToolCall::from_json(const Json& value) {
  RecordReader r(value, "ToolCall", RecordReader::Extra::ignore);
  ToolCall call;
  call.id = r.required<std::string>("id");
  call.name = r.required<std::string>("name");
  call.args = detail::read_required_mapping(r, "args");
  if (auto text = r.optional<std::optional<std::string>>("data", std::nullopt)) {
    call.data = decode_base64(*text);
    r.check(call.data.has_value(), "data", "bytes_type", "Input should be valid base64 bytes");
  }
  r.finish();
  return call;
}

Json ToolCall::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["args"] = args;
  j["data"] = data ? Json(encode_base64(*data)) : Json(nullptr);
  return j;
}

std::string ToolCall::repr() const { return fields(*this).repr("ToolCall"); }
std::string ToolCall::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
