#include "zintra_ridizirad/realtime_session/pipecat_frames.hpp"

#include <climits>

// The generated messages and their code, compiled here and nowhere else (see src/CMakeLists.txt).
#include "frames.pb.h"
#include "frames.pb.cc"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::realtime_session {

namespace {

using google::protobuf::io::CodedOutputStream;
using google::protobuf::internal::WireFormatLite;

void put_varint(std::string& out, std::uint32_t value) {
  std::uint8_t buffer[5];
  const std::uint8_t* end = CodedOutputStream::WriteVarint32ToArray(value, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(end - buffer));
}

void put_tag(std::string& out, int field_number, WireFormatLite::WireType type) {
  put_varint(out, WireFormatLite::MakeTag(field_number, type));
}

}  // namespace

// Written as the generated serialiser writes an AudioRawFrame inside a Frame (fields in number
// order, those at their defaults left out, the case always), but straight from the caller's PCM:
// filling the message first would copy every chunk twice and allocate three times, which costs more
// than the chunk's own copy many times over on the send path. The decoder reads through the
// generated message.
std::string encode_audio_frame(std::string_view pcm, std::uint32_t sample_rate, std::uint32_t num_channels) {
  if (pcm.size() > static_cast<std::size_t>(INT_MAX))
    throw zintra_core::ValueError("An audio frame holds at most 2 GiB of PCM bytes.");
  const auto pcm_size = static_cast<std::uint32_t>(pcm.size());
  std::size_t inner = 0;
  if (pcm_size != 0) inner += 1 + CodedOutputStream::VarintSize32(pcm_size) + pcm_size;
  if (sample_rate != 0) inner += 1 + CodedOutputStream::VarintSize32(sample_rate);
  if (num_channels != 0) inner += 1 + CodedOutputStream::VarintSize32(num_channels);
  if (inner > static_cast<std::size_t>(INT_MAX))
    throw zintra_core::ValueError("An audio frame holds at most 2 GiB of PCM bytes.");
  std::string out;
  out.reserve(1 + 5 + inner);
  put_tag(out, pipecat::Frame::kAudioFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  put_varint(out, static_cast<std::uint32_t>(inner));
  if (pcm_size != 0) {
    put_tag(out, pipecat::AudioRawFrame::kAudioFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    put_varint(out, pcm_size);
    out.append(pcm);
  }
  if (sample_rate != 0) {
    put_tag(out, pipecat::AudioRawFrame::kSampleRateFieldNumber, WireFormatLite::WIRETYPE_VARINT);
    put_varint(out, sample_rate);
  }
  if (num_channels != 0) {
    put_tag(out, pipecat::AudioRawFrame::kNumChannelsFieldNumber, WireFormatLite::WIRETYPE_VARINT);
    put_varint(out, num_channels);
  }
  return out;
}

DecodedFrame decode_frame(std::string_view bytes) {
  pipecat::Frame frame;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The Python bindings' text (python3-protobuf's C++ implementation).
    throw zintra_core::ExternalError("google.protobuf.message.DecodeError",
                                     "Error parsing message with type '" + frame.GetTypeName() + "'",
                                     zintra_core::Json::object(), {"google.protobuf.message.Error"});
  }
  DecodedFrame out;
  switch (frame.frame_case()) {
    case pipecat::Frame::kText:
      out.case_name = "text";
      out.text = frame.text().text();
      break;
    case pipecat::Frame::kAudio: {
      out.case_name = "audio";
      auto* audio = frame.mutable_audio();
      out.audio.bytes = std::move(*audio->mutable_audio());
      out.audio.sample_rate = audio->sample_rate();
      out.audio.num_channels = audio->num_channels();
      if (audio->has_pts()) out.audio.pts = audio->pts();
      break;
    }
    case pipecat::Frame::kTranscription:
      out.case_name = "transcription";
      out.transcription_text = frame.transcription().text();
      break;
    case pipecat::Frame::kMessage:
      out.case_name = "message";
      out.message_data = frame.message().data();
      break;
    case pipecat::Frame::kInterruption:
      out.case_name = "interruption";
      break;
    case pipecat::Frame::FRAME_NOT_SET:
      break;
  }
  return out;
}

}  // namespace zintra_ridizirad::realtime_session
