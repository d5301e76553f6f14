// The audio constraint: cuts from either side, the bitrate table and its errors, WAV without
// ffmpeg, MP3 through ffmpeg, and the message when ffmpeg is missing from PATH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

// Runs audio clips through AudioConstraint and the segment decoder, then compares the surviving
// audio or the exact error text. The WAV clips carry the number of their second in the samples, so
// a cut is checked by reading which second stands at either end. Tests that need a real ffmpeg
// skip when it is not found, while the stalling and descriptor tests put shell scripts on PATH in
// its place. The helper classes change environment variables of the whole process and put them
// back in their destructors, so scope and declaration order decide what the code under test sees.
std::shared_ptr<Attachment> wav(std::int64_t milliseconds, std::string mime = "audio/wav", std::string ext = "wav") {
  return attachment(marked_audio(milliseconds).to_wav(), std::move(mime), std::move(ext), "clip." + ext);
}

// PATH pointing at an empty directory while it lives.
class NoProgramsOnPath {
 public:
  NoProgramsOnPath() : dir_(std::filesystem::temp_directory_path() / "zintra-empty-path") {
    std::filesystem::create_directories(dir_);
    // Copied into a string before setenv, because the pointer from getenv may stop being valid
    // once the variable changes.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~NoProgramsOnPath() {
    ::setenv("PATH", old_.c_str(), 1);
    // Removes the directory without recursion, which works because nothing is ever put into it.
    std::filesystem::remove(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

// Gate for the tests that need the real encoder; the stub-script tests do not ask it.
bool have_ffmpeg() { return find_program("ffmpeg").has_value(); }

// The clip is 45 s and the limit 30 s. The default side drops the end and keeps seconds 0 to 29;
// LEFT drops the first 15 and keeps 15 to 44.
TEST(AudioConstraint, CutsKeepTheRightSeconds) {
  auto item = wav(45'000);
  AudioConstraint right({.unit = AudioUnit::SECONDS, .max_size = 30});
  auto kept = AudioSegment::from_wav(right.enforce(item)->data);
  EXPECT_EQ(kept.duration_ms(), 30'000);
  EXPECT_EQ(marker_at(kept, 0), 0);
  // 30,000 ms at 8 kHz is 240,000 frames, so the last index is 239,999, and 239,999 / 8000 gives
  // second 29.
  EXPECT_EQ(marker_at(kept, kept.frame_count() - 1), 29);

  AudioConstraint left({.unit = AudioUnit::SECONDS, .max_size = 30, .truncate_side = TruncateSide::LEFT});
  auto out = left.enforce(item);
  auto tail = AudioSegment::from_wav(out->data);
  EXPECT_EQ(tail.duration_ms(), 30'000);
  EXPECT_EQ(marker_at(tail, 0), 15);
  EXPECT_EQ(marker_at(tail, tail.frame_count() - 1), 44);
  // A cut replaces the bytes; name, MIME type and extension must come through unchanged.
  EXPECT_EQ(out->filename, item->filename);
  EXPECT_EQ(out->mime_type, item->mime_type);
  EXPECT_EQ(out->extension, item->extension);

  // With no side given the cut still falls on the end, so the first marker stays 0.
  AudioConstraint unset({.unit = AudioUnit::SECONDS, .max_size = 30, .truncate_side = std::nullopt});
  EXPECT_EQ(marker_at(AudioSegment::from_wav(unset.enforce(item)->data), 0), 0);
}

TEST(AudioConstraint, ThirtySecondsPassAndOneMillisecondMoreIsCut) {
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 30});
  auto exact = wav(30'000);
  // The limit is inclusive, and content within it comes back as the same object, which is why
  // pointers are compared and not bytes.
  EXPECT_EQ(c.enforce(exact).get(), exact.get());
  // Starts after the clip that passes, so the single info record counted below can come only from
  // the longer one.
  zintra_core::logging::LogCapture capture;
  // One extra millisecond is 8 frames at 8 kHz, so the duration is exactly 30.001 s and not a
  // rounded value.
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
  // Cutting cannot lengthen a 5 s clip, so the size check after the transformation reports the
  // minimum that is still missed.
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 30, .min_size = 10});
  EXPECT_EQ(error_text([&] { c.enforce(wav(5'000)); }),
            "Size is now 5.0 (seconds), still outside [min_size=10, max_size=30]. Correct the value and retry.");
  // RAISE reports the violation with the measured size at once and tries no transformation. The
  // message names the bound that was set and leaves out the absent maximum.
  AudioConstraint raise({.unit = AudioUnit::SECONDS, .min_size = 10, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(error_text([&] { raise.enforce(wav(1'500)); }),
            "Content violates the size constraint: min_size=10 (seconds), actual size=1.5. Provide content within "
            "the size bounds and retry.");
}

TEST(AudioConstraint, TargetBitrateTable) {
  struct Case {
    std::int64_t bytes, ms, kbps;
  };
  // The expected values are nine tenths of the bits per millisecond, truncated: 1,000,000 bytes
  // over 60,000 ms is 133.3 kbps, times 0.9 is 120. The pair 1,112 and 1,111 sits on either side
  // of the 8 kbps minimum: 8.006 becomes 8, 7.999 becomes 7.
  for (auto c : {Case{1'000'000, 60'000, 120}, Case{100'000, 60'000, 12}, Case{1'112, 1'000, 8}, Case{1'111, 1'000, 7},
                 Case{10'000'000, 10'000, 7200}}) {
    EXPECT_EQ(AudioConstraint::calculate_target_bitrate_kbps(c.bytes, c.ms), c.kbps) << c.bytes << " " << c.ms;
  }
}

TEST(AudioConstraint, ByteLimitErrors) {
  auto minute = wav(60'000);  // 960,044 bytes
  // 60,000 bytes for 60 s is 8 kbps before the tenth is taken off, hence 7.2, truncated to 7 and
  // under the minimum of 8.
  EXPECT_EQ(error_text([&] { AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 60'000}).enforce(minute); }),
            "The byte limit of 60000 bytes requires a bitrate below the supported minimum of 8kbps for this "
            "audio's duration. Raise the byte limit and retry.");
  // WAV is written as it is, whatever the bitrate: it cannot shrink.
  EXPECT_EQ(error_text([&] { AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 900'000}).enforce(minute); }),
            "The audio could not be reduced below 900000 bytes. Raise the byte limit or provide shorter audio and "
            "retry.");
  // With no samples the WAV header alone is 44 bytes, so the limit of 10 is broken and the bitrate
  // would have to be divided by a duration of zero.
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
  // Extensions are matched whatever their case, and "Wave" maps to wav. With an empty extension
  // the MIME subtype decides: mpeg becomes mp3, x-wav and x-flac lose their prefix, and a subtype
  // such as basic passes through as it is.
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
  // Has to stay alive for the whole test: once it is destroyed, the real PATH is back and an
  // installed ffmpeg could be found.
  NoProgramsOnPath no_programs;
  // audio/x-wav is WAV: cut and written without ffmpeg.
  auto item = wav(3'000, "audio/x-wav", "");
  AudioConstraint c({.unit = AudioUnit::SECONDS, .max_size = 2});
  EXPECT_EQ(AudioSegment::from_wav(c.enforce(item)->data).duration_ms(), 2'000);

  // The bytes are not MP3 at all, yet the error is about ffmpeg: the program is looked for before
  // the content is judged.
  auto mp3 = attachment("not really mp3", "audio/mpeg", "");
  EXPECT_EQ(error_text([&] { c.enforce(mp3); }),
            "ffmpeg is required to process 'mp3' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install "
            "ffmpeg' or 'brew install ffmpeg') and ensure it is accessible on PATH.");
  // A byte bound that holds needs no decoding, so neither ffmpeg nor audio support.
  zintra_core::utils::OptionalPackageOverride no_audio("pydub", false);
  // The data is 14 bytes, under the bound of 100, so the same object comes back untouched.
  EXPECT_EQ(AudioConstraint({.unit = AudioUnit::BYTES, .max_size = 100}).enforce(mp3).get(), mp3.get());
  // The same WAV was cut without trouble above; a limit in seconds needs its duration, and that
  // needs audio support. Looking for the prefix at position 0 leaves the rest of the message free
  // to change.
  const std::string missing = error_text([&] { c.enforce(item); });
  EXPECT_EQ(missing.rfind("pydub is required to process audio attachments", 0), 0u) << missing;
}

TEST(AudioConstraint, Mp3GoesThroughFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Twelve seconds leave room both for a cut to 5 s and for a re-encoding that keeps the full
  // length.
  auto source = marked_audio(12'000, 16000);
  auto mp3 = attachment(source.export_as("mp3"), "audio/mpeg", "", "clip.mp3");
  ASSERT_GT(mp3->data.size(), 100u);

  AudioConstraint seconds({.unit = AudioUnit::SECONDS, .max_size = 5});
  auto cut = seconds.enforce(mp3);
  EXPECT_EQ(cut->mime_type, "audio/mpeg");
  const auto decoded = AudioSegment::from_file(cut->data, "mp3");
  EXPECT_NEAR(static_cast<double>(decoded.duration_ms()), 5'000.0, 120.0);  // MP3 frames pad the ends

  // Half the encoded size forces a lower bitrate. The duration check below shows that a byte limit
  // is met by compressing and not by cutting.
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
  // Doubling the data along with the channel count keeps the length at one second: 44,100 mono
  // samples become 88,200, which is 44,100 stereo frames. Changing the channels alone would halve
  // the duration.
  stereo.channels = 2;
  stereo.data += stereo.data;
  auto ogg = attachment(stereo.export_as("ogg"), "audio/ogg", "ogg");
  // 1,112 bytes for 1,000 ms gives exactly the 8 kbps minimum, so the request passes the bitrate
  // check and the refusal has to come from the encoder.
  AudioConstraint c({.unit = AudioUnit::BYTES, .max_size = 1'112});
  const std::string text = error_text([&] { c.enforce(ogg); });
  EXPECT_EQ(text, "The format 'ogg' does not support bitrate '8k' and cannot be compressed to 1112 bytes. Raise the "
                  "byte limit and retry.");
}

// FLAC of silence in frames of constant subframes: 35 bytes of file decode to 1 MiB of PCM.
// `announce_length` false leaves the total sample count unknown, as a hostile file would.
std::string flac_silence(int frames, bool announce_length, int channels = 8, std::uint32_t rate = 48000) {
  // The checksum FLAC puts at the end of a frame header: polynomial 0x07, start value 0, high bit
  // first. A decoder may drop frames whose checksum is wrong, so it has to be real.
  auto crc8 = [](std::string_view bytes) {
    std::uint8_t c = 0;
    for (unsigned char x : bytes) {
      c ^= x;
      for (int i = 0; i < 8; ++i) c = static_cast<std::uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return static_cast<char>(c);
  };
  // The checksum over a whole frame: polynomial 0x8005, start value 0, high bit first.
  auto crc16 = [](std::string_view bytes) {
    std::uint16_t c = 0;
    for (unsigned char x : bytes) {
      c ^= static_cast<std::uint16_t>(x << 8);
      for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
  };
  // Appends the low `bytes` bytes of v, highest first; bits above them are lost without notice.
  auto big_endian = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The largest block a 16-bit STREAMINFO field can state, so each frame decodes to as many
  // samples as possible.
  constexpr std::uint64_t block = 65535;
  std::string out = "fLaC";
  out += '\x80';  // the last metadata block: STREAMINFO, 34 bytes
  big_endian(out, 34, 3);
  big_endian(out, block, 2);
  big_endian(out, block, 2);
  big_endian(out, 0, 6);  // frame sizes unknown
  // Zero in this field means "unknown" in FLAC, so a decoder learns the length only by decoding.
  const std::uint64_t total = announce_length ? block * static_cast<std::uint64_t>(frames) : 0;
  // Packs four fields into 64 bits: 20 for the rate, 3 for channels minus one, 5 for bits per
  // sample minus one, 36 for the total. With the defaults, 7 goes in for 8 channels and 15 for 16
  // bits.
  big_endian(out, std::uint64_t(rate) << 44 | std::uint64_t(channels - 1) << 41 | std::uint64_t(15) << 36 | total, 8);
  out.append(16, '\0');  // no MD5
  for (int f = 0; f < frames; ++f) {
    std::string frame = "\xFF\xF8\x70";  // fixed blocking; 16-bit block size at the end; rate of STREAMINFO
    frame += static_cast<char>((channels - 1) << 4 | 4 << 1);  // independent channels, 16-bit samples
    // The frame number is coded as in UTF-8: one byte below 128, two from there on. Frame 130
    // becomes C2 82. Two bytes reach 2047, so more than 2048 frames would need a longer form.
    if (f < 0x80) {
      frame += static_cast<char>(f);
    } else {
      frame += static_cast<char>(0xC0 | f >> 6);
      frame += static_cast<char>(0x80 | (f & 0x3F));
    }
    // The header stores the block size minus one, here 65534.
    big_endian(frame, block - 1, 2);
    // Computed over the header as it stands before the checksum is appended, so all header bytes
    // must already be in place.
    frame += crc8(frame);
    // One zero byte of subframe header, then the 16-bit sample value: three bytes stand for 65,535
    // samples of a channel.
    for (int c = 0; c < channels; ++c) frame.append(3, '\0');  // a constant subframe holding 0
    big_endian(frame, crc16(frame), 2);
    out += frame;
  }
  return out;
}

// Sets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The optional stays empty when the variable was not set, which keeps "unset" apart from "set
    // to nothing" for the destructor.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer without a copy, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory that is TMPDIR while it lives, to see what is left in it.
class PrivateTemp {
 public:
  // Members are initialised in the order of their declaration: the path is taken from the old
  // temporary directory, the directory is made, and only then does TMPDIR point to it. The process
  // id keeps test processes running at the same time apart.
  PrivateTemp()
      : dir_(std::filesystem::temp_directory_path() / ("zintra-audio-test-" + std::to_string(::getpid()))),
        created_((std::filesystem::create_directories(dir_), true)),
        env_("TMPDIR", dir_.string()) {}
  // Runs before the members are destroyed, so the directory goes first and TMPDIR is restored
  // after it.
  ~PrivateTemp() { std::filesystem::remove_all(dir_); }
  std::size_t entries() const {
    // Counts direct children only, the default-made iterator being the end; a subdirectory counts
    // as one.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  // Its value is never read; it exists so that the directory is created between the initialisation
  // of dir_ and env_.
  bool created_;
  ScopedEnv env_;
};

TEST(AudioDecoding, DecompressionBombsStopAtTheCap) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  PrivateTemp temp;
  // 4 MiB, or 4,194,304 bytes, the number that appears in the messages below.
  const std::size_t limit = std::size_t(4) << 20;
  AudioLimitsOverride limits({.max_decoded_bytes = limit, .time_limit = std::chrono::seconds(60)});

  const AudioSegment small = AudioSegment::from_file(flac_silence(3, true), "flac");
  EXPECT_EQ(small.channels, 8);
  EXPECT_EQ(small.frame_rate, 48000);
  // 3,145,680 bytes, under the cap, which shows that the handmade FLAC is valid and that the
  // refusals below are due to size.
  EXPECT_EQ(small.data.size(), 3u * 65535 * 8 * 2);

  // 2 KB of FLAC that decode to 64 MiB: refused from the header when it tells the length, by
  // the cap on ffmpeg's output when it does not.
  for (bool announce : {true, false}) {
    const std::string bomb = flac_silence(64, announce);
    ASSERT_LT(bomb.size(), 2500u);
    EXPECT_EQ(error_text([&] { AudioSegment::from_file(bomb, "flac"); }),
              "Decoding failed: the decoded audio exceeds the limit of 4194304 bytes")
        << announce;
  }
  // The same bomb through the constraint: the decoding error leaves enforce under its own type.
  auto item = attachment(flac_silence(64, false), "audio/flac", "flac", "bomb.flac");
  EXPECT_THROW(AudioConstraint({.unit = AudioUnit::SECONDS, .max_size = 5}).enforce(item), CouldntDecodeError);
  // Temporary files must be gone after refused decodes as well as after the one that succeeded.
  EXPECT_EQ(temp.entries(), 0u);
}

TEST(AudioDecoding, AStalledFfmpegIsKilledAtTheTimeLimit) {
  PrivateTemp temp;
  const auto bin = temp.dir() / "bin";
  std::filesystem::create_directories(bin);
  {
    // The inner block closes the stream before the script is run; its text is flushed by then, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream script(bin / "ffmpeg");
    // exec turns the shell into sleep, so killing the started process ends the sleep too. The full
    // path is needed because PATH will hold nothing but this directory.
    script << "#!/bin/sh\nexec /bin/sleep 30\n";
  }
  std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.string());  // no ffprobe: the output cap and the time limit hold alone
  // Only the time is shortened; the byte cap keeps its normal value and cannot be what stops the
  // run.
  AudioLimitsOverride limits({.max_decoded_bytes = MAX_DECODED_AUDIO_BYTES, .time_limit = std::chrono::milliseconds(300)});

  EXPECT_EQ(error_text([] { AudioSegment::from_file("ID3 whatever", "mp3"); }),
            "Decoding failed: ffmpeg did not finish within 300 milliseconds");
  EXPECT_EQ(error_text([] { marked_audio(1'000).export_as("mp3"); }),
            "Encoding failed: ffmpeg did not finish within 300 milliseconds");
  // The stub directory lives in the same place, so it has to go before leftovers are counted.
  std::filesystem::remove_all(bin);
  EXPECT_EQ(temp.entries(), 0u);  // the temporary files went too
}

// The time limit holds also for a program that closes its output and error streams and then
// goes on running: the wait for its exit has the same deadline.
TEST(AudioDecoding, AProgramThatClosesItsPipesIsKilledAtTheTimeLimit) {
  struct Case {
    const char* program;
    const char* script;
    const char* expected;
  };
  // Redirected or closed streams give the reader an end of file at once while the process lives
  // on. The last case also prints a complete JSON object first, so that neither the answer nor the
  // closed pipes may be taken for an exit.
  const std::vector<Case> cases = {
      {"ffmpeg", "exec >/dev/null 2>&1\nexec /bin/sleep 30", "Decoding failed: ffmpeg did not finish within 300 milliseconds"},
      {"ffmpeg", "exec >&- 2>&-\nexec /bin/sleep 30", "Decoding failed: ffmpeg did not finish within 300 milliseconds"},
      {"ffprobe", "exec >/dev/null 2>&1\nexec /bin/sleep 30", "Decoding failed: ffprobe did not finish within 300 milliseconds"},
      {"ffprobe", "exec 2>&-\necho '{}'\nexec >&-\nexec /bin/sleep 30",
       "Decoding failed: ffprobe did not finish within 300 milliseconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.script);
    PrivateTemp temp;
    const auto bin = temp.dir() / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      std::ofstream script(bin / name);
      // The other program fails at once; the one under test misbehaves.
      script << "#!/bin/sh\n" << (std::string(name) == c.program ? c.script : "exit 1") << "\n";
    }
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    std::filesystem::permissions(bin / "ffprobe", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", bin.string());
    AudioLimitsOverride limits(
        {.max_decoded_bytes = MAX_DECODED_AUDIO_BYTES, .time_limit = std::chrono::milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([] { AudioSegment::from_file("ID3 whatever", "mp3"); }), c.expected);
    // Ten seconds lies between the 300 ms limit and the 30 s sleep: slow machines pass, but
    // waiting for the script to end does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::filesystem::remove_all(bin);
    EXPECT_EQ(temp.entries(), 0u);
  }
}

// The programs get the standard descriptors only, not what the host opened without close-on-exec.
TEST(AudioDecoding, TheProgramInheritsNoOtherDescriptor) {
  PrivateTemp temp;
  const auto bin = temp.dir() / "bin";
  const auto mark = temp.dir() / "inherited";
  std::filesystem::create_directories(bin);
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    std::ofstream script(bin / name);
    // The stub looks at its own descriptors through /proc and notes those it finds in a file
    // outside `bin`; it then fails, so decoding ends in an error.
    script << "#!/bin/sh\nfor fd in 3 200; do [ -e /proc/self/fd/$fd ] && echo $fd >> '" << mark.string()
           << "'; done\nexit 1\n";
    script.close();
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  const int opened = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(opened, 0);
  // F_DUPFD gives the lowest free descriptor from 200 up, without close-on-exec. A high number
  // shows that closing only the first few descriptors would not be enough.
  const int high = ::fcntl(opened, F_DUPFD, 200);
  ASSERT_EQ(high, 200);
  {
    ScopedEnv path("PATH", bin.string());
    EXPECT_THROW(AudioSegment::from_file("ID3 whatever", "mp3"), CouldntDecodeError);
  }
  ::close(high);
  ::close(opened);
  // When the stubs found nothing the file was never created; reading the unopened stream then
  // yields an empty string, which is the expected result.
  std::ifstream marked(mark);
  std::string inherited((std::istreambuf_iterator<char>(marked)), std::istreambuf_iterator<char>());
  EXPECT_EQ(inherited, "");
}

TEST(AudioConstraint, ConstructionNeedsAUnit) {
  EXPECT_THROW(AudioConstraint::from_json({{"max_size", 3}}), zintra_core::ValidationError);
  // An explicit null for the side is accepted and stays empty; it is not replaced by a default
  // side.
  auto c = AudioConstraint::from_json({{"unit", "bytes"}, {"max_size", 3}, {"truncate_side", nullptr}});
  EXPECT_EQ(c.unit, AudioUnit::BYTES);
  EXPECT_FALSE(c.truncate_side.has_value());
  EXPECT_THROW(AudioConstraint({.unit = AudioUnit::SECONDS, .max_size = 0}), zintra_core::ValidationError);
}

}  // namespace
