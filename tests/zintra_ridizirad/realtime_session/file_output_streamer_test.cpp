/*
 * Checks the file-writing output streamer against real files in temporary directories. Text and
 * activities reach the text file as they are handled, while audio stays in a buffer until close
 * turns it into one WAV file. Tests pass events through run_streamer, then read the files back and
 * compare the captured log. Failures are provoked by putting a directory where a file belongs, by
 * changing an event's payload type, by a size override or by a process-wide file size limit.
 */
#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include <fstream>
#include <random>

#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/schema/content_policy/audio.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using output_streamer::FileOutputStreamer;
using zintra_core::Task;
namespace fs = std::filesystem;
namespace zc = zintra_core::concurrency;

// A fresh directory, removed afterwards; optionally the working directory while it lives.
class TempDir {
 public:
  // The process id separates test processes running at the same time, and the counter separates
  // directories within one process: the first two in process 123 end in "123_0" and "123_1".
  explicit TempDir(bool enter = false) {
    path_ = fs::temp_directory_path() / ("zintra_file_out_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path_);
    if (enter) {
      // Saved before the change, since a non-empty previous_ is also what tells the destructor to
      // go back.
      previous_ = fs::current_path();
      fs::current_path(path_);
    }
  }
  ~TempDir() {
    // The process leaves the directory before it is deleted; otherwise later tests would run with
    // a working directory that no longer exists and relative paths would fail.
    if (!previous_.empty()) fs::current_path(previous_);
    // The error_code overload keeps remove_all from throwing, since an exception leaving a
    // destructor ends the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
  fs::path previous_;
};

std::string read_all(const fs::path& path) {
  // Binary mode keeps the bytes exact for the WAV comparisons. A path that cannot be opened reads
  // as an empty string, so a test that must tell a missing file from an empty one also calls
  // fs::exists.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the text can
// be read back at once. Opening it discards earlier content.
void write_all(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs one streamer life: initialize, the events, close.
void run_streamer(FileOutputStreamer& streamer, std::vector<RealtimeEvent> events, bool close = true) {
  // syncify blocks until the coroutine ends and lets its exception through, which is how a failing
  // close reaches EXPECT_THROW in the callers.
  zc::syncify([&]() -> Task<void> {
    auto held57_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held57_0));
    for (const auto& e : events) co_await streamer.handle(e);
    if (close) co_await streamer.close();
  }());
}

TEST(FileOutputStreamerTest, ConstructionAndTypes) {
  {
    // The default paths are relative to the working directory, so the test moves into its own
    // directory before it constructs the streamer.
    TempDir dir(/*enter=*/true);
    write_all("placeholder", "");
    fs::create_directories("output");
    write_all("output/output.txt", "old text");
    write_all("output/output.wav", "old wav");
    FileOutputStreamer streamer;
    EXPECT_EQ(streamer.text_path(), fs::path("output/output.txt"));
    EXPECT_EQ(streamer.audio_path(), fs::path("output/output.wav"));
    EXPECT_EQ(read_all("output/output.txt"), "");
    EXPECT_EQ(read_all("output/output.wav"), "old wav");  // stays until a close with audio
    EXPECT_EQ(streamer.output_types(), (std::vector<RealtimeDataType>{RealtimeDataType::TEXT, RealtimeDataType::AUDIO}));
    // A life without audio events must leave the old WAV file alone even though close runs.
    run_streamer(streamer, {});
    EXPECT_EQ(read_all("output/output.wav"), "old wav");
  }
  struct Case {
    const char* name;
    std::vector<RealtimeDataType> types;
    bool text_written;
    bool wav_written;
  };
  const Case cases[] = {
      {"empty list is the default", {}, true, true},
      {"text only", {RealtimeDataType::TEXT}, true, false},
      {"audio only", {RealtimeDataType::AUDIO}, false, true},
      {"image listed, ignored", {RealtimeDataType::IMAGE, RealtimeDataType::TEXT}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Neither "nested" nor its subdirectories exist yet, so the constructor has to create the
    // whole chain. The text file appears at once, even in the row that only takes audio; for the
    // audio path only the parent directory does.
    FileOutputStreamer streamer(c.types, dir.path() / "nested", "t/out.txt", "a/out.wav");
    EXPECT_TRUE(fs::exists(dir.path() / "nested/t/out.txt"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "nested/a"));
    // Every row gets the same three events, so only its type list decides which file is filled.
    run_streamer(streamer, {RealtimeEvent::output_text("hi"), RealtimeEvent::output_audio(Bytes{"ab"}),
                            RealtimeEvent::output_image(Bytes{"img"})});
    EXPECT_EQ(read_all(streamer.text_path()), c.text_written ? "hi" : "");
    EXPECT_EQ(fs::exists(streamer.audio_path()), c.wav_written);
  }
}

TEST(FileOutputStreamerTest, ConstructionErrorsPropagate) {
  TempDir dir;
  // A regular file used as a parent directory makes creating "file/sub" fail with ENOTDIR, which
  // is 20 on Linux.
  write_all(dir.path() / "file", "x");
  try {
    FileOutputStreamer streamer(std::nullopt, dir.path() / "file" / "sub");
    ADD_FAILURE();
  } catch (const zintra_core::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("[Errno 20] Not a directory"), std::string::npos) << e.what();
  }
}

TEST(FileOutputStreamerTest, TextFile) {
  TempDir dir;
  zintra_core::logging::LogCapture logs;
  FileOutputStreamer streamer(std::nullopt, dir.path());
  // Input text is recorded like output text, in the order handled. Close is skipped, so the
  // comparison below also shows that text reaches the file without waiting for it.
  run_streamer(streamer,
               {RealtimeEvent::output_text("A"), RealtimeEvent::input_text("B"), RealtimeEvent::output_text("C"),
                RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
                RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
               /*close=*/false);
  EXPECT_EQ(read_all(streamer.text_path()), "ABC\n\ninterruption");

  // A failed append is logged and dropped; the next one lands once the path is writable again.
  fs::remove(streamer.text_path());
  // A directory at the path makes opening it for writing fail whatever the user's permissions are,
  // even for root.
  fs::create_directory(streamer.text_path());
  zc::syncify([&]() -> Task<void> {
    auto held130_0 = RealtimeEvent::output_text("lost");
    co_await streamer.handle(std::move(held130_0));
    fs::remove(streamer.text_path());
    auto held132_0 = RealtimeEvent::output_text("kept");
    co_await streamer.handle(std::move(held132_0));
    // Bytes in a text event: Python's write() refusal.
    RealtimeEvent odd = RealtimeEvent::output_text("x");
    // Only the payload changes; the event still has the text type. The refusal is logged and not
    // raised, or syncify would throw here.
    odd.data = Bytes{"raw"};
    co_await streamer.handle(odd);
  }());
  // "kept" on its own shows that the lost text is not retried and that the bytes were not
  // appended.
  EXPECT_EQ(read_all(streamer.text_path()), "kept");
  auto errors = logs.texts(zintra_core::logging::Level::error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to write to " + streamer.text_path().string() + ": [Errno 21] Is a directory: '" +
                           streamer.text_path().string() + "'");
  EXPECT_EQ(errors[1], "Failed to write to " + streamer.text_path().string() +
                           ": write() argument must be str, not bytes");
}

TEST(FileOutputStreamerTest, WavFile) {
  TempDir dir;
  zintra_core::logging::LogCapture logs;
  FileOutputStreamer streamer(std::nullopt, dir.path());
  // A fixed seed gives the same bytes on every run. Each chunk of 4800 bytes is 2400 frames of one
  // 2-byte sample, or 0.1 s at 24000 Hz.
  std::mt19937 random(7);
  std::string chunk1(4800, '\0');
  std::string chunk2(4800, '\0');
  for (auto& c : chunk1) c = static_cast<char>(random());
  for (auto& c : chunk2) c = static_cast<char>(random());
  run_streamer(streamer, {RealtimeEvent::output_audio(Bytes{chunk1}), RealtimeEvent::output_text("t"),
                          RealtimeEvent::input_audio(Bytes{chunk2})});
  auto wav = schema::content_policy::AudioSegment::from_wav(read_all(streamer.audio_path()));
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.sample_width, 2);
  EXPECT_EQ(wav.frame_rate, 24000);
  // Both chunks together are 9600 bytes, and at 2 bytes per frame that makes 4800 frames. The
  // output and input audio end up one after the other, undisturbed by the text event between them.
  EXPECT_EQ(wav.frame_count(), 4800);
  EXPECT_EQ(wav.data, chunk1 + chunk2);
  EXPECT_TRUE(logs.contains("Audio saved: " + streamer.audio_path().string()));

  // A second close writes nothing (the buffer was emptied).
  fs::remove(streamer.audio_path());
  zc::syncify(streamer.close());
  EXPECT_FALSE(fs::exists(streamer.audio_path()));
}

// Reports a total past what a RIFF header can hold, without a 4 GiB buffer.
class HugeWavStreamer : public FileOutputStreamer {
 public:
  using FileOutputStreamer::FileOutputStreamer;

 protected:
  // The RIFF size field holds the data size plus 36. Here the data size is 4294967260, so the
  // field would need 4294967296, one more than 32 bits can hold.
  std::uint64_t wav_data_size(const std::vector<RealtimeData>&) const override { return 0xFFFFFFFFull - 35; }
};

TEST(FileOutputStreamerTest, FailedSavesAreLoggedRaisedAndEmptyTheBuffer) {
  TempDir dir;
  zintra_core::logging::LogCapture logs;
  {
    FileOutputStreamer streamer(std::nullopt, dir.path());
    fs::create_directory(streamer.audio_path());  // a directory where the WAV should be
    EXPECT_THROW(run_streamer(streamer, {RealtimeEvent::output_audio(Bytes{"ab"})}), zintra_core::OSError);
    EXPECT_FALSE(streamer.state());  // the base close ran all the same
    // With the obstacle gone, audio left in the buffer would now be saved by the second close, so
    // a missing file proves that the failed save emptied it.
    fs::remove(streamer.audio_path());
    zc::syncify([&]() -> Task<void> {
      auto held190_0 = std::make_shared<RealtimeState>();
      co_await streamer.initialize(std::move(held190_0));
      co_await streamer.close();  // the buffer was emptied: nothing to write
    }());
    EXPECT_FALSE(fs::exists(streamer.audio_path()));
    auto errors = logs.texts(zintra_core::logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "WAV Writing Error at " + streamer.audio_path().string() + ": [Errno 21] Is a directory: '" +
                             streamer.audio_path().string() + "'");
  }
  logs.clear();
  {
    FileOutputStreamer streamer(std::nullopt, dir.path());
    RealtimeEvent text_audio = RealtimeEvent::output_audio(Bytes{"ab"});
    // The event keeps its audio type but carries text, so the save fails while joining the chunks;
    // "item 0" in the message is the chunk's position in the buffer.
    text_audio.data = std::string("not bytes");
    EXPECT_THROW(run_streamer(streamer, {text_audio}), zintra_core::TypeError);
    EXPECT_FALSE(fs::exists(streamer.audio_path()));
    EXPECT_EQ(logs.texts(zintra_core::logging::Level::error),
              std::vector<std::string>{"WAV Writing Error at " + streamer.audio_path().string() +
                                       ": sequence item 0: expected a bytes-like object, str found"});
  }
  logs.clear();
  {
    HugeWavStreamer streamer(std::nullopt, dir.path());
    EXPECT_THROW(run_streamer(streamer, {RealtimeEvent::output_audio(Bytes{"ab"})}), zintra_core::ValueError);
    EXPECT_FALSE(fs::exists(streamer.audio_path()));
    auto errors = logs.texts(zintra_core::logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("WAV Writing Error at ")) << errors[0];
  }
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before tests compare whole
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A file size limit for the process, with SIGXFSZ ignored so that a write past it fails with
// EFBIG instead of killing the process; both restored at the end of the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // The signal is ignored before the limit drops, so no write can meet the limit while the
    // signal still kills the process. The destructor undoes the two in reverse order.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

// A save that fails part-way raises out of close, leaves the previous WAV file byte for byte and
// no temporary file; the same save without the limit replaces it whole.
TEST(FileOutputStreamerTest, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  zintra_core::logging::LogCapture logs;
  const std::string previous = "RIFF the previous recording";
  std::string audio(48000, '\0');
  // The pattern steps by 31 modulo 256 (0, 31, 62, and 23 at index 9), so shifted or lost data
  // would not compare equal.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31);
  struct Case {
    const char* name;
    std::optional<rlim_t> limit;
    bool fails;
  };
  // The complete file would take 44 + 48000 = 48044 bytes, so 20000 cuts it within the samples and
  // 10 within the 44-byte header.
  const std::vector<Case> cases = {{"limit inside the data", 20000, true},
                                   {"limit inside the header", 10, true},
                                   {"no limit", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileOutputStreamer streamer(std::vector<RealtimeDataType>{RealtimeDataType::AUDIO}, dir.path());
    write_all(streamer.audio_path(), previous);
    logs.clear();
    bool raised = false;
    {
      // The inner block lifts the limit before the checks below, so it covers only the streamer's
      // run.
      std::optional<FileSizeLimit> limit;
      if (c.limit) limit.emplace(*c.limit);
      try {
        run_streamer(streamer, {RealtimeEvent::output_audio(Bytes{audio})});
      } catch (const zintra_core::OSError& e) {
        raised = true;
        EXPECT_NE(std::string(e.what()).find("[Errno 27] File too large"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(raised, c.fails);
    EXPECT_FALSE(streamer.state());
    // The exact list shows that no temporary file remains. The text file is there although only
    // audio is listed, because the constructor creates it.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"output.txt", "output.wav"}));
    if (c.fails) {
      EXPECT_EQ(read_all(streamer.audio_path()), previous);
      EXPECT_EQ(logs.texts(zintra_core::logging::Level::error).size(), 1u);
      EXPECT_FALSE(logs.contains("Audio saved: " + streamer.audio_path().string()));
    } else {
      auto wav = schema::content_policy::AudioSegment::from_wav(read_all(streamer.audio_path()));
      EXPECT_EQ(wav.data, audio);
      EXPECT_TRUE(logs.contains("Audio saved: " + streamer.audio_path().string()));
    }
  }
}

// The RIFF size counts the pad byte that follows an odd-sized data chunk: it is always the file
// size minus 8.
TEST(FileOutputStreamerTest, RiffSizeCountsThePadByte) {
  // With 4801 bytes of data the file has 44 + 4801 + 1 = 4846 bytes, the RIFF size is 4838 and the
  // data chunk still says 4801.
  for (const std::size_t data_size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4801}}) {
    SCOPED_TRACE(data_size);
    TempDir dir;
    FileOutputStreamer streamer(std::nullopt, dir.path());
    std::vector<RealtimeEvent> events;
    if (data_size > 0) events.push_back(RealtimeEvent::output_audio(Bytes{std::string(data_size, '\x05')}));
    // The empty chunk gives the zero-size row an audio event, and that row still produces a file,
    // made of the 44-byte header alone.
    events.push_back(RealtimeEvent::output_audio(Bytes{std::string()}));
    run_streamer(streamer, events);
    const std::string file = read_all(streamer.audio_path());
    // This must stop the test on a mismatch, since the reads below index up to byte 43.
    ASSERT_EQ(file.size(), 44 + data_size + (data_size & 1));
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      // WAV sizes are little-endian, so the highest byte is taken first and shifted up. The cast
      // to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
      return v;
    };
    EXPECT_EQ(u32(4), file.size() - 8);
    EXPECT_EQ(u32(40), data_size);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
