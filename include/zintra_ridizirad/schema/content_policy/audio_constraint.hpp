#pragma once
// Bounds an audio attachment by its duration in seconds or by its encoded size in bytes. Too
// long audio is cut to `max_size` seconds, keeping the beginning (RIGHT) or the end (LEFT); too
// large audio is encoded once more at a bitrate computed from the byte limit and the duration.
// The result keeps the container format of the item; only `data` is replaced.
//
//   AudioConstraint clip({.unit = AudioUnit::SECONDS, .max_size = 30});
//   AudioConstraint cap({.unit = AudioUnit::BYTES, .max_size = 1'000'000});
//
// WAV needs nothing else; other formats need the ffmpeg program on PATH when they are decoded.
// A byte bound that holds is checked without decoding.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/content_policy/audio.hpp"
#include "zintra_ridizirad/schema/content_policy/constraint.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_ridizirad::schema::content_policy {

#define ZINTRA_AUDIO_UNIT_MEMBERS(X) X(SECONDS, "seconds") X(BYTES, "bytes")
ZINTRA_STR_ENUM(AudioUnit, ZINTRA_AUDIO_UNIT_MEMBERS)
#undef ZINTRA_AUDIO_UNIT_MEMBERS

// Limits of the re-encoding to a byte limit.
struct DefaultAudioCompressionConfig {
  static constexpr int MIN_BITRATE_KBPS = 8;    // a lower target is refused, not raised
  static constexpr int MAX_BITRATE_KBPS = 320;  // a higher target is lowered to it
  static constexpr double SAFETY_MARGIN = 0.9;  // keeps the encoded result below the limit
};

class AudioConstraint final : public BaseConstraint<std::shared_ptr<Attachment>, AudioSegment> {
 public:
  struct Fields {
    AudioUnit unit = AudioUnit::SECONDS;
    std::optional<std::int64_t> max_size;
    std::optional<std::int64_t> min_size;
    OnViolation on_violation = OnViolation::TRANSFORM;
    TransformFunc transform_func;
    std::optional<enums::TruncateSide> truncate_side = enums::TruncateSide::RIGHT;
  };

  AudioUnit unit = AudioUnit::SECONDS;
  // The side a cut removes; unset cuts like RIGHT (keeps the beginning).
  std::optional<enums::TruncateSide> truncate_side = enums::TruncateSide::RIGHT;

  explicit AudioConstraint(Fields fields);
  // From a mapping; "unit" is required, unknown keys are ignored.
  static AudioConstraint from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;

  std::string unit_text() const override { return std::string(zintra_core::enums::value(unit)); }
  std::string class_name() const override { return "AudioConstraint"; }

  // The format of the item: its extension, else its MIME type, through the format tables; an
  // unknown one falls back to the lower-cased extension or MIME subtype.
  std::string resolve_audio_format(const Attachment& item) const;
  // RidiziradValueError naming the format when it is not "wav" and ffmpeg is not on PATH.
  void check_ffmpeg_available(const std::string& audio_format) const;
  static std::int64_t calculate_target_bitrate_kbps(std::int64_t max_bytes, std::int64_t duration_ms);

 protected:
  AudioSegment load(const std::shared_ptr<Attachment>& item) const override;
  MeasuredSize measure(const std::shared_ptr<Attachment>& item, Loader& loaded) const override;
  std::shared_ptr<Attachment> default_transform(const std::shared_ptr<Attachment>& item,
                                                Loader& loaded) const override;
  std::string resize_bytes(const AudioSegment& audio, const std::string& audio_format, std::int64_t max_bytes) const;

 private:
  AudioConstraint() = default;
};

}  // namespace zintra_ridizirad::schema::content_policy
