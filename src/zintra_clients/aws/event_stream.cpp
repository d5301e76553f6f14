// The event-stream frame decoder and encoder.
#include "zintra_clients/aws/event_stream.hpp"

#include <zlib.h>

#include <cstdio>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::aws {
namespace {

using zintra_core::exceptions::ExternalError;

ExternalError parser_error(std::string_view name, std::string message) {
  std::string qualified = "botocore.eventstream." + std::string(name);
  std::vector<std::string> bases = {"botocore.eventstream.ParserError"};
  if (name == "ParserError") bases.clear();
  return ExternalError(std::move(qualified), std::move(message), zintra_core::Json::object(), std::move(bases));
}

std::uint32_t crc(std::string_view bytes, std::uint32_t start = 0) {
  return static_cast<std::uint32_t>(
      crc32(start, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint64_t read_be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void write_be(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void check_crc(std::uint32_t expected, std::uint32_t calculated) {
  if (expected == calculated) return;
  char text[80];
  std::snprintf(text, sizeof text, "Checksum mismatch: expected 0x%08x, calculated 0x%08x", expected, calculated);
  throw parser_error("ChecksumMismatch", text);
}

std::vector<std::pair<std::string, EventHeaderValue>> parse_headers(std::string_view data) {
  std::vector<std::pair<std::string, EventHeaderValue>> out;
  std::size_t i = 0;
  auto need = [&](std::size_t n) {
    if (data.size() - i < n) throw parser_error("ParserError", "Header block ends inside a header");
  };
  while (i < data.size()) {
    std::size_t name_length = static_cast<unsigned char>(data[i++]);
    need(name_length + 1);
    std::string name(data.substr(i, name_length));
    i += name_length;
    EventHeaderValue value;
    auto type = static_cast<unsigned char>(data[i++]);
    if (type > 9) throw parser_error("ParserError", "Unknown header value type " + std::to_string(type));
    value.type = static_cast<EventHeaderValue::Type>(type);
    auto integer = [&](int n) {
      need(n);
      std::uint64_t raw = read_be(data.data() + i, n);
      i += n;
      // Sign-extended: the wire's integers are signed.
      int shift = 64 - 8 * n;
      value.integer = n == 8 ? static_cast<std::int64_t>(raw) : (static_cast<std::int64_t>(raw << shift) >> shift);
    };
    switch (value.type) {
      case EventHeaderValue::Type::bool_true: value.integer = 1; break;
      case EventHeaderValue::Type::bool_false: value.integer = 0; break;
      case EventHeaderValue::Type::byte: integer(1); break;
      case EventHeaderValue::Type::short_: integer(2); break;
      case EventHeaderValue::Type::int_: integer(4); break;
      case EventHeaderValue::Type::long_:
      case EventHeaderValue::Type::timestamp: integer(8); break;
      case EventHeaderValue::Type::bytes:
      case EventHeaderValue::Type::string: {
        need(2);
        std::size_t length = read_be(data.data() + i, 2);
        i += 2;
        need(length);
        value.bytes.assign(data.substr(i, length));
        i += length;
        break;
      }
      case EventHeaderValue::Type::uuid:
        need(16);
        value.bytes.assign(data.substr(i, 16));
        i += 16;
        break;
    }
    for (const auto& [seen, _] : out)
      if (seen == name) throw parser_error("DuplicateHeader", "Duplicate header present: \"" + name + "\"");
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

const EventHeaderValue* EventMessage::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::optional<std::string_view> EventMessage::text(std::string_view name) const {
  const EventHeaderValue* v = header(name);
  if (!v || v->type != EventHeaderValue::Type::string) return std::nullopt;
  return std::string_view(v->bytes);
}

void EventStreamDecoder::feed(std::string_view bytes) {
  // What was read is dropped before the buffer grows, so it holds at most one message and a chunk.
  if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= buffer_.size() / 2)) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<EventMessage> EventStreamDecoder::next() {
  std::string_view data(buffer_);
  data.remove_prefix(offset_);
  if (data.size() < 12) return std::nullopt;
  const std::uint64_t total = read_be(data.data(), 4);
  const std::uint64_t headers_length = read_be(data.data() + 4, 4);
  const std::int64_t payload_length = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(headers_length) - 16;
  if (headers_length > kMaxEventHeadersLength)
    throw parser_error("InvalidHeadersLength", "Header length of " + std::to_string(headers_length) +
                                                   " exceeded the maximum of " + std::to_string(kMaxEventHeadersLength));
  if (payload_length > static_cast<std::int64_t>(kMaxEventPayloadLength))
    throw parser_error("InvalidPayloadLength", "Payload length of " + std::to_string(payload_length) +
                                                   " exceeded the maximum of " + std::to_string(kMaxEventPayloadLength));
  check_crc(static_cast<std::uint32_t>(read_be(data.data() + 8, 4)), crc(data.substr(0, 8)));
  if (total < 16 || payload_length < 0)
    throw parser_error("ParserError", "Message length of " + std::to_string(total) + " cannot hold its headers of " +
                                          std::to_string(headers_length) + " bytes");
  if (data.size() < total) return std::nullopt;
  std::string_view frame = data.substr(0, total);
  check_crc(static_cast<std::uint32_t>(read_be(frame.data() + total - 4, 4)), crc(frame.substr(0, total - 4)));
  EventMessage message;
  message.headers = parse_headers(frame.substr(12, headers_length));
  message.payload.assign(frame.substr(12 + headers_length, static_cast<std::size_t>(payload_length)));
  offset_ += total;
  return message;
}

std::string encode_event_message(const EventMessage& message) {
  std::string headers;
  for (const auto& [name, value] : message.headers) {
    headers += static_cast<char>(name.size());
    headers += name;
    headers += static_cast<char>(value.type);
    switch (value.type) {
      case EventHeaderValue::Type::bool_true:
      case EventHeaderValue::Type::bool_false: break;
      case EventHeaderValue::Type::byte: write_be(headers, static_cast<std::uint64_t>(value.integer), 1); break;
      case EventHeaderValue::Type::short_: write_be(headers, static_cast<std::uint64_t>(value.integer), 2); break;
      case EventHeaderValue::Type::int_: write_be(headers, static_cast<std::uint64_t>(value.integer), 4); break;
      case EventHeaderValue::Type::long_:
      case EventHeaderValue::Type::timestamp: write_be(headers, static_cast<std::uint64_t>(value.integer), 8); break;
      case EventHeaderValue::Type::bytes:
      case EventHeaderValue::Type::string:
        write_be(headers, value.bytes.size(), 2);
        headers += value.bytes;
        break;
      case EventHeaderValue::Type::uuid: headers += value.bytes.substr(0, 16); break;
    }
  }
  std::string out;
  const std::size_t total = 16 + headers.size() + message.payload.size();
  out.reserve(total);
  write_be(out, total, 4);
  write_be(out, headers.size(), 4);
  write_be(out, crc(out), 4);
  out += headers;
  out += message.payload;
  write_be(out, crc(out), 4);
  return out;
}

}  // namespace zintra_clients::aws
