#pragma once
// The Pipecat frame messages (protocol/frames.proto, package "pipecat"): one serialised `Frame` per
// websocket binary message, in both directions. The generated protobuf-lite code stays inside
// pipecat_frames.cpp; this header is all the session sees of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zintra_ridizirad::realtime_session {

// What the session reads of a received frame. Fields of the cases that are not set stay empty.
struct DecodedFrame {
  struct Audio {
    std::string bytes;  // signed 16-bit little-endian PCM, channels interleaved
    std::uint32_t sample_rate = 0;
    std::uint32_t num_channels = 0;
    std::optional<std::uint64_t> pts;  // the one field with presence: 0 and absent differ
  };

  // The name of the set case of the `frame` one-of: "text", "audio", "transcription", "message" or
  // "interruption"; none when no case is set (an empty message, or only fields this schema does
  // not know).
  std::optional<std::string> case_name;
  std::string text;                // TextFrame.text
  std::string transcription_text;  // TranscriptionFrame.text
  std::string message_data;        // MessageFrame.data
  Audio audio;                     // AudioRawFrame
};

// A `Frame` holding the `audio` case with `audio`, `sample_rate` and `num_channels`; `id`, `name`
// and `pts` stay unset, so that their keys are absent from the bytes.
std::string encode_audio_frame(std::string_view pcm, std::uint32_t sample_rate, std::uint32_t num_channels);

// Parses one serialised `Frame`. Of two cases in the bytes the last one wins; fields the schema
// does not declare are skipped. Bytes that do not parse (cut inside a varint or a length-delimited
// value, a string that is not UTF-8, ...) raise the zintra_core::ExternalError
// "google.protobuf.message.DecodeError" with the message "Error parsing message with type
// 'pipecat.Frame'".
DecodedFrame decode_frame(std::string_view bytes);

}  // namespace zintra_ridizirad::realtime_session
