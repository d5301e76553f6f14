#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_data.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/realtime_session/pipecat_frames.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using zintra_core::Json;

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Json pipecat_goldens() {
  std::ifstream in(zintra_test_support::test_data_path("pipecat/golden.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Every golden of tests/data/pipecat/generate.py (serialised and read by the protobuf library's
// Python bindings): the worked example and the 3,200-byte chunk, empty cases, pts 0 against an
// unset pts, two cases (the last wins), case numbers and fields the schema does not declare,
// messages cut inside a varint or a length-delimited value. Ours reads the same case and fields or
// raises the same error, and re-encodes the audio frames without id, name and pts to the same bytes.
TEST(PipecatFrames, DecodeAndEncodeAsTheProtobufBindingsDo) {
  for (const auto& g : pipecat_goldens()) {
    SCOPED_TRACE(g["name"].get<std::string>());
    const std::string bytes = from_hex(g["bytes"]);
    if (g.contains("error")) {
      try {
        decode_frame(bytes);
        ADD_FAILURE() << "parsed";
      } catch (const zintra_core::ExternalError& error) {
        EXPECT_EQ(Json(error.qualified_name()), g["error"]["type"]);
        EXPECT_EQ(Json(error.what()), g["error"]["message"]);
        EXPECT_TRUE(error.is_instance("google.protobuf.message.Error"));
      }
      continue;
    }
    const DecodedFrame frame = decode_frame(bytes);
    EXPECT_EQ(frame.case_name ? Json(*frame.case_name) : Json(), g["case"]);
    EXPECT_EQ(frame.text, g.value("text", ""));
    EXPECT_EQ(frame.transcription_text, g.value("transcription_text", ""));
    EXPECT_EQ(frame.message_data, g.value("message_data", ""));
    const Json audio = g.value("audio", Json{{"bytes", ""}, {"sample_rate", 0}, {"num_channels", 0}, {"pts", nullptr}});
    EXPECT_EQ(Json(to_hex(frame.audio.bytes)), audio["bytes"]);
    EXPECT_EQ(frame.audio.sample_rate, audio["sample_rate"]);
    EXPECT_EQ(frame.audio.num_channels, audio["num_channels"]);
    EXPECT_EQ(frame.audio.pts ? Json(*frame.audio.pts) : Json(), audio["pts"]);
    if (g["encoder_gives_these_bytes"]) {
      EXPECT_EQ(Json(to_hex(encode_audio_frame(frame.audio.bytes, frame.audio.sample_rate, frame.audio.num_channels))),
                g["bytes"]);
    }
  }
}

// A reader of well-formed protobuf bytes (our own encoder's output): the field numbers of a
// message's top-level fields, and the payload of its first length-delimited field.
struct WireReader {
  std::string_view bytes;
  std::size_t i = 0;
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes.at(i++));
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
  }
  std::vector<int> field_numbers() {
    std::vector<int> numbers;
    while (i < bytes.size()) {
      const auto key = varint();
      numbers.push_back(static_cast<int>(key >> 3));
      if ((key & 7) == 0) varint();
      else i += varint();
    }
    return numbers;
  }
  std::string_view first_payload() {
    varint();
    const auto length = varint();
    return bytes.substr(i, length);
  }
};

// Whatever the input, an encoded audio frame is the audio case alone, and inside it only fields 3,
// 4 and 5 (never id, name or pts); sizes straddling the one- and two-byte length varints.
TEST(PipecatFrames, AudioFramesCarryOnlyTheAudioFields) {
  struct Input {
    std::size_t pcm_bytes;
    std::uint32_t sample_rate;
    std::uint32_t num_channels;
  };
  for (const auto& in : {Input{0, 16000, 1}, Input{1, 0, 0}, Input{106, 16000, 1}, Input{127, 24000, 2},
                         Input{128, 48000, 2}, Input{3200, 16000, 1}, Input{70000, 4294967295u, 8}}) {
    SCOPED_TRACE(in.pcm_bytes);
    const std::string pcm(in.pcm_bytes, '\x5a');
    const std::string bytes = encode_audio_frame(pcm, in.sample_rate, in.num_channels);
    ASSERT_EQ(WireReader{bytes}.field_numbers(), std::vector<int>{2});
    std::vector<int> expected;
    if (in.pcm_bytes) expected.push_back(3);
    if (in.sample_rate) expected.push_back(4);
    if (in.num_channels) expected.push_back(5);
    EXPECT_EQ(WireReader{WireReader{bytes}.first_payload()}.field_numbers(), expected);
    const auto back = decode_frame(bytes);
    EXPECT_EQ(back.case_name, "audio");
    EXPECT_EQ(back.audio.bytes, pcm);
    EXPECT_EQ(back.audio.sample_rate, in.sample_rate);
    EXPECT_EQ(back.audio.num_channels, in.num_channels);
    EXPECT_EQ(back.audio.pts, std::nullopt);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
