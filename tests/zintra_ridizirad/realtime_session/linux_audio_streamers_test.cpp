// The microphone and speaker streamers against the real arecord/aplay over ALSA's file plugin
// (no sound card needed), and PATH shims for recorders and players that fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/linux_mic_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

namespace fs = std::filesystem;
namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
using zintra_core::Task;
using zintra_test_support::ScopedEnv;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A temporary directory with an asoundrc whose default device plays into out.raw and records
// from in.raw, and a shim directory put first on PATH.
class AlsaFiles {
 public:
  AlsaFiles()
      : dir_(fs::temp_directory_path() / ("zintra-alsa-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
        xdg_((fs::create_directories(dir_ / "alsa"), fs::create_directories(dir_ / "bin"), "XDG_CONFIG_HOME"),
             dir_.string()),
        path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")) {
    std::ofstream(dir_ / "alsa" / "asoundrc")
        << "pcm.!default { type asym\n"
        << "  playback.pcm { type file; slave.pcm \"null\"; file \"" << out().string() << "\"; format \"raw\" }\n"
        << "  capture.pcm { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << in().string()
        << "\"; format \"raw\" } }\n";
  }
  ~AlsaFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path in() const { return dir_ / "in.raw"; }
  fs::path out() const { return dir_ / "out.raw"; }
  void shim(const std::string& name, const std::string& script) const {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  ScopedEnv xdg_;
  ScopedEnv path_;
};

TEST(LinuxAudioCommands, CommandsAndChunkSize) {
  EXPECT_EQ(rs::input_streamer::CHUNK_SIZE, 3200);
  const std::array<std::string, 10> record = {"arecord", "-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "raw", "-"};
  const std::array<std::string, 10> play = {"aplay", "-f", "S16_LE", "-c", "1", "-r", "24000", "-t", "raw", "-"};
  EXPECT_EQ(rs::input_streamer::RECORD_CMD, record);
  EXPECT_EQ(rs::output_streamer::PLAY_CMD, play);
}

TEST(LinuxSpeakerOutputStreamer, WritesAudioByteExactAndIgnoresOtherEvents) {
  AlsaFiles alsa;
  std::string sent;
  // Two odd-length chunks (a sample split across them); whole frames in total, since aplay cannot
  // play a trailing half sample.
  for (int i = 0; i < 9600; ++i) sent.push_back(static_cast<char>(i * 7));
  zc::syncify([](std::string audio) -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto text_event = rs::RealtimeEvent::output_text("hi");
    EXPECT_THROW(co_await speaker->handle(text_event), zintra_ridizirad::exceptions::RidiziradAttributeError);
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    EXPECT_TRUE(speaker->play_process());
    co_await speaker->handle(text_event);
    auto first = rs::RealtimeEvent::output_audio(rs::Bytes{audio.substr(0, 4801)});
    auto second = rs::RealtimeEvent::output_audio(rs::Bytes{audio.substr(4801)});
    co_await speaker->handle(first);
    co_await speaker->handle(second);
    // Let aplay play out what it was given (the close's SIGTERM would cut it short), then close.
    speaker->play_process()->close_stdin();
    EXPECT_EQ(co_await speaker->play_process()->wait(), 0);
    auto closing = speaker->close();
    co_await std::move(closing);
    EXPECT_FALSE(speaker->state());
  }(sent));
  // aplay pads its last period with zeros after the bytes it was given.
  const std::string played = slurp(alsa.out());
  ASSERT_GE(played.size(), sent.size());
  EXPECT_TRUE(played.compare(0, sent.size(), sent) == 0);
}

TEST(LinuxSpeakerOutputStreamer, DeadOrMissingPlayer) {
  AlsaFiles alsa;
  alsa.shim("aplay", "head -c 100 >/dev/null; exit 0");
  zc::syncify([]() -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    auto event = rs::RealtimeEvent::output_audio(rs::Bytes{std::string(1 << 20, 'a')});
    try {
      co_await speaker->handle(event);
      ADD_FAILURE() << "played into a dead player";
    } catch (const zintra_ridizirad::exceptions::RidiziradRuntimeError& e) {
      EXPECT_STREQ(e.what(), "Failed to play output audio. Check that an audio output device is available, then retry.");
    }
    auto closing = speaker->close();
    co_await std::move(closing);
  }());
  alsa.shim("aplay", "exit 0");
  std::filesystem::remove(fs::path(alsa.out()).parent_path() / "bin" / "aplay");
  ScopedEnv path("PATH", (fs::path(alsa.out()).parent_path() / "bin").string());
  zc::syncify([]() -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    EXPECT_THROW(co_await std::move(init), zintra_core::FileNotFoundError);
    EXPECT_TRUE(speaker->state());
    EXPECT_FALSE(speaker->play_process());
    auto closing = speaker->close();
    co_await std::move(closing);
    EXPECT_FALSE(speaker->state());
  }());
}

TEST(LinuxMicInputStreamer, StreamsTheRecordersBytesUntilClosed) {
  AlsaFiles alsa;
  std::string recorded;
  for (int i = 0; i < 32000; ++i) recorded.push_back(static_cast<char>(i * 13 + 1));
  std::ofstream(alsa.in(), std::ios::binary) << recorded;
  std::string got;
  zc::syncify([](std::string expected_size_source, std::string& out) -> Task<void> {
    auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(init);
    auto ex = co_await boost::asio::this_coro::executor;
    auto error = std::make_shared<std::exception_ptr>();
    zc::spawn(ex, mic->stream_input(), [error](std::exception_ptr e) { *error = e; });
    while (out.size() < expected_size_source.size()) {
      auto getting = queue->get();
      auto event = co_await std::move(getting);
      EXPECT_EQ(event.metadata, (zintra_core::Json{{"mime_type", "audio/pcm"}}));
      EXPECT_FALSE(event.payload().empty());
      EXPECT_LE(event.payload().size(), 3200u);
      out += event.payload();
    }
    auto closing = mic->close();
    co_await std::move(closing);
    EXPECT_TRUE(mic->record_process()->returncode());
    EXPECT_TRUE(zintra_core::exceptions::is_cancellation(*error));
    EXPECT_FALSE(mic->state());
  }(recorded, got));
  EXPECT_TRUE(got.compare(0, recorded.size(), recorded) == 0);
}

TEST(LinuxMicInputStreamer, RecorderThatExitsRaisesAndPutsNothing) {
  AlsaFiles alsa;
  alsa.shim("arecord", "echo 'no capture device' >&2; exit 1");
  zc::syncify([]() -> Task<void> {
    auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(init);
    try {
      co_await mic->stream_input();
      ADD_FAILURE() << "the loop returned";
    } catch (const zintra_ridizirad::exceptions::RidiziradRuntimeError& e) {
      EXPECT_STREQ(e.what(),
                   "The microphone recorder stopped unexpectedly. Check that a capture device is available, then retry.");
    }
    EXPECT_TRUE(queue->empty());
    auto closing = mic->close();
    co_await std::move(closing);  // the recorder has exited: no error
  }());
}

}  // namespace
