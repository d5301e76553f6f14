// The event-stream frame decoder and encoder.
#include "zintra_clients/aws/event_stream.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::aws {
namespace {

using zintra_core::exceptions::ExternalError;

ExternalError parser_error(std::string_view name, std::string message) {
  // A specific error lists ParserError as its base, so it can be matched by either name;
  // ParserError itself is given no base, or it would be its own.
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
  // The cast to unsigned char keeps bytes above 127 from sign-extending over the bits already
  // gathered. The bytes 01 02 read with n = 2 give 258. The caller must have made sure that n
  // bytes are there.
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void write_be(std::string& out, std::uint64_t v, int n) {
  // Only the low n bytes are written, highest first, so a negative integer cast to unsigned keeps
  // its two's complement form: -2 in two bytes is FF FE, which parse_headers turns back into -2.
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void check_crc(std::uint32_t expected, std::uint32_t calculated) {
  if (expected == calculated) return;
  // The formatted text is 61 characters plus the terminator, as both numbers are 32-bit and print
  // as eight digits.
  char text[80];
  std::snprintf(text, sizeof text, "Checksum mismatch: expected 0x%08x, calculated 0x%08x", expected, calculated);
  throw parser_error("ChecksumMismatch", text);
}

// The size of a header value of `type` starting at `at` (a string's or bytes' length included);
// nullopt for a type outside the ten the format knows.
std::optional<std::size_t> value_size(unsigned char type, std::string_view data, std::size_t at) {
  switch (type) {
    case 0:
    case 1: return 0;                   // bool
    case 2: return 1;                   // byte
    case 3: return 2;                   // short
    case 4: return 4;                   // int
    case 5:
    case 8: return 8;                   // long, timestamp
    case 9: return 16;                  // uuid
    case 6:
    case 7:                             // bytes, string: a 2-byte length first
      // With the length itself cut off, the answer of 2 exceeds what is left, so the caller's
      // bounds check raises and the missing bytes are not read.
      if (data.size() - at < 2) return 2;
      return 2 + read_be(data.data() + at, 2);
    default: return std::nullopt;
  }
}

[[noreturn]] void cut_header() { throw parser_error("ParserError", "Header block ends inside a header"); }

// How many headers the block holds; raises on a block that ends inside one or names an unknown
// value type, so that the second pass may trust the lengths.
std::size_t count_headers(std::string_view data) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t name_length = static_cast<unsigned char>(data[i++]);
    // The extra one is the type byte after the name: a 3-byte name needs 4 more bytes. `i` does
    // not pass the end, so the subtraction cannot wrap.
    if (data.size() - i < name_length + 1) cut_header();
    i += name_length;
    const auto type = static_cast<unsigned char>(data[i++]);
    const std::optional<std::size_t> size = value_size(type, data, i);
    if (!size) throw parser_error("ParserError", "Unknown header value type " + std::to_string(type));
    // This check comes before `i` moves, which keeps `i` within the block for the next round and
    // for the subtraction in value_size.
    if (data.size() - i < *size) cut_header();
    i += *size;
    ++count;
  }
  return count;
}

// Whether two of `names` are equal, in time linear in their bytes: by comparing each with those
// before it while there are few (the service's frames carry three headers), else through an
// open-addressing table keyed by a hash seeded per process, so that no set of names chosen in
// advance lands in one slot (a 128 KiB block holds 32,000 names). Returns the repeated name.
std::optional<std::string_view> repeated_name(const std::vector<std::string_view>& names) {
  // Sixteen names need at most 120 comparisons and no table or hashing.
  if (names.size() <= 16) {
    for (std::size_t k = 1; k < names.size(); ++k)
      for (std::size_t j = 0; j < k; ++j)
        if (names[j] == names[k]) return names[k];
    return std::nullopt;
  }
  // Drawn once, on the first call that gets this far; initialisation of a local static is
  // thread-safe.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  // Each step can be undone (shifted xors, products with odd constants), so two different 64-bit
  // inputs do not mix to the same value.
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  auto hash = [&](std::string_view name) {
    // The length goes into the starting state because the tail is padded with zeros; without it
    // "a" and "a" followed by a zero byte would hash alike.
    std::uint64_t h = mix(seed ^ name.size());
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
      std::uint64_t word;
      // Copied with memcpy because a name may start at any address in the block, aligned or not.
      std::memcpy(&word, name.data() + at, 8);
      h = mix(h ^ word);
    }
    std::uint64_t tail = 0;
    // Takes the 0 to 7 bytes left over: a 19-byte name is two whole words and a tail of 3.
    std::memcpy(&tail, name.data() + at, name.size() - at);
    return mix(h ^ tail ^ seed);
  };
  // A power of two, so that `& (slots - 1)` can stand for the remainder, and at least twice the
  // number of names, so an empty slot always exists and the probe below ends. For 100 names it
  // grows from 64 to 256.
  std::size_t slots = 64;
  while (slots < 2 * names.size()) slots *= 2;
  std::vector<const std::string_view*> table(slots, nullptr);
  // Taken by reference because the table keeps the element's address, which stays good while the
  // vector is unchanged.
  for (const std::string_view& name : names) {
    for (std::size_t at = hash(name) & (slots - 1);; at = (at + 1) & (slots - 1)) {
      if (!table[at]) {
        table[at] = &name;
        break;
      }
      // Different names can meet in one slot, so the text decides; on a mismatch the probe moves
      // to the next slot, wrapping at the end.
      if (*table[at] == name) return name;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, EventHeaderValue>> parse_headers(std::string_view data) {
  std::vector<std::pair<std::string, EventHeaderValue>> out;
  // The first pass checks the whole block before any value is read, so the loop below can index
  // without bounds checks of its own. Changes to the layout in one pass must be made in the other.
  const std::size_t count = count_headers(data);
  out.reserve(count);
  // Views into `data`, which outlives the parse.
  std::vector<std::string_view> names;
  names.reserve(count);
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t name_length = static_cast<unsigned char>(data[i++]);
    const std::string_view name = data.substr(i, name_length);
    names.push_back(name);
    i += name_length;
    EventHeaderValue value;
    value.type = static_cast<EventHeaderValue::Type>(static_cast<unsigned char>(data[i++]));
    auto integer = [&](int n) {
      std::uint64_t raw = read_be(data.data() + i, n);
      i += n;
      // Sign-extended: the wire's integers are signed.
      int shift = 64 - 8 * n;
      // Moves the value's sign bit to the top and shifts back arithmetically: FF FE with n = 2 is
      // 65534, shifted by 48 bits each way it becomes -2. Eight bytes already fill the integer.
      value.integer = n == 8 ? static_cast<std::int64_t>(raw) : (static_cast<std::int64_t>(raw << shift) >> shift);
    };
    // count_headers checked every length.
    switch (value.type) {
      // The type byte alone carries a bool, so `i` does not move further.
      case EventHeaderValue::Type::bool_true: value.integer = 1; break;
      case EventHeaderValue::Type::bool_false: value.integer = 0; break;
      case EventHeaderValue::Type::byte: integer(1); break;
      case EventHeaderValue::Type::short_: integer(2); break;
      case EventHeaderValue::Type::int_: integer(4); break;
      case EventHeaderValue::Type::long_:
      case EventHeaderValue::Type::timestamp: integer(8); break;
      case EventHeaderValue::Type::bytes:
      case EventHeaderValue::Type::string: {
        std::size_t length = read_be(data.data() + i, 2);
        i += 2;
        value.bytes.assign(data.substr(i, length));
        i += length;
        break;
      }
      case EventHeaderValue::Type::uuid:
        value.bytes.assign(data.substr(i, 16));
        i += 16;
        break;
    }
    out.emplace_back(std::string(name), std::move(value));
  }
  if (auto name = repeated_name(names))
    throw parser_error("DuplicateHeader", "Duplicate header present: \"" + std::string(*name) + "\"");
  return out;
}

}  // namespace

// Scans the headers in order. The pointer is into this message and holds only while its headers
// are left unchanged; null means no such header.
const EventHeaderValue* EventMessage::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::optional<std::string_view> EventMessage::text(std::string_view name) const {
  const EventHeaderValue* v = header(name);
  // A header of another type counts as absent here, even one of type `bytes`, which is stored in
  // the same field.
  if (!v || v->type != EventHeaderValue::Type::string) return std::nullopt;
  return std::string_view(v->bytes);
}

void EventStreamDecoder::feed(std::string_view bytes) {
  // What was read is dropped before the buffer grows, so it holds at most one message and a chunk.
  if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= buffer_.size() / 2)) {
    // Waiting until half the buffer has been read means an erase moves no more bytes than it
    // drops. With 100 bytes buffered, an offset of 30 is left alone, while one of 50 moves the
    // other 50 to the front.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

// Returns one message a call, and nullopt when more bytes must be fed first. `offset_` moves only
// on success, so an incomplete frame is read again from its start next time, and a frame that
// raised raises again if next() is called again.
std::optional<EventMessage> EventStreamDecoder::next() {
  std::string_view data(buffer_);
  data.remove_prefix(offset_);
  // The prelude is 12 bytes: the total length, the headers' length and a checksum of those two,
  // four bytes each.
  if (data.size() < 12) return std::nullopt;
  const std::uint64_t total = read_be(data.data(), 4);
  const std::uint64_t headers_length = read_be(data.data() + 4, 4);
  // Signed, so lengths that contradict each other show as a negative number instead of wrapping: a
  // total of 20 with 10 bytes of headers gives -6. The 16 is the prelude plus the 4-byte checksum
  // at the end.
  const std::int64_t payload_length = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(headers_length) - 16;
  // The limits are tested before the prelude's checksum, so an oversized length is reported as
  // such even when the checksum is wrong too.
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
  framed_ = true;
  // The prelude has passed its checks by now, so the wait is for a frame of bounded size.
  if (data.size() < total) return std::nullopt;
  std::string_view frame = data.substr(0, total);
  // The closing checksum covers everything before it, the prelude and its own checksum included,
  // and is checked before any header is parsed.
  check_crc(static_cast<std::uint32_t>(read_be(frame.data() + total - 4, 4)), crc(frame.substr(0, total - 4)));
  EventMessage message;
  message.headers = parse_headers(frame.substr(12, headers_length));
  // With a total of 60 and 20 bytes of headers, the payload is the 24 bytes from offset 32, and
  // the checksum takes the last 4 from offset 56.
  message.payload.assign(frame.substr(12 + headers_length, static_cast<std::size_t>(payload_length)));
  offset_ += total;
  return message;
}

std::string encode_event_message(const EventMessage& message) {
  // The headers are built apart because their length has to be written in the prelude, ahead of
  // them.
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
  // At this point `out` holds just the two lengths, the 8 bytes that next() checks this value
  // against; appending anything earlier would change the checksum.
  write_be(out, crc(out), 4);
  out += headers;
  out += message.payload;
  // The checksum is computed over the text so far before its own bytes are appended, matching the
  // range next() verifies.
  write_be(out, crc(out), 4);
  return out;
}

}  // namespace zintra_clients::aws
