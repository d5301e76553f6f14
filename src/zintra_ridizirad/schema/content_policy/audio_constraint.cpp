/*
 * Limits audio attachments by playing time or by byte count, supplying the audio-specific steps
 * that BaseConstraint::enforce runs: measuring an item, decoding it, and shrinking one that breaks
 * a bound. Both ways of building a constraint, the Fields constructor and from_json, end in
 * run_after_validation, so a minimum above the maximum is refused before the object is handed out.
 * Decoding and exporting both take their format from resolve_audio_format, so a transformed
 * attachment is written in the format it was read as.
 */
#include "zintra_ridizirad/schema/content_policy/audio_constraint.hpp"

#include <algorithm>
#include <cctype>

#include "constraint_impl.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::schema::content_policy {

template class BaseConstraint<std::shared_ptr<Attachment>, AudioSegment>;

namespace {

using zintra_core::Json;

constexpr std::int64_t BITS_PER_BYTE = 8;
constexpr std::int64_t BITS_PER_KBIT = 1000;
constexpr std::int64_t SECONDS_TO_MILLISECONDS = 1000;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

AudioConstraint::AudioConstraint(Fields fields) {
  detail::assign_truncating_fields(*this, std::move(fields));
  const Json input = to_json();
  // Each bound is checked on its own first, so a bound below 1 is reported against its field
  // before the two bounds are compared with each other.
  check_positive_bounds("AudioConstraint", input);
  run_after_validation("AudioConstraint", input);
}

AudioConstraint AudioConstraint::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "AudioConstraint", zintra_core::RecordReader::Extra::ignore);
  AudioConstraint c;
  // Passing nullopt as the unit default makes "unit" a required key.
  detail::read_truncating_fields(reader, c, std::nullopt);
  reader.finish();
  c.run_after_validation("AudioConstraint", data);
  return c;
}

Json AudioConstraint::to_json() const { return detail::truncating_fields_json(*this); }

std::string AudioConstraint::repr() const { return detail::truncating_repr(*this); }

// The extension wins over the MIME type, and an extension the lookup does not know is used in
// lower case as the format itself. Without an extension, an unknown MIME type gives the text after
// its last slash, so "audio/X-Foo" becomes "x-foo"; one without a slash is used whole.
std::string AudioConstraint::resolve_audio_format(const Attachment& item) const {
  if (!item.extension.empty()) return audio_format_for_extension(item.extension).value_or(lower(item.extension));
  if (auto known = audio_format_for_mime(item.mime_type)) return *known;
  const auto slash = item.mime_type.rfind('/');
  return lower(slash == std::string::npos ? item.mime_type : item.mime_type.substr(slash + 1));
}

void AudioConstraint::check_ffmpeg_available(const std::string& audio_format) const {
  if (audio_format == "wav") return;
  if (find_program("ffmpeg")) return;
  throw exceptions::RidiziradValueError(
      "ffmpeg is required to process '" + audio_format +
      "' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install ffmpeg' or 'brew install ffmpeg') "
      "and ensure it is accessible on PATH.");
}

// Spreads the byte budget over the duration: 1,000,000 bytes for 60,000 ms is 8,000,000 bits over
// 60 s, or about 133.3 kbps before SAFETY_MARGIN scales it. The cast then drops the fraction. The
// duration must not be zero, which resize_bytes checks before calling.
std::int64_t AudioConstraint::calculate_target_bitrate_kbps(std::int64_t max_bytes, std::int64_t duration_ms) {
  const double duration_seconds = static_cast<double>(duration_ms) / static_cast<double>(SECONDS_TO_MILLISECONDS);
  const double bits = static_cast<double>(max_bytes * BITS_PER_BYTE);
  return static_cast<std::int64_t>(bits / duration_seconds / static_cast<double>(BITS_PER_KBIT) *
                                   DefaultAudioCompressionConfig::SAFETY_MARGIN);
}

AudioSegment AudioConstraint::load(const std::shared_ptr<Attachment>& item) const {
  zintra_core::utils::check_optional_packages("pydub", "audio", "pydub is required to process audio attachments");
  const std::string format = resolve_audio_format(*item);
  check_ffmpeg_available(format);
  return AudioSegment::from_file(item->data, format);
}

// The byte unit never asks the loader, so it needs no decoded audio. Seconds stay fractional, so
// 10,500 ms measures as 10.5 and breaks a maximum of 10.
MeasuredSize AudioConstraint::measure(const std::shared_ptr<Attachment>& item, Loader& loaded) const {
  if (unit == AudioUnit::BYTES) return static_cast<std::int64_t>(item->data.size());
  return static_cast<double>(loaded.get().duration_ms()) / static_cast<double>(SECONDS_TO_MILLISECONDS);
}

std::shared_ptr<Attachment> AudioConstraint::default_transform(const std::shared_ptr<Attachment>& item,
                                                               Loader& loaded) const {
  // Cutting cannot lengthen audio, so with no maximum the item goes back as it is and
  // post_transformation_check rejects it as still too short.
  if (!max_size) return item;
  const AudioSegment& audio = loaded.get();
  const std::string format = resolve_audio_format(*item);
  std::string data;
  if (unit == AudioUnit::SECONDS) {
    const std::int64_t max_ms = *max_size * SECONDS_TO_MILLISECONDS;
    const std::int64_t length = audio.duration_ms();
    // LEFT drops the beginning: with a maximum of 30 s, audio of 45,000 ms keeps 15,000 to 45,000.
    // Any other value, an unset side included, keeps the first 30,000 ms.
    const AudioSegment kept = truncate_side == enums::TruncateSide::LEFT ? audio.slice(length - max_ms, length)
                                                                        : audio.slice(0, max_ms);
    data = kept.export_as(format);
  } else {
    data = resize_bytes(audio, format, *max_size);
  }
  // The new bytes go into a clone, so the caller's attachment keeps its original data.
  auto copy = item->clone();
  copy->data = std::move(data);
  return copy;
}

std::string AudioConstraint::resize_bytes(const AudioSegment& audio, const std::string& audio_format,
                                          std::int64_t max_bytes) const {
  const std::int64_t duration = audio.duration_ms();
  if (duration == 0)
    throw exceptions::RidiziradValueError(
        "Cannot compress zero-duration audio to a byte limit. Provide audio with a non-zero duration and retry.");
  std::int64_t target = calculate_target_bitrate_kbps(max_bytes, duration);
  if (target < DefaultAudioCompressionConfig::MIN_BITRATE_KBPS)
    throw exceptions::RidiziradValueError(
        "The byte limit of " + std::to_string(max_bytes) + " bytes requires a bitrate below the supported minimum of " +
        std::to_string(DefaultAudioCompressionConfig::MIN_BITRATE_KBPS) +
        "kbps for this audio's duration. Raise the byte limit and retry.");
  // A generous byte limit on short audio can ask for more than the highest supported bitrate, so
  // the target is capped.
  target = std::min<std::int64_t>(target, DefaultAudioCompressionConfig::MAX_BITRATE_KBPS);
  std::string data;
  try {
    data = audio.export_as(audio_format, std::to_string(target) + "k");
  } catch (const CouldntEncodeError&) {
    throw exceptions::RidiziradValueError("The format '" + audio_format + "' does not support bitrate '" +
                                          std::to_string(target) + "k' and cannot be compressed to " +
                                          std::to_string(max_bytes) + " bytes. Raise the byte limit and retry.");
  }
  // The bitrate is an estimate, so the real output is measured as well. A result of exactly
  // max_bytes is accepted.
  if (static_cast<std::int64_t>(data.size()) > max_bytes)
    throw exceptions::RidiziradValueError("The audio could not be reduced below " + std::to_string(max_bytes) +
                                          " bytes. Raise the byte limit or provide shorter audio and retry.");
  return data;
}

}  // namespace zintra_ridizirad::schema::content_policy
