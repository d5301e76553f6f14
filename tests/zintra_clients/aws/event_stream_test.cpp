// The event-stream frame decoder: every header type, the same messages whatever the chunking, and
// corrupt frames refused with botocore's typed errors before an announced length is waited for.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <optional>
#include <random>

#include "support/bedrock_fake.hpp"
#include "support/client_layer.hpp"
#include "zintra_clients/aws/event_stream.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_clients::aws {
namespace {

using zintra_core::ExternalError;
using zintra_core::Json;
using V = EventHeaderValue;
namespace client_layer = zintra_test_support::client_layer;
namespace fake = zintra_test_support::bedrock_fake;

// Builds one header of each value type that the decoder test covers. The integers are too wide for
// the next smaller type: -300 does not fit a byte, 70000 does not fit 16 bits and -5000000000 does
// not fit 32, so a value read at the wrong width comes back changed. The two booleans also set
// `integer` to 1 and 0, because the round trip compares whole headers with ==.
EventMessage every_header_type() {
  EventMessage m;
  m.headers = {{"t", V{.type = V::Type::bool_true, .integer = 1}},
               {"f", V{.type = V::Type::bool_false, .integer = 0}},
               {"byte", V{.type = V::Type::byte, .integer = -7}},
               {"short", V{.type = V::Type::short_, .integer = -300}},
               {"int", V{.type = V::Type::int_, .integer = 70000}},
               {"long", V{.type = V::Type::long_, .integer = -5000000000LL}},
               {"bytes", V{.type = V::Type::bytes, .bytes = std::string("\0\x01\xff", 3)}},
               {"string", V{.type = V::Type::string, .bytes = "Grüße"}},
               {"timestamp", V{.type = V::Type::timestamp, .integer = 1714564800000LL}},
               {"uuid", V{.type = V::Type::uuid, .bytes = std::string(16, '\x42')}}};
  m.payload = R"({"x":1})";
  return m;
}

// Joins the full-typed message, the fake's events and an empty message into one byte string. Each
// fake event is an object whose first key is the event type and whose value is the payload.
std::string the_stream() {
  std::string all = encode_event_message(every_header_type());
  for (const Json& e : fake::stream_events()) all += fake::event_frame(e.begin().key(), e.begin().value());
  all += encode_event_message(EventMessage{});  // no headers, no payload: the 16-byte minimum
  return all;
}

// Feeds the bytes in pieces and collects the messages. `cuts` must rise and stay within the input,
// since `cut - at` is unsigned and would wrap. With cuts {3, 8} over 10 bytes the pieces are
// [0,3), [3,8) and [8,10); with no cuts everything goes in at once.
std::vector<EventMessage> decode(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  EventStreamDecoder d;
  std::vector<EventMessage> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // The decoder is drained after every piece, because one piece may complete several messages or
    // none.
    d.feed(std::string_view(bytes).substr(at, cut - at));
    at = cut;
    while (auto m = d.next()) out.push_back(std::move(*m));
  }
  d.feed(std::string_view(bytes).substr(at));
  while (auto m = d.next()) out.push_back(std::move(*m));
  // Bytes left over here would mean a tail that never became a message, which comparing the
  // collected messages might not show.
  EXPECT_EQ(d.pending(), 0u);
  return out;
}

// The decode in one piece is first checked against known content and then serves as the reference
// for the other chunkings. Without the first step, a decoder that was wrong in the same way for
// every chunking would pass.
TEST(AwsEventStream, SameMessagesWhateverTheChunking) {
  const std::string bytes = the_stream();
  const std::vector<EventMessage> whole = decode(bytes, {});
  // Twelve is the full-typed message, ten fake events and the empty one. It is an ASSERT because
  // indexes up to 11 are read below.
  ASSERT_EQ(whole.size(), 12u);
  EXPECT_EQ(whole[0].headers, every_header_type().headers);
  EXPECT_EQ(whole[0].payload, every_header_type().payload);
  EXPECT_EQ(whole[2].text(":event-type"), "contentBlockDelta");
  EXPECT_EQ(whole[11].headers.size(), 0u);

  std::vector<std::size_t> every_byte;
  // Starts at 1 so that no piece is empty; the last byte goes in with the final feed of `decode`.
  for (std::size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
  std::vector<std::size_t> boundaries;
  for (std::size_t at = 0; at < bytes.size();) {
    // A frame opens with its own total length in big-endian order, so adding it lands on the next
    // frame: 00 00 00 10 moves on by 16. The casts to unsigned char keep bytes from 0x80 up from
    // being sign-extended into the sum.
    at += (static_cast<unsigned char>(bytes[at]) << 24 | static_cast<unsigned char>(bytes[at + 1]) << 16 |
           static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
    // The end of the last frame is the end of the input, which `decode` reaches without a cut.
    if (at < bytes.size()) boundaries.push_back(at);
  }
  // A fixed seed makes the generator give the same cuts on every run, so a failing round can be
  // repeated.
  std::mt19937 random(56);
  for (const auto& cuts : {every_byte, boundaries}) {
    auto got = decode(bytes, cuts);
    ASSERT_EQ(got.size(), whole.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].headers, whole[i].headers);
      EXPECT_EQ(got[i].payload, whole[i].payload);
    }
  }
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      // Steps of 1 to 97 bytes keep the cuts strictly rising and can split a prelude, a header or
      // a payload at any point.
      at += 1 + random() % 97;
      if (at >= bytes.size()) break;
      cuts.push_back(at);
    }
    auto got = decode(bytes, cuts);
    ASSERT_EQ(got.size(), whole.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, whole[i].payload);
  }
}

// Overwrites four bytes that must already exist, most significant first: 131073 is 0x00020001 and
// becomes 00 02 00 01.
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}

// A prelude announcing `total` and `headers` with a correct prelude CRC, nothing after it.
std::string prelude(std::uint32_t total, std::uint32_t headers) {
  std::string s(12, '\0');
  put_be32(s, 0, total);
  put_be32(s, 4, headers);
  // The checksum covers the first eight bytes, so both lengths have to be in place before it is
  // computed.
  put_be32(s, 8, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(s.data()), 8)));
  return s;
}

// Each case is fed once and the first `next()` has to raise. For the cases made of a bare prelude
// that also proves nothing is waited for, since a waiting decoder would return no message instead.
TEST(AwsEventStream, CorruptFramesRaiseTypedErrorsBeforeWaitingForTheAnnouncedLength) {
  std::string good = fake::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}});
  std::string bad_prelude = good;
  // Byte 8 is the first byte of the prelude's checksum; the two lengths before it stay as they
  // were.
  bad_prelude[8] ^= 0x01;
  std::string bad_message = good;
  // The last four bytes are the message checksum, so this changes a byte ahead of it while the
  // prelude still holds.
  bad_message[bad_message.size() - 10] ^= 0x20;
  EventMessage dup;
  // The encoder writes both headers and computes matching checksums, so the refusal comes from
  // reading the headers.
  dup.headers = {{"a", V{.type = V::Type::string, .bytes = "1"}}, {"a", V{.type = V::Type::string, .bytes = "2"}}};
  std::string duplicate = encode_event_message(dup);

  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    std::string message_start;
  };
  // Every frame carries 16 bytes besides headers and payload. 0xFFFFFFF0 is 4294967280, and taking
  // off 16 and 16 header bytes leaves the 4294967248 in the text. A total of 20 leaves 4 bytes for
  // 8 bytes of headers, where an unsigned subtraction would wrap to a huge payload. The case with
  // 131073 header bytes keeps its total at 4 MiB, so the payload limit is not what trips.
  const std::vector<Case> cases = {
      {"bad prelude CRC", bad_prelude, "botocore.eventstream.ChecksumMismatch", "Checksum mismatch: expected 0x"},
      {"bad message CRC", bad_message, "botocore.eventstream.ChecksumMismatch", "Checksum mismatch: expected 0x"},
      // Announced sizes far beyond what was sent: refused from the prelude alone.
      {"headers over the limit", prelude(4u << 20, 131073), "botocore.eventstream.InvalidHeadersLength",
       "Header length of 131073 exceeded the maximum of 131072"},
      {"payload over the limit", prelude(0xFFFFFFF0u, 16), "botocore.eventstream.InvalidPayloadLength",
       "Payload length of 4294967248 exceeded the maximum of 25165824"},
      {"payload one byte over botocore's 24 MiB", prelude(16 + (24u << 20) + 1, 0), "botocore.eventstream.InvalidPayloadLength",
       "Payload length of 25165825 exceeded the maximum of 25165824"},
      {"total below 16", prelude(12, 0), "botocore.eventstream.ParserError", "Message length of 12"},
      {"headers longer than the message", prelude(20, 8), "botocore.eventstream.ParserError", "Message length of 20"},
      {"duplicate header", duplicate, "botocore.eventstream.DuplicateHeader", "Duplicate header present: \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventStreamDecoder d;
    d.feed(c.bytes);
    ExternalError e = client_layer::error_of([&] { d.next(); });
    EXPECT_EQ(e.qualified_name(), c.name);
    EXPECT_TRUE(e.is_instance("botocore.eventstream.ParserError"));
    // `rfind` from position 0 matches only at the start, so this is a prefix test; the checksum
    // texts go on with values that differ by frame.
    EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
  }
  // The CRC text as botocore formats it.
  EventStreamDecoder d;
  std::string flipped = prelude(100, 0);
  // Flips the lowest bit of the big-endian checksum. The stored value is therefore the calculated
  // one ^ 0x01, which is how the expected text is built below.
  flipped[11] ^= 0x01;
  d.feed(flipped);
  ExternalError e = client_layer::error_of([&] { d.next(); });
  char expected[80];
  std::uint32_t calculated = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(flipped.data()), 8));
  std::snprintf(expected, sizeof expected, "Checksum mismatch: expected 0x%08x, calculated 0x%08x", calculated ^ 0x01,
                calculated);
  EXPECT_EQ(std::string(e.what()), expected);
}

// Bytes that were never a stream (a page, a short JSON body) leave the decoder unframed, all of
// them held, so that a reader tells them from a stream that broke: a prelude that holds marks the
// bytes as a stream's, whatever its frame then turns out to be. A first byte past what a message's
// length may start with shows it before any prelude is whole.
TEST(AwsEventStream, APreludeThatHoldsMarksTheBytesAsAStream) {
  const std::string good = fake::event_frame("messageStart", {{"role", "assistant"}});
  std::string torn = good;
  // The last byte belongs to the message checksum, so the prelude still holds and only the frame
  // fails.
  torn[torn.size() - 1] ^= 0x01;
  std::string wrong_prelude_crc = good;
  wrong_prelude_crc[8] ^= 0x01;
  // `framed` and `raises` are independent, and the rows hold all four combinations of the two.
  struct Row {
    const char* what;
    std::string bytes;
    bool framed;
    bool raises;
    bool starts_no_message;
  };
  // The largest total allowed is 16 + 131072 + 25165824 bytes, or 0x01820010, so a message's first
  // byte is 0 or 1. "<" is 0x3C and "{" is 0x7B, which rules those texts out at once. A prelude
  // with a wrong checksum still starts with a plausible byte, and one with impossible lengths is
  // not framed although its checksum is right.
  const std::vector<Row> rows = {
      {"an HTML page", "<!DOCTYPE html><html><body>Sign in</body></html>", false, true, true},
      {"a JSON reply", R"({"output": {"message": {}}})", false, true, true},
      {"fewer bytes than a prelude", "{}", false, false, true},
      {"a frame's first byte alone", good.substr(0, 1), false, false, false},
      {"a prelude with a wrong CRC", wrong_prelude_crc, false, true, false},
      {"lengths that cannot hold their headers", prelude(20, 8), false, true, false},
      {"a sound prelude, its frame not yet whole", good.substr(0, 20), true, false, false},
      {"a sound prelude, its frame torn", torn, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EventStreamDecoder d;
    d.feed(row.bytes);
    bool raised = false;
    try {
      EXPECT_EQ(d.next(), std::nullopt);
    } catch (const ExternalError& e) {
      raised = true;
      EXPECT_TRUE(e.is_instance("botocore.eventstream.ParserError")) << e.qualified_name();
    }
    EXPECT_EQ(raised, row.raises);
    EXPECT_EQ(d.framed(), row.framed);
    EXPECT_EQ(d.starts_no_message(), row.starts_no_message);
    EXPECT_EQ(d.held(), row.bytes) << "nothing handed out: every byte fed is held";
  }
  EventStreamDecoder d;
  // One whole frame and the first five bytes of another: taking the message must drop exactly its
  // own bytes.
  d.feed(good + good.substr(0, 5));
  ASSERT_TRUE(d.next());
  EXPECT_EQ(d.held(), good.substr(0, 5)) << "a message handed out is no longer held";
  EXPECT_FALSE(d.starts_no_message());
}

// A payload up to botocore's 24 MiB is waited for, not refused.
TEST(AwsEventStream, PayloadsUpToTwentyFourMebibytesAreTaken) {
  // The sizes are 16 MiB, one byte more and exactly 24 MiB, so a limit set at 16 MiB would show.
  // Only the prelude is fed; no message and 12 pending bytes mean that the decoder is waiting.
  for (std::uint32_t payload : {16u << 20, (16u << 20) + 1, 24u << 20}) {
    SCOPED_TRACE(payload);
    EventStreamDecoder d;
    d.feed(prelude(16 + payload, 0));
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_EQ(d.pending(), 12u);
  }
  EventMessage big;
  // A payload just under the limit is really sent here, to show that such a message is also
  // decoded.
  big.payload.assign((24u << 20) - 5, 'x');
  EventStreamDecoder d;
  d.feed(encode_event_message(big));
  auto m = d.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), big.payload.size());
}

// A frame of many headers (up to the 32,000 two-byte names that fit in 128 KiB): every name
// kept in order, a repeated one found wherever it is.
TEST(AwsEventStream, ManyHeadersAreTakenAndARepeatedNameFoundAnywhere) {
  // No NUL in a name: the error's text is read as a C string.
  auto name_of = [](std::size_t i) { return std::string{static_cast<char>('A' + i / 255), static_cast<char>(1 + i % 255)}; };
  struct Row {
    const char* what;
    std::size_t count;
    std::optional<std::pair<std::size_t, std::size_t>> repeat;  // header `first` named again at `second`
  };
  // A boolean header takes 4 bytes: name length, two name bytes and type. 32,000 of them make
  // 128,000 bytes, within the limit of 131,072.
  const std::vector<Row> rows = {
      {"32,000 distinct names", 32000, std::nullopt},
      {"a repeat among the first few", 40, std::pair<std::size_t, std::size_t>{2, 9}},
      {"a repeat of a scanned name once the set is used", 40, std::pair<std::size_t, std::size_t>{3, 30}},
      {"the first name repeated last", 32000, std::pair<std::size_t, std::size_t>{0, 31999}},
      {"two neighbours far in", 32000, std::pair<std::size_t, std::size_t>{20000, 20001}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EventMessage m;
    for (std::size_t i = 0; i < row.count; ++i) {
      // With {3, 30}, header 30 takes the name of header 3. Names differ for different indexes: 0
      // gives 'A' and 0x01, 255 gives 'B' and 0x01.
      const std::size_t named = row.repeat && i == row.repeat->second ? row.repeat->first : i;
      m.headers.emplace_back(name_of(named), V{.type = V::Type::bool_true, .integer = 1});
    }
    m.payload = "{}";
    const std::string frame = encode_event_message(m);
    // Taking off the 16 fixed bytes and the two of the payload leaves the header block, which must
    // fit so that a length error cannot stand in for the duplicate.
    ASSERT_LE(frame.size() - 16 - 2, kMaxEventHeadersLength);
    EventStreamDecoder d;
    d.feed(frame);
    if (!row.repeat) {
      auto got = d.next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->headers, m.headers);
      continue;
    }
    ExternalError e = client_layer::error_of([&] { d.next(); });
    EXPECT_EQ(e.qualified_name(), "botocore.eventstream.DuplicateHeader");
    // A name that is not UTF-8 is shown with U+FFFD for each stray byte, as every error text is.
    EXPECT_EQ(std::string(e.what()),
              zintra_core::text::valid_utf8("Duplicate header present: \"" + name_of(row.repeat->first) + "\""));
  }
}

}  // namespace
}  // namespace zintra_clients::aws
