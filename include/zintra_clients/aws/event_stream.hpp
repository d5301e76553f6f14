#pragma once
// AWS's event-stream framing (application/vnd.amazon.eventstream), as the streamed Bedrock calls
// answer: each message is
//   total length (4) | headers length (4) | prelude CRC32 (4) | headers | payload | message CRC32 (4)
// big-endian, CRC32 as zlib's. Headers are name (1-byte length) | type (1) | value.
//
//   EventStreamDecoder decoder;
//   decoder.feed(chunk);
//   while (auto message = decoder.next()) ... message->text(":event-type") ...
//
// Limits as botocore's: headers at most 128 KiB, payload at most 24 MiB, a message at least 16
// bytes. The lengths and the prelude CRC are checked before any byte of an announced length is
// waited for or allocated, so a corrupt prelude costs nothing. Errors (botocore's names):
// botocore.eventstream.ChecksumMismatch, InvalidHeadersLength, InvalidPayloadLength,
// DuplicateHeader, all under botocore.eventstream.ParserError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zintra_clients::aws {

inline constexpr std::size_t kMaxEventHeadersLength = 128 * 1024;
inline constexpr std::size_t kMaxEventPayloadLength = 24 * 1024 * 1024;
// The longest message within them: prelude, headers, payload and the message CRC.
inline constexpr std::size_t kMaxEventMessageLength = 12 + kMaxEventHeadersLength + kMaxEventPayloadLength + 4;

struct EventHeaderValue {
  enum class Type : std::uint8_t {
    bool_true = 0, bool_false = 1, byte = 2, short_ = 3, int_ = 4, long_ = 5,
    bytes = 6, string = 7, timestamp = 8, uuid = 9,
  };
  Type type = Type::string;
  std::int64_t integer = 0;  // bool (0/1), byte, short, int, long, timestamp (ms since the epoch)
  std::string bytes;         // bytes, string, uuid (16 raw bytes)

  bool operator==(const EventHeaderValue&) const = default;
};

struct EventMessage {
  std::vector<std::pair<std::string, EventHeaderValue>> headers;  // in wire order
  std::string payload;

  const EventHeaderValue* header(std::string_view name) const;
  // A string header's text; nullopt when absent or not a string.
  std::optional<std::string_view> text(std::string_view name) const;
};

class EventStreamDecoder {
 public:
  // Appends bytes as they came from the body.
  void feed(std::string_view bytes);
  // The next whole message, or nullopt until more bytes come. Raises the typed errors above.
  std::optional<EventMessage> next();
  // Bytes held of a message not yet complete (a body that ends with some is cut).
  std::size_t pending() const noexcept { return buffer_.size() - offset_; }
  // Those bytes; while no message has been handed out, every byte fed.
  std::string_view held() const noexcept { return std::string_view(buffer_).substr(offset_); }
  // Whether a message's prelude has passed its checks (lengths within the limits, its CRC right):
  // the bytes are an event stream's, whatever comes after. A body whose first twelve bytes are no
  // prelude is some other document.
  bool framed() const noexcept { return framed_; }
  // Whether the bytes held before any prelude passed can begin no message, known from the first
  // byte alone: a message starts with its total length, big-endian, whose first byte the limits
  // keep at 0 or 1, where a page's "<" or a JSON body's "{" is far past it.
  bool starts_no_message() const noexcept {
    return !framed_ && pending() > 0 &&
           static_cast<unsigned char>(buffer_[offset_]) > (kMaxEventMessageLength >> 24);
  }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool framed_ = false;
};

// One message encoded (the fakes, tests and benchmarks write frames with it).
std::string encode_event_message(const EventMessage& message);

}  // namespace zintra_clients::aws
