#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
  explicit TempDir(bool enter = false) {
    path_ = fs::temp_directory_path() / ("zintra_file_out_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path_);
    if (enter) {
      previous_ = fs::current_path();
      fs::current_path(path_);
    }
  }
  ~TempDir() {
    if (!previous_.empty()) fs::current_path(previous_);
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
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs one streamer life: initialize, the events, close.
void run_streamer(FileOutputStreamer& streamer, std::vector<RealtimeEvent> events, bool close = true) {
  zc::syncify([&]() -> Task<void> {
    auto held57_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held57_0));
    for (const auto& e : events) co_await streamer.handle(e);
    if (close) co_await streamer.close();
  }());
}

TEST(FileOutputStreamerTest, ConstructionAndTypes) {
  {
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
    FileOutputStreamer streamer(c.types, dir.path() / "nested", "t/out.txt", "a/out.wav");
    EXPECT_TRUE(fs::exists(dir.path() / "nested/t/out.txt"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "nested/a"));
    run_streamer(streamer, {RealtimeEvent::output_text("hi"), RealtimeEvent::output_audio(Bytes{"ab"}),
                            RealtimeEvent::output_image(Bytes{"img"})});
    EXPECT_EQ(read_all(streamer.text_path()), c.text_written ? "hi" : "");
    EXPECT_EQ(fs::exists(streamer.audio_path()), c.wav_written);
  }
}

TEST(FileOutputStreamerTest, ConstructionErrorsPropagate) {
  TempDir dir;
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
  run_streamer(streamer,
               {RealtimeEvent::output_text("A"), RealtimeEvent::input_text("B"), RealtimeEvent::output_text("C"),
                RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
                RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
               /*close=*/false);
  EXPECT_EQ(read_all(streamer.text_path()), "ABC\n\ninterruption");

  // A failed append is logged and dropped; the next one lands once the path is writable again.
  fs::remove(streamer.text_path());
  fs::create_directory(streamer.text_path());
  zc::syncify([&]() -> Task<void> {
    auto held130_0 = RealtimeEvent::output_text("lost");
    co_await streamer.handle(std::move(held130_0));
    fs::remove(streamer.text_path());
    auto held132_0 = RealtimeEvent::output_text("kept");
    co_await streamer.handle(std::move(held132_0));
    // Bytes in a text event: Python's write() refusal.
    RealtimeEvent odd = RealtimeEvent::output_text("x");
    odd.data = Bytes{"raw"};
    co_await streamer.handle(odd);
  }());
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
  std::uint64_t wav_data_size(const std::vector<RealtimeData>&) const override { return 0xFFFFFFFFull - 35; }
};

TEST(FileOutputStreamerTest, FailedSavesAreLoggedAndEmptyTheBuffer) {
  TempDir dir;
  zintra_core::logging::LogCapture logs;
  {
    FileOutputStreamer streamer(std::nullopt, dir.path());
    fs::create_directory(streamer.audio_path());  // a directory where the WAV should be
    run_streamer(streamer, {RealtimeEvent::output_audio(Bytes{"ab"})});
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
    text_audio.data = std::string("not bytes");
    run_streamer(streamer, {text_audio});
    EXPECT_FALSE(fs::exists(streamer.audio_path()));
    EXPECT_EQ(logs.texts(zintra_core::logging::Level::error),
              std::vector<std::string>{"WAV Writing Error at " + streamer.audio_path().string() +
                                       ": sequence item 0: expected a bytes-like object, str found"});
  }
  logs.clear();
  {
    HugeWavStreamer streamer(std::nullopt, dir.path());
    run_streamer(streamer, {RealtimeEvent::output_audio(Bytes{"ab"})});
    EXPECT_FALSE(fs::exists(streamer.audio_path()));
    auto errors = logs.texts(zintra_core::logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("WAV Writing Error at ")) << errors[0];
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
