// The file input streamer against real files: text files, WAV files made here, small MP3 and OGG
// files made once with the ffmpeg program (tests/data/realtime), and files that lie about what
// they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "realtime_test_kit.hpp"
#include "support/test_data.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/file_input_streamer.hpp"
#include "zintra_ridizirad/schema/content_policy/audio.hpp"
#include "zintra_ridizirad/utils/mime_types.hpp"

namespace fs = std::filesystem;
namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
using namespace zintra_ridizirad::exceptions;
using zintra_core::Task;

namespace {

constexpr const char* kFailed = "Failed to stream the file input. Check that the file is readable and valid, then retry.";

struct Streamer : rs::FileInputStreamer {
  using rs::FileInputStreamer::detect_type;
  using rs::FileInputStreamer::FileInputStreamer;
};

class TempDir {
 public:
  TempDir() : dir_(fs::temp_directory_path() / ("zintra-file-input-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter_++))) {
    fs::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  const fs::path& path() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// A 44.1 kHz stereo sine as a WAV file.
std::string sine_wav(double seconds, int rate = 44100, int channels = 2) {
  zintra_ridizirad::schema::content_policy::AudioSegment segment;
  segment.frame_rate = rate;
  segment.channels = channels;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) {
      segment.data.push_back(static_cast<char>(sample & 0xFF));
      segment.data.push_back(static_cast<char>((sample >> 8) & 0xFF));
    }
  }
  return segment.to_wav();
}

// What one run of stream_input left: the events put, the waits asked for, the outcome.
struct StreamRun {
  std::vector<rs::RealtimeEvent> events;
  std::vector<double> waits;
  std::exception_ptr error;
  bool closed = false;
};

// Runs stream_input to its end with a recording sleeper that does not wait. `on_wait` runs
// inside each wait (with the state), e.g. to terminate the conversation there.
StreamRun run_streamer(const std::shared_ptr<rs::FileInputStreamer>& streamer,
                 std::function<void(rs::RealtimeState&, int)> on_wait = nullptr) {
  StreamRun run;
  zc::syncify([&]() -> Task<void> {
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto state = std::make_shared<rs::RealtimeState>();
    streamer->set_sleeper([&run, state, on_wait](double seconds) -> Task<void> {
      run.waits.push_back(seconds);
      if (on_wait) on_wait(*state, static_cast<int>(run.waits.size()));
      co_return;
    });
    auto init = streamer->initialize(state, queue);
    co_await std::move(init);
    try {
      auto streaming = streamer->stream_input();
      co_await rs::test_kit::run_with_deadline(std::move(streaming));
    } catch (...) {
      run.error = std::current_exception();
    }
    run.closed = !streamer->state() && !streamer->input_queue();
    while (auto event = queue->get_nowait()) run.events.push_back(std::move(*event));
  }());
  return run;
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<not a std::exception>";
  }
}

// The text of the error's cause, "<none>" without one.
std::string cause_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::Exception& e) {
    return e.cause() ? error_text(e.cause()) : "<none>";
  } catch (...) {
    return "<none>";
  }
}

// The samples of audio a run put before its silence.
std::size_t audio_samples(const StreamRun& run) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i + 1 < run.events.size(); ++i) bytes += run.events[i].payload().size();
  return bytes / 2;
}

// The working directory while it lives.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(GuessMimeType, NamesAndTypes) {
  struct Case {
    const char* name;
    std::optional<std::string> mime;
    rs::RealtimeDataType type;
  };
  using T = rs::RealtimeDataType;
  // Goldens: Debian 12's python3 (3.11.2) mimetypes.guess_type with media-types 10.0.0.
  const std::vector<Case> cases = {
      {"a.wav", "audio/x-wav", T::AUDIO},     {"a.WAV", "audio/x-wav", T::AUDIO},   {"a.mp3", "audio/mpeg", T::AUDIO},
      {"a.flac", "audio/flac", T::AUDIO},     {"a.ogg", "audio/ogg", T::AUDIO},     {"a.oga", "audio/ogg", T::AUDIO},
      {"a.opus", "audio/ogg", T::AUDIO},      {"a.m4a", "audio/mp4", T::AUDIO},     {"a.aac", "audio/aac", T::AUDIO},
      {"a.m3u", "audio/mpegurl", T::AUDIO},   {"a.mid", "audio/sp-midi", T::AUDIO}, {"dir.d/a.Mp3", "audio/mpeg", T::AUDIO},
      {"a.wav.gz", "audio/x-wav", T::AUDIO},  {"a.mp4", "video/mp4", T::TEXT},      {"a.txt", "text/plain", T::TEXT},
      {"a.json", "application/json", T::TEXT}, {"a.tgz", "application/x-tar", T::TEXT},
      {"a.pcm", std::nullopt, T::TEXT},       {"a.raw", std::nullopt, T::TEXT},     {"noext", std::nullopt, T::TEXT},
      {".wav", std::nullopt, T::TEXT},        {"dir.wav/noext", std::nullopt, T::TEXT},
      // The extension is looked up lower-cased; compression suffixes only as written.
      {"a.AMR", "audio/AMR", T::AUDIO},       {"a.wav.GZ", "application/gzip", T::TEXT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zintra_ridizirad::utils::guess_mime_type(c.name), c.mime) << c.name;
    EXPECT_EQ(Streamer::detect_type(c.name), c.type) << c.name;
  }
}

TEST(FileInputStreamer, MissingPathAndMissingBuildOption) {
  try {
    rs::FileInputStreamer streamer("/nonexistent/speech.wav");
    ADD_FAILURE() << "constructed";
  } catch (const RidiziradFileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "File not found: /nonexistent/speech.wav. Check the file path and retry.");
  }
  TempDir dir;
  const auto path = dir.write("a.wav", sine_wav(0.1));
  zintra_core::utils::OptionalPackageOverride without_av("av", false);
  EXPECT_THROW(rs::FileInputStreamer{path}, zintra_core::ImportError);
}

TEST(FileInputStreamer, TextFilesAreSentWholeWithInvalidUtf8Dropped) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc\xFF" "def", "abcdef"},
      {"\xEF\xBB\xBFhi\r\n", "\xEF\xBB\xBFhi\r\n"},         // BOM and line ends kept
      {"a\xED\xA0\x80z", "az"},                             // an encoded surrogate
      {"a\xC0\xAFz\xF4\x90\x80\x80", "az"},                 // overlong, above U+10FFFF
      {"\xE2\x82\xE2\x82\xAC \xF0\x9F\x98", "\xE2\x82\xAC "},  // truncated sequences around a whole one
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto streamer = std::make_shared<rs::FileInputStreamer>(dir.write("in.txt", c.bytes));
    StreamRun run = run_streamer(streamer);
    EXPECT_FALSE(run.error) << error_text(run.error);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].type, rs::RealtimeEventType::INPUT);
    EXPECT_EQ(run.events[0].data_type, rs::RealtimeDataType::TEXT);
    EXPECT_EQ(run.events[0].payload(), c.text);
    EXPECT_EQ(run.events[0].metadata, zintra_core::Json::object());
    EXPECT_TRUE(run.waits.empty());
    EXPECT_TRUE(run.closed);
  }
}

TEST(FileInputStreamer, DirectoryIsTextAndFailsToRead) {
  TempDir dir;
  fs::create_directories(dir.path() / "notes");
  auto streamer = std::make_shared<Streamer>((dir.path() / "notes").string());
  StreamRun run = run_streamer(streamer);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(error_text(run.error), kFailed);
  try {
    std::rethrow_exception(run.error);
  } catch (const RidiziradRuntimeError& e) {
    EXPECT_NE(e.debug_info().dump().find("Is a directory"), std::string::npos) << e.debug_info().dump();
    EXPECT_NE(cause_text(run.error).find("Is a directory"), std::string::npos) << cause_text(run.error);
  }
  EXPECT_TRUE(run.closed);
}

// A device that never ends, as a text input, fails at the text bound instead of reading until the
// memory runs out.
TEST(FileInputStreamer, EndlessDeviceAsTextStopsAtTheBound) {
  auto streamer = std::make_shared<Streamer>("/dev/zero");
  StreamRun run = run_streamer(streamer);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(error_text(run.error), kFailed);
  EXPECT_NE(cause_text(run.error).find("File too large"), std::string::npos) << cause_text(run.error);
  EXPECT_TRUE(run.closed);
}

// The audio events of a decoded file: each INPUT/AUDIO with its own exact metadata, the samples
// of the whole duration at 16 kHz, each followed by a wait of 0.7 of its play time, then the
// unpaced silence.
TEST(FileInputStreamer, AudioFilesAreDecodedPacedAndEndWithSilence) {
  TempDir dir;
  struct Case {
    std::string path;
    double seconds;
    double tolerance;  // samples; lossy codecs add encoder delay and padding
  };
  const std::vector<Case> cases = {
      {dir.write("sine.wav", sine_wav(1.5)), 1.5, 16},
      {zintra_test_support::test_data_path("realtime/sine.mp3"), 1.0, 2400},
      {zintra_test_support::test_data_path("realtime/sine.ogg"), 1.0, 800},
  };
  for (const auto& c : cases) {
    auto streamer = std::make_shared<rs::FileInputStreamer>(c.path, 0.5);
    zintra_core::logging::LogCapture logs;
    StreamRun run = run_streamer(streamer);
    EXPECT_FALSE(run.error) << c.path << ": " << error_text(run.error);
    ASSERT_GE(run.events.size(), 3u) << c.path;
    std::size_t audio_bytes = 0;
    for (const auto& event : run.events) {
      EXPECT_EQ(event.type, rs::RealtimeEventType::INPUT);
      EXPECT_EQ(event.data_type, rs::RealtimeDataType::AUDIO);
      EXPECT_EQ(event.metadata, (zintra_core::Json{{"mime_type", "audio/pcm"}}));
    }
    for (std::size_t i = 0; i + 1 < run.events.size(); ++i) audio_bytes += run.events[i].payload().size();
    EXPECT_NEAR(static_cast<double>(audio_bytes) / 2, c.seconds * 16000, c.tolerance) << c.path;
    EXPECT_EQ(run.events.back().payload(), std::string(16000, '\0')) << c.path;
    // One wait per decoded chunk, none for the flushed frames or the silence.
    ASSERT_FALSE(run.waits.empty());
    ASSERT_LE(run.waits.size(), run.events.size() - 1);
    for (std::size_t i = 0; i < run.waits.size(); ++i) {
      EXPECT_DOUBLE_EQ(run.waits[i], static_cast<double>(run.events[i].payload().size()) * 0.7 / 32000) << i;
    }
    EXPECT_FALSE(logs.contains("Error during audio decoding"));
    EXPECT_TRUE(run.closed);
  }
}

TEST(FileInputStreamer, SilenceDurations) {
  TempDir dir;
  const auto path = dir.write("a.wav", sine_wav(0.2, 16000, 1));
  struct Case {
    double seconds;
    std::optional<std::size_t> silence_bytes;  // nullopt: the error
  };
  const std::vector<Case> cases = {
      {0.5, 16000}, {0.0, 0}, {1e-5, 0}, {-1.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {1e12, std::nullopt},
  };
  for (const auto& c : cases) {
    auto streamer = std::make_shared<rs::FileInputStreamer>(path, c.seconds);
    StreamRun run = run_streamer(streamer);
    std::size_t audio_bytes = 0;
    for (const auto& event : run.events) audio_bytes += event.payload().size();
    if (c.silence_bytes) {
      EXPECT_FALSE(run.error) << c.seconds;
      ASSERT_FALSE(run.events.empty());
      EXPECT_EQ(run.events.back().payload().size(), *c.silence_bytes) << c.seconds;
      EXPECT_EQ(audio_bytes, 6400 + *c.silence_bytes) << c.seconds;
    } else {
      // The audio went out before the silence failed.
      EXPECT_EQ(error_text(run.error), kFailed) << c.seconds;
      EXPECT_EQ(audio_bytes, 6400u) << c.seconds;
    }
    EXPECT_TRUE(run.closed);
  }
}

// A file that ends in the middle of a sample: the frames before it go out, then one error line,
// the silence, and a normal end.
TEST(FileInputStreamer, TruncatedFileEndsWithTheSilence) {
  TempDir dir;
  const std::string wav = sine_wav(1.0, 16000, 1);
  // The WAV reader hands out 4,096-byte packets: one whole packet and a lone byte.
  const auto data = wav.find("data") + 8;
  const auto path = dir.write("cut.wav", wav.substr(0, data + 4096 + 1));
  auto streamer = std::make_shared<rs::FileInputStreamer>(path, 0.1);
  zintra_core::logging::LogCapture logs;
  StreamRun run = run_streamer(streamer);
  EXPECT_FALSE(run.error) << error_text(run.error);
  int error_lines = 0;
  for (const auto& text : logs.texts()) error_lines += text.starts_with("Error during audio decoding: ");
  EXPECT_EQ(error_lines, 1);
  std::size_t audio_bytes = 0;
  for (std::size_t i = 0; i + 1 < run.events.size(); ++i) audio_bytes += run.events[i].payload().size();
  EXPECT_EQ(audio_bytes, 4096u);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().payload(), std::string(3200, '\0'));
  EXPECT_TRUE(run.closed);
}

TEST(FileInputStreamer, TerminationDuringAPacingWait) {
  TempDir dir;
  const auto path = dir.write("a.wav", sine_wav(1.0));
  auto streamer = std::make_shared<rs::FileInputStreamer>(path);
  // Terminated inside the second wait: the chunk decoded after it is not put.
  StreamRun run = run_streamer(streamer, [](rs::RealtimeState& state, int wait) {
    if (wait == 2) state.set_terminated();
  });
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(run.error));
  EXPECT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.waits.size(), 2u);
  EXPECT_TRUE(run.closed);
}

TEST(FileInputStreamer, EndsClosedWithoutSignallingTheEnd) {
  TempDir dir;
  auto streamer = std::make_shared<rs::FileInputStreamer>(dir.write("a.wav", sine_wav(0.3)), 0.1);
  StreamRun run = run_streamer(streamer);
  EXPECT_FALSE(run.error);
  EXPECT_TRUE(run.closed);
  for (const auto& event : run.events) EXPECT_EQ(event.type, rs::RealtimeEventType::INPUT);
  // A second run needs a new initialize.
  zc::syncify([&]() -> Task<void> {
    EXPECT_THROW(co_await streamer->stream_input(), RidiziradAttributeError);
  }());
}

// A playlist named like a WAV file must not make the streamer read the file the playlist names.
TEST(FileInputStreamer, PlaylistDisguisedAsAudioIsRefused) {
  TempDir dir;
  const auto secret = dir.write("secret.wav", sine_wav(0.5, 16000, 1));
  const auto playlist = dir.write("x.wav", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n" + secret +
                                               "\n#EXT-X-ENDLIST\n");
  auto streamer = std::make_shared<rs::FileInputStreamer>(playlist);
  StreamRun run = run_streamer(streamer);
  EXPECT_EQ(error_text(run.error), kFailed);
  EXPECT_NE(cause_text(run.error), "<none>");
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(run.closed);
}

// What was checked is what is opened: a name with a colon is a file name, never a protocol, and
// a "file:" prefix is part of the name.
TEST(FileInputStreamer, PathsWithColonsOpenTheFileNamed) {
  TempDir dir;
  TempDir other;
  ScopedWorkingDirectory cwd(dir.path());
  // An absolute path elsewhere, and the same path under a directory named "file:" here: the
  // relative "file:/..." names the second.
  const auto elsewhere = other.write("x.wav", sine_wav(1.0, 16000, 1));
  fs::create_directories(dir.path() / ("file:" + other.path().string()));
  std::ofstream(dir.path() / ("file:" + elsewhere), std::ios::binary) << sine_wav(0.25, 16000, 1);
  dir.write("a:b.wav", sine_wav(0.5, 16000, 1));
  dir.write("c.wav", sine_wav(1.0, 16000, 1));
  dir.write("file:c.wav", sine_wav(0.75, 16000, 1));
  struct Case {
    std::string path;
    std::size_t samples;
  };
  const std::vector<Case> cases = {
      {"file:" + elsewhere, 4000},
      {"a:b.wav", 8000},
      {(dir.path() / "a:b.wav").string(), 8000},
      {"file:c.wav", 12000},
      {"c.wav", 16000},
      {elsewhere, 16000},
  };
  for (const auto& c : cases) {
    auto streamer = std::make_shared<rs::FileInputStreamer>(c.path, 0.0);
    StreamRun run = run_streamer(streamer);
    EXPECT_FALSE(run.error) << c.path << ": " << error_text(run.error) << " / " << cause_text(run.error);
    EXPECT_NEAR(static_cast<double>(audio_samples(run)), static_cast<double>(c.samples), 16) << c.path;
  }
}

// Sample rates far below speech would multiply every sample many times over on the way to
// 16 kHz: refused before decoding, with the reason as the cause. Rates in the range decode.
TEST(FileInputStreamer, SampleRatesOutsideTheRangeAreRefused) {
  TempDir dir;
  struct Case {
    int rate;
    double seconds;
    bool refused;
  };
  const std::vector<Case> cases = {
      {1, 4000.0, true},  {100, 40.0, true},   {3999, 1.0, true},     {4000, 0.5, false},
      {8000, 0.5, false}, {768000, 0.01, false}, {768001, 0.01, true}, {2000000, 0.01, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = dir.write("r" + std::to_string(c.rate) + ".wav", sine_wav(c.seconds, c.rate, 1));
    auto streamer = std::make_shared<rs::FileInputStreamer>(path, 0.0);
    StreamRun run = run_streamer(streamer);
    if (c.refused) {
      EXPECT_EQ(error_text(run.error), kFailed);
      EXPECT_NE(cause_text(run.error).find("sample rate of " + std::to_string(c.rate) + " Hz is outside"),
                std::string::npos)
          << cause_text(run.error);
      EXPECT_TRUE(run.events.empty());
    } else {
      EXPECT_FALSE(run.error) << error_text(run.error) << " / " << cause_text(run.error);
      EXPECT_NEAR(static_cast<double>(audio_samples(run)), c.seconds * 16000, 32);
    }
    EXPECT_TRUE(run.closed);
  }
}

// A FIFO as the input, for text and audio, with no writer, a silent writer, or a writer that
// stops half-way: a cancellation ends the streaming promptly (nothing waits for the writer),
// and the streamer is closed. A writer that sends a whole file is read to its end.
TEST(FileInputStreamer, FifoInputHonoursCancellation) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> written;  // nullopt: no writer; else what a writer sends and keeps open
  };
  const std::string wav = sine_wav(0.5, 16000, 1);
  const std::vector<Case> cases = {
      {"audio, no writer", "in.wav", std::nullopt},
      {"audio, silent writer", "in.wav", std::string()},
      {"audio, writer stops after the header", "in.wav", wav.substr(0, 44)},
      {"audio, writer stops after some samples", "in.wav", wav.substr(0, 44 + 6400)},
      {"text, no writer", "in.txt", std::nullopt},
      {"text, writer stops half-way", "in.txt", std::string("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto fifo = dir.path() / c.file;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = -1;
    if (c.written) {
      writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never closes
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, c.written->data(), c.written->size()), static_cast<ssize_t>(c.written->size()));
    }
    zintra_core::logging::LogCapture logs;
    double seconds = 0;
    zc::syncify([](std::string path, double& seconds) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto streamer = std::make_shared<rs::FileInputStreamer>(path, 0.0);
      streamer->set_sleeper([](double) -> Task<void> { co_return; });
      auto init = streamer->initialize(std::make_shared<rs::RealtimeState>(), std::make_shared<rs::RealtimeEventQueue>());
      co_await std::move(init);
      auto task = rs::test_kit::start_task(ex, streamer->stream_input());
      co_await zc::sleep(0.2);
      EXPECT_FALSE(task->done);
      const auto start = std::chrono::steady_clock::now();
      task->cancel();
      auto joining = task->join();
      co_await rs::test_kit::run_with_deadline(std::move(joining), 5.0);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(task->cancelled()) << error_text(task->error);
      EXPECT_FALSE(streamer->state());
    }(fifo.string(), seconds));
    // A look at the interrupt flag every 50 ms, with room for a slow machine.
    EXPECT_LT(seconds, 1.0);
    EXPECT_FALSE(logs.contains("Error during audio decoding"));
    // Unblocks a reader that a failing run left behind, so that the suite can go on.
    if (writer < 0) writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }

  // A device at its end of input (no writer logic for it): one empty text, at once.
  {
    auto streamer = std::make_shared<rs::FileInputStreamer>("/dev/null", 0.0);
    StreamRun run = run_streamer(streamer);
    EXPECT_FALSE(run.error) << error_text(run.error);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(run.events[0].data), "");
  }

  // A writer that sends a whole file and closes: read to its end, as from a regular file.
  for (const std::string name : {"whole.wav", "whole.txt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto fifo = dir.path() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string content = name.ends_with(".wav") ? wav : std::string("hello from a pipe");
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is there first
      std::ofstream(fifo, std::ios::binary) << content;
    });
    auto streamer = std::make_shared<rs::FileInputStreamer>(fifo.string(), 0.0);
    StreamRun run = run_streamer(streamer);
    writer.join();
    EXPECT_FALSE(run.error) << error_text(run.error) << " / " << cause_text(run.error);
    if (name.ends_with(".wav")) {
      EXPECT_NEAR(static_cast<double>(audio_samples(run)), 8000, 16);
    } else {
      ASSERT_EQ(run.events.size(), 1u);
      EXPECT_EQ(std::get<std::string>(run.events[0].data), content);
    }
  }
}

}  // namespace
