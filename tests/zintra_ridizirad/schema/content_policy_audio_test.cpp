// The audio constraint: cuts from either side, the bitrate table and its errors, WAV without
// ffmpeg, MP3 through ffmpeg, and the message when ffmpeg is missing from PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "content_policy_fixtures.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/audio_constraint.hpp"

namespace {

using namespace zintra_ridizirad::schema::content_policy;
using namespace content_policy_fixtures;
using zintra_ridizirad::exceptions::RidiziradValueError;
using zintra_ridizirad::schema::enums::TruncateSide;

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const zintra_core::exceptions::Exception& e) {
    return e.str();
  }
  return "<no error>";
}

std::shared_ptr<Attachment> wav(std::int64_t milliseconds, std::string mime = "audio/wav", std::string ext = "wav") {
  return attachment(marked_audio(milliseconds).to_wav(), std::move(mime), std::move(ext), "clip." + ext);
}

// PATH pointing at an empty directory while it lives.
class NoProgramsOnPath {
 public:
  NoProgramsOnPath() : dir_(std::filesystem::temp_directory_path() / "zintra-empty-path") {
    std::filesystem::create_directories(dir_);
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~NoProgramsOnPath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

bool have_ffmpeg() { return find_program("ffmpeg").has_value(); }

TEST(AudioConstraint, CutsKeepTheRightSeconds) {
  auto item = wav(45'000);
  AudioConstraint right({.unit = AudioUnit::SECONDS, .max_size = 30});
  auto kept = AudioSegment::from_wav(right.enforce(item)->data);
  EXPECT_EQ(kept.duration_ms(), 30'000);
  EXPECT_EQ(marker_at(kept, 0), 0);
  EXPECT_EQ(marker_at(kept, kept.frame_count() - 1), 29);

  AudioConstraint left({.unit = AudioUnit::SECONDS, .max_size = 30, .truncate_side = TruncateSide::LEFT});
  auto out = left.enforce(item);
  auto tail = AudioSegment::from_wav(out->data);
  EXPECT_EQ(tail.duration_ms(), 30'000);
  EXPECT_EQ(marker_at(tail, 0), 15);
  EXPECT_EQ(marker_at(tail, tail.frame_count() - 1), 44);
  EXPECT_EQ(out->filename, item->filename);
  EXPECT_EQ(out->mime_type, item->mime_type);
  EXPECT_EQ(out->extension, item->extension);

  AudioConstraint unset({.unit = AudioUnit::SECONDS, .max_size = 30, .truncate_side = std::nullopt});
  EXPECT_EQ(marker_at(AudioSegment::from_wav(unset.enforce(item)->data), 0), 0);
}

TEST(AudioConstraint, ThirtySecondsPassAndOneMillisecondMoreIsCut) {
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 30});
  auto exact = wav(30'000);
  EXPECT_EQ(c.enforce(exact).get(), exact.get());
  zintra_core::logging::LogCapture capture;
  auto longer = wav(30'001);
  auto out = c.enforce(longer);
  EXPECT_NE(out.get(), longer.get());
  EXPECT_EQ(AudioSegment::from_wav(out->data).duration_ms(), 30'000);
  ASSERT_EQ(capture.texts(zintra_core::logging::Level::info).size(), 1u);
  EXPECT_EQ(capture.texts(zintra_core::logging::Level::info)[0],
            "Content size 30.001 violates AudioConstraint constraint (max_size=30, min_size=None, unit=seconds); "
            "transforming.");
}

TEST(AudioConstraint, ShortAudioAndMinimumOnly) {
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 30, .min_size = 10});
  EXPECT_EQ(error_text([&] { c.enforce(wav(5'000)); }),
            "Size is now 5.0 (seconds), still outside [min_size=10, max_size=30]. Correct the value and retry.");
  AudioConstraint raise({.unit = AudioUnit::SECONDS, .min_size = 10, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(error_text([&] { raise.enforce(wav(1'500)); }),
            "Content violates the size constraint: min_size=10 (seconds), actual size=1.5. Provide content within "
            "the size bounds and retry.");
}

TEST(AudioConstraint, TargetBitrateTable) {
  struct Case {
    std::int64_t bytes, ms, kbps;
  };
  for (auto c : {Case{1'000'000, 60'000, 120}, Case{100'000, 60'000, 12}, Case{1'112, 1'000, 8}, Case{1'111, 1'000, 7},
                 Case{10'000'000, 10'000, 7200}}) {
    EXPECT_EQ(AudioConstraint::calculate_target_bitrate_kbps(c.bytes, c.ms), c.kbps) << c.bytes << " " << c.ms;
  }
}

TEST(AudioConstraint, ByteLimitErrors) {
  auto minute = wav(60'000);  // 960,044 bytes
  EXPECT_EQ(error_text([&] { AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 60'000}).enforce(minute); }),
            "The byte limit of 60000 bytes requires a bitrate below the supported minimum of 8kbps for this "
            "audio's duration. Raise the byte limit and retry.");
  // WAV is written as it is, whatever the bitrate: it cannot shrink.
  EXPECT_EQ(error_text([&] { AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 900'000}).enforce(minute); }),
            "The audio could not be reduced below 900000 bytes. Raise the byte limit or provide shorter audio and "
            "retry.");
  auto empty = wav(0);
  EXPECT_EQ(error_text([&] { AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 10}).enforce(empty); }),
            "Cannot compress zero-duration audio to a byte limit. Provide audio with a non-zero duration and "
            "retry.");
}

TEST(AudioConstraint, FormatResolutionUsesTheTables) {
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 1});
  struct Case {
    const char* mime;
    const char* extension;
    const char* format;
  };
  for (auto k : {Case{"audio/mpeg", "MP3", "mp3"}, Case{"audio/mpeg", "", "mp3"}, Case{"audio/x-wav", "", "wav"},
                 Case{"audio/x-flac", "", "flac"}, Case{"audio/ogg", "", "ogg"}, Case{"audio/basic", "", "basic"},
                 Case{"audio/wav", "Wave", "wav"}}) {
    Attachment a;
    a.mime_type = k.mime;
    a.extension = k.extension;
    EXPECT_EQ(c.resolve_audio_format(a), k.format) << k.mime << " " << k.extension;
  }
}

TEST(AudioConstraint, WithoutFfmpeg) {
  NoProgramsOnPath no_programs;
  // audio/x-wav is WAV: cut and written without ffmpeg.
  auto item = wav(3'000, "audio/x-wav", "");
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 2});
  EXPECT_EQ(AudioSegment::from_wav(c.enforce(item)->data).duration_ms(), 2'000);

  auto mp3 = attachment("not really mp3", "audio/mpeg", "");
  EXPECT_EQ(error_text([&] { c.enforce(mp3); }),
            "ffmpeg is required to process 'mp3' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install "
            "ffmpeg' or 'brew install ffmpeg') and ensure it is accessible on PATH.");
  // A byte bound that holds needs no decoding, so neither ffmpeg nor audio support.
  zintra_core::utils::OptionalPackageOverride no_audio("pydub", false);
  EXPECT_EQ(AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 100}).enforce(mp3).get(), mp3.get());
  const std::string missing = error_text([&] { c.enforce(item); });
  EXPECT_EQ(missing.rfind("pydub is required to process audio attachments", 0), 0u) << missing;
}

TEST(AudioConstraint, Mp3GoesThroughFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  auto source = marked_audio(12'000, 16000);
  auto mp3 = attachment(source.export_as("mp3"), "audio/mpeg", "", "clip.mp3");
  ASSERT_GT(mp3->data.size(), 100u);

  AudioConstraint seconds({.unit = AudioUnit::SECONDS, .max_size = 5});
  auto cut = seconds.enforce(mp3);
  EXPECT_EQ(cut->mime_type, "audio/mpeg");
  const auto decoded = AudioSegment::from_file(cut->data, "mp3");
  EXPECT_NEAR(static_cast<double>(decoded.duration_ms()), 5'000.0, 120.0);  // MP3 frames pad the ends

  const std::int64_t limit = static_cast<std::int64_t>(mp3->data.size()) / 2;
  AudioConstraint bytes({.unit = AudioUnit::BYTES, .max_size = limit});
  auto smaller = bytes.enforce(mp3);
  EXPECT_LE(static_cast<std::int64_t>(smaller->data.size()), limit);
  EXPECT_NEAR(static_cast<double>(AudioSegment::from_file(smaller->data, "mp3").duration_ms()), 12'000.0, 120.0);

  EXPECT_THROW(AudioSegment::from_file("garbage bytes", "mp3"), CouldntDecodeError);
}

TEST(AudioConstraint, EncoderRefusalBecomesTheFormatMessage) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Vorbis cannot encode 44.1 kHz stereo at 8 kbit/s.
  AudioSegment stereo = marked_audio(1'000, 44100);
  stereo.channels = 2;
  stereo.data += stereo.data;
  auto ogg = attachment(stereo.export_as("ogg"), "audio/ogg", "ogg");
  AudioConstraint c({.unit = AudioUnit::BYTES, .max_size = 1'112});
  const std::string text = error_text([&] { c.enforce(ogg); });
  EXPECT_EQ(text, "The format 'ogg' does not support bitrate '8k' and cannot be compressed to 1112 bytes. Raise the "
                  "byte limit and retry.");
}

TEST(AudioConstraint, ConstructionNeedsAUnit) {
  EXPECT_THROW(AudioConstraint::from_json({{"max_size", 3}}), zintra_core::ValidationError);
  auto c = AudioConstraint::from_json({{"unit", "bytes"}, {"max_size", 3}, {"truncate_side", nullptr}});
  EXPECT_EQ(c.unit, AudioUnit::BYTES);
  EXPECT_FALSE(c.truncate_side.has_value());
  EXPECT_THROW(AudioConstraint({.unit = AudioUnit::SECONDS, .max_size = 0}), zintra_core::ValidationError);
}

}  // namespace
