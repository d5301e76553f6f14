#pragma once
// The decoded audio that AudioConstraint works on: interleaved little-endian PCM samples with their
// rate, width and channel count, cut at millisecond positions and encoded to a named format.
//
// WAV is read and written here; every other format goes through the ffmpeg program, found on
// PATH and run with an argument vector (never a shell) over private temporary files. Only the
// formats of AUDIO_FORMATS are handed to ffmpeg, each with its container named explicitly, so
// the data can never select a playlist, a concatenation list or a network protocol.
//
// Compressed audio can expand enormously (a few kilobytes of FLAC silence decode to gigabytes of
// PCM), so decoding is bounded: the decoded size that the stream's own parameters announce
// (duration x rate x channels, read with ffprobe) is checked before decoding, ffmpeg's output is
// capped at the same size whatever the stream claimed, and every ffmpeg run is killed past a
// time limit. The temporary files go on every path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema::content_policy {

// The audio data could not be decoded (the program's own output is in the message).
class CouldntDecodeError : public virtual zintra_core::exceptions::Exception {
 public:
  explicit CouldntDecodeError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(CouldntDecodeError, "CouldntDecodeError", zintra_core::exceptions::Exception)
};

// The encoder refused the format or the bitrate.
class CouldntEncodeError : public virtual zintra_core::exceptions::Exception {
 public:
  explicit CouldntEncodeError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(CouldntEncodeError, "CouldntEncodeError", zintra_core::exceptions::Exception)
};

// Decoded PCM beyond this many bytes is refused with CouldntDecodeError: 512 MiB, 50 minutes of
// 44.1 kHz 16-bit stereo or 4.6 hours of 16 kHz mono.
inline constexpr std::size_t MAX_DECODED_AUDIO_BYTES = std::size_t(512) << 20;
// One run of ffmpeg (or ffprobe) past this is killed and fails with CouldntDecodeError or
// CouldntEncodeError.
inline constexpr std::chrono::seconds FFMPEG_TIME_LIMIT{120};

// The bounds in force: the constants above unless an AudioLimitsOverride lives.
struct AudioLimits {
  std::size_t max_decoded_bytes = MAX_DECODED_AUDIO_BYTES;
  std::chrono::milliseconds time_limit = FFMPEG_TIME_LIMIT;
};
AudioLimits audio_limits();

// Test seam: lowers the bounds (process-wide) while it lives, so that bombs and stalls can be
// shown small and quick.
class AudioLimitsOverride {
 public:
  explicit AudioLimitsOverride(AudioLimits limits);
  ~AudioLimitsOverride();
  AudioLimitsOverride(const AudioLimitsOverride&) = delete;
  AudioLimitsOverride& operator=(const AudioLimitsOverride&) = delete;

 private:
  AudioLimits previous_;
};

// A format this library decodes and encodes, with the names ffmpeg knows it by.
struct AudioFormat {
  std::string_view name;     // our name ("mp3", "wav", ...)
  std::string_view demuxer;  // ffmpeg's input format
  std::string_view muxer;    // ffmpeg's output format
};
extern const std::vector<AudioFormat> AUDIO_FORMATS;

// The format name of an audio MIME type ("audio/mpeg" -> "mp3", "audio/x-wav" -> "wav",
// "audio/x-flac" -> "flac"); nullopt for a type the table does not know.
std::optional<std::string> audio_format_for_mime(std::string_view mime_type);
// The format name for a file extension ("MP3" -> "mp3", "wave" -> "wav"); nullopt if unknown.
std::optional<std::string> audio_format_for_extension(std::string_view extension);

// The absolute path of an executable file named `program` in a directory of PATH, looked up at
// every call; nullopt when there is none. Empty PATH entries (the working directory) are skipped.
std::optional<std::string> find_program(std::string_view program);

class AudioSegment {
 public:
  int sample_width = 2;  // bytes per sample: 1, 2, 3 or 4
  int frame_rate = 44100;
  int channels = 1;
  std::string data;  // interleaved little-endian samples (8-bit samples unsigned, as WAV has them)

  // Decodes `bytes` of the named format. WAV is read here (ffmpeg only for encodings the reader
  // does not know, such as float samples); others need ffmpeg. CouldntDecodeError on failure.
  static AudioSegment from_file(std::string_view bytes, std::string_view format);
  // Reads a RIFF/WAVE file of PCM samples; CouldntDecodeError for anything else.
  static AudioSegment from_wav(std::string_view bytes);

  std::int64_t frame_width() const { return static_cast<std::int64_t>(sample_width) * channels; }
  std::int64_t frame_count() const { return static_cast<std::int64_t>(data.size()) / frame_width(); }
  // The duration in whole milliseconds (rounded half to even).
  std::int64_t duration_ms() const;
  // The audio from `start_ms` up to `end_ms`, both clamped to the duration.
  AudioSegment slice(std::int64_t start_ms, std::int64_t end_ms) const;

  // Encoded in `format`; `bitrate` is a text such as "120k". WAV is written here (any bitrate is
  // meaningless for it and ignored); other formats run ffmpeg. CouldntEncodeError when the
  // encoder refuses.
  std::string export_as(std::string_view format, std::optional<std::string> bitrate = std::nullopt) const;
  std::string to_wav() const;
};

}  // namespace zintra_ridizirad::schema::content_policy
