// The microphone and speaker streamers against the real arecord/aplay over ALSA's file plugin
// (no sound card needed), and PATH shims for recorders and players that fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alsa_files.hpp"
#include "support/scoped_env.hpp"
#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/event_output_streamer.hpp"
#include "zintra_ridizirad/testing/platform_override.hpp"
#include "zintra_ridizirad/utils/validation.hpp"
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

using zintra_test_support::AlsaFiles;
using namespace zintra_ridizirad::exceptions;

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
  const std::string played = AlsaFiles::slurp(alsa.out());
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


constexpr const char* kSuccess = "Conversation ended successfully.";

// The recorder's descriptors, its last words and its exit status; nothing reaches the queue.
TEST(LinuxMicInputStreamer, RecorderSeesOnlyStandardDescriptorsAndItsFailureIsReported) {
  AlsaFiles alsa;
  const auto fds = alsa.dir() / "fds";
  // A socket of the host without close-on-exec, as a provider connection might be.
  int host_sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, host_sockets), 0);
  alsa.shim("arecord", "ls -l /proc/self/fd > '" + fds.string() +
                           "'; echo 'arecord: main:830: audio open error' >&2; exit 1");
  zc::syncify([]() -> Task<void> {
    auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(init);
    try {
      co_await mic->stream_input();
      ADD_FAILURE() << "the loop returned";
    } catch (const RidiziradRuntimeError& e) {
      const auto& info = e.debug_info();
      EXPECT_EQ(info.value("returncode", 0), 1);
      EXPECT_NE(info.value("stderr", std::string()).find("audio open error"), std::string::npos);
    }
    EXPECT_TRUE(queue->empty());
    auto closing = mic->close();
    co_await std::move(closing);
  }());
  ::close(host_sockets[0]);
  ::close(host_sockets[1]);
  // The recorder's own output and error pipes are sockets/pipes at 1 and 2 only; no socket,
  // event poll or process descriptor of the host reaches it.
  const std::string listing = AlsaFiles::slurp(fds);
  ASSERT_FALSE(listing.empty());
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
    EXPECT_EQ(line.find("anon_inode:"), std::string::npos) << line;
  }
}

// A termination noticed after a read that was waiting: the chunk it gave is not put.
TEST(LinuxMicInputStreamer, TerminationDuringAWaitingReadPutsNothing) {
  AlsaFiles alsa;
  alsa.shim("arecord", "sleep 0.3; head -c 100 /dev/zero; exec sleep 30");
  zc::syncify([]() -> Task<void> {
    auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto state = std::make_shared<rs::RealtimeState>();
    auto init = mic->initialize(state, queue);
    co_await std::move(init);
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rs::test_kit::start_task(ex, mic->stream_input());
    while (!mic->record_process()) co_await zc::sleep(0.001);
    state->set_terminated();
    auto joining = task->join();
    co_await rs::test_kit::run_with_deadline(std::move(joining));
    EXPECT_TRUE(task->cancelled());
    EXPECT_TRUE(queue->empty());
    auto closing = mic->close();
    co_await std::move(closing);
    EXPECT_TRUE(mic->record_process()->returncode());
  }());
}

TEST(LinuxMicInputStreamer, CloseWithoutStreamingStartsNothing) {
  AlsaFiles alsa;
  const auto marker = alsa.dir() / "started";
  alsa.shim("arecord", "touch '" + marker.string() + "'");
  zc::syncify([]() -> Task<void> {
    auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
    auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), std::make_shared<rs::RealtimeEventQueue>());
    co_await std::move(init);
    auto closing = mic->close();
    co_await std::move(closing);
    EXPECT_FALSE(mic->record_process());
    EXPECT_FALSE(mic->state());
    EXPECT_FALSE(mic->input_queue());
  }());
  EXPECT_FALSE(fs::exists(marker));
}

// Images are ignored like text: nothing reaches the player.
TEST(LinuxSpeakerOutputStreamer, ImagesWriteNothing) {
  AlsaFiles alsa;
  zc::syncify([]() -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto image = rs::RealtimeEvent::input_image(rs::Bytes{std::string(4800, 'i')});
    EXPECT_THROW(co_await speaker->handle(image), RidiziradAttributeError);
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    co_await speaker->handle(image);
    speaker->play_process()->close_stdin();
    auto waiting = speaker->play_process()->wait();
    co_await std::move(waiting);
    auto closing = speaker->close();
    co_await std::move(closing);
  }());
  // Only aplay's own padding (zeros) reaches the file.
  EXPECT_EQ(AlsaFiles::slurp(alsa.out()).find('i'), std::string::npos);
}

// The player's input reaches its end before the TERM: a player that is told to stop sees all of
// its audio first. The shim's trap reads its input: at once when it has ended, else the timeout.
TEST(LinuxSpeakerOutputStreamer, CloseEndsThePlayersInputBeforeTerminating) {
  AlsaFiles alsa;
  const auto log = alsa.dir() / "log";
  alsa.shim("aplay", "trap 'if timeout 2 cat >/dev/null; then echo eof; else echo open; fi > \"" + log.string() +
                         "\"; kill $idle; exit 0' TERM\ntouch \"" + (alsa.dir() / "ready").string() +
                         "\"\nsleep 30 >/dev/null 2>&1 & idle=$!\nwait");
  zc::syncify([](fs::path ready) -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    while (!fs::exists(ready)) co_await zc::sleep(0.005);  // the shim's trap is set
    auto closing = speaker->close();
    co_await std::move(closing);
    EXPECT_EQ(speaker->play_process()->returncode(), 0);
  }(alsa.dir() / "ready"));
  EXPECT_EQ(AlsaFiles::slurp(log), "eof\n");
}

// Closes `streamer`, telling the test once the close waits (the loop runs one task at a time).
template <class Streamer>
Task<void> close_announced(std::shared_ptr<Streamer> streamer, std::shared_ptr<zc::AsyncEvent> closing) {
  closing->set();
  auto close = streamer->close();
  co_await std::move(close);
}

// A close cancelled while it waits for a child that ignores SIGTERM still kills and reaps the
// child, joins the loop and drops the state; the cancellation comes out of the close afterwards.
TEST(LinuxAudioStreamers, CloseCancelledWhileWaitingStillCleansUp) {
  for (const bool mic_case : {true, false}) {
    SCOPED_TRACE(mic_case ? "microphone" : "speaker");
    AlsaFiles alsa;
    const auto ready = alsa.dir() / "ready";
    alsa.shim(mic_case ? "arecord" : "aplay", "trap '' TERM\ntouch '" + ready.string() + "'\nexec sleep 30");
    zc::syncify([](bool mic_case, fs::path ready_file) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto state = std::make_shared<rs::RealtimeState>();
      auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
      auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
      std::shared_ptr<rs::test_kit::StartedTask> streaming;
      if (mic_case) {
        auto init = mic->initialize(state, std::make_shared<rs::RealtimeEventQueue>());
        co_await std::move(init);
        streaming = rs::test_kit::start_task(ex, mic->stream_input());
      } else {
        auto init = speaker->initialize(state);
        co_await std::move(init);
      }
      while (!fs::exists(ready_file)) co_await zc::sleep(0.005);  // the child ignores SIGTERM now
      auto closing = std::make_shared<zc::AsyncEvent>();
      auto closer = mic_case ? rs::test_kit::start_task(ex, close_announced(mic, closing))
                             : rs::test_kit::start_task(ex, close_announced(speaker, closing));
      auto waiting = closing->wait();
      co_await std::move(waiting);
      closer->cancel();
      auto joining = closer->join();
      co_await rs::test_kit::run_with_deadline(std::move(joining));
      EXPECT_TRUE(closer->cancelled());
      const auto& process = mic_case ? mic->record_process() : speaker->play_process();
      EXPECT_EQ(process->returncode(), -SIGKILL);
      if (mic_case) {
        auto ending = streaming->join();
        co_await rs::test_kit::run_with_deadline(std::move(ending));
        EXPECT_TRUE(streaming->cancelled());
        EXPECT_FALSE(mic->state());
        EXPECT_FALSE(mic->input_queue());
      } else {
        EXPECT_FALSE(speaker->state());
      }
    }(mic_case, ready));
  }
}

TEST(LinuxAudioStreamers, WrongPlatformStartsNoProcess) {
  AlsaFiles alsa;
  const auto marker = alsa.dir() / "started";
  alsa.shim("aplay", "touch '" + marker.string() + "'");
  zintra_ridizirad::utils::PlatformOverrideForTests platform("win32");
  zintra_core::logging::LogCapture logs;
  EXPECT_THROW(rs::LinuxMicInputStreamer(), RidiziradOSError);
  zc::syncify([]() -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    EXPECT_THROW(co_await std::move(init), RidiziradOSError);
    EXPECT_FALSE(speaker->play_process());
    EXPECT_FALSE(speaker->state());
  }());
  EXPECT_FALSE(logs.contains("Starting"));
  EXPECT_FALSE(fs::exists(marker));
}

// A conversation with the real recorder running all along: pushing the termination ends it
// normally, and the recorder is stopped by the close.
TEST(LinuxAudioStreamers, EchoConversationWithAContinuousRecorderEndsNormally) {
  AlsaFiles alsa;
  alsa.write_in(std::string(32000, '\x11'));
  zintra_core::logging::LogCapture logs;
  // The streamers stay inside the loop: the recorder's pipes belong to it.
  zc::syncify([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
    auto pushed = std::make_shared<rs::input_streamer::EventInputStreamer>();
    auto output = std::make_shared<rs::test_kit::RecordingOutputStreamer>();
    rs::test_kit::EchoRealtimeSession session;
    auto task = rs::test_kit::start_task(
        ex, session.start(rs::test_kit::inputs_of(mic, pushed), rs::test_kit::outputs_of(output)));
    while (output->calls().size() < 4) co_await zc::sleep(0.001);
    pushed->push(rs::RealtimeEvent::activity(rs::RealtimeActivityType::TERMINATION));
    auto joining = task->join();
    co_await rs::test_kit::run_with_deadline(std::move(joining));
    if (task->error) ADD_FAILURE() << zintra_core::exceptions::describe(task->error).message;
    EXPECT_TRUE(mic->record_process() && mic->record_process()->returncode());
    EXPECT_FALSE(mic->state());
  }());
  EXPECT_TRUE(logs.contains(kSuccess));
}

// A player that dies under the conversation ends it with the speaker's error instead of leaving
// the output loop gone while the session goes on.
TEST(LinuxAudioStreamers, DeadPlayerFailsTheConversation) {
  AlsaFiles alsa;
  alsa.shim("aplay", "head -c 100 >/dev/null; exit 0");
  zintra_core::logging::LogCapture logs;
  zc::syncify([]() -> Task<void> {
    auto pushed = std::make_shared<rs::input_streamer::EventInputStreamer>();
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    rs::test_kit::CollectingEmitter sink;
    auto events = std::make_shared<rs::output_streamer::EventOutputStreamer>(sink.emitter());
    rs::test_kit::EchoRealtimeSession session;
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rs::test_kit::start_task(
        ex, session.start(rs::test_kit::inputs_of(pushed), rs::test_kit::outputs_of(speaker, events)));
    while (!pushed->input_queue()) co_await zc::sleep(0.001);
    pushed->push(rs::RealtimeEvent::input_audio(rs::Bytes{std::string(1 << 20, 'a')}));
    auto joining = task->join();
    co_await rs::test_kit::run_with_deadline(std::move(joining));
    // The conversation's task group reports the output loop's failure (asyncio's ExceptionGroup).
    try {
      std::rethrow_exception(task->error);
    } catch (const zintra_core::ErrorGroup& group) {
      EXPECT_EQ(group.errors().size(), 1u);
      try {
        std::rethrow_exception(group.errors()[0]);
      } catch (const RidiziradRuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to play output audio. Check that an audio output device is available, then retry.");
      }
    } catch (...) {
      ADD_FAILURE() << "another outcome: " << zintra_core::exceptions::describe(std::current_exception()).message;
    }
  }());
  EXPECT_FALSE(logs.contains(kSuccess));
}

// ---- Children that misbehave around the close ------------------------------------------------

// The number of descriptors this process holds.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether `pid` has ended (gone, or a zombie left to whoever adopted it), waiting up to `seconds`.
bool ended_within(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state_at = line.rfind(')');
    if (state_at != std::string::npos && state_at + 2 < line.size() && line[state_at + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The pid a shim wrote to `file`, 0 when none came within a second.
pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Runs `body` (which runs a loop of its own) on another thread: false when it has not returned
// within `seconds`. Then `release` runs (to end what might hold the body) and the thread is
// joined, so a failing row fails instead of hanging the suite.
bool returns_within(std::function<void()> body, double seconds, const std::function<void()>& release) {
  auto promise = std::make_shared<std::promise<void>>();
  auto finished = promise->get_future();
  std::thread runner([body = std::move(body), promise] {
    body();
    promise->set_value();
  });
  const bool in_time = finished.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
  release();
  runner.join();
  return in_time;
}

// A device shim that starts a helper process and writes its pid to `helper_file`, which HELPER
// in the script stands for.
struct HelperShim {
  AlsaFiles alsa;
  const fs::path helper_file = alsa.dir() / "helper";
  HelperShim(const char* tool, std::string script) {
    script.replace(script.find("HELPER"), 6, "'" + helper_file.string() + "'");
    alsa.shim(tool, script);
  }
};

// A recorder that leaves processes behind holding its output or error pipe, or ignores SIGTERM:
// close ends the recorder's whole process group, returns in bounded time also when a process
// escaped the group (its own session) and keeps a pipe open, the loop ends, syncify returns, and
// no descriptor and no process of the group is left.
TEST(LinuxMicInputStreamer, CloseIsBoundedWhateverTheRecorderLeavesBehind) {
  struct Case {
    const char* name;
    std::string script;  // HELPER stands for the file the helper's pid goes to
    bool helper_in_group;
  };
  const std::vector<Case> cases = {
      {"helper keeps stdout", "sleep 30 2>/dev/null & echo $! > HELPER\nexec sleep 30", true},
      {"helper keeps stderr", "sleep 30 >/dev/null & echo $! > HELPER\nexec sleep 30", true},
      {"helper keeps both, recorder exits", "sleep 30 & echo $! > HELPER\nhead -c 3200 /dev/zero\nexit 0", true},
      {"recorder and helper ignore TERM", "trap '' TERM\nsleep 30 & echo $! > HELPER\nexec sleep 30", true},
      {"escaped helper keeps stdout", "setsid sleep 30 2>/dev/null & echo $! > HELPER\nexec sleep 30", false},
      {"escaped helper keeps stderr", "setsid sleep 30 >/dev/null & echo $! > HELPER\nexec sleep 30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperShim shim("arecord", c.script);
    const fs::path& helper_file = shim.helper_file;
    const std::size_t descriptors = open_descriptors();
    pid_t helper = 0;
    // The recorder's pid and whether the close reaped it, read by the release below while the loop
    // may still run. The process object itself stays inside the loop: its descriptors belong to
    // the loop's reactor and must go before the loop does.
    std::atomic<pid_t> recorder = 0;
    std::atomic<bool> reaped = false;
    const bool in_time = returns_within(
        [&] {
          zc::syncify([](fs::path helper_file, pid_t& helper, std::atomic<pid_t>& recorder,
                         std::atomic<bool>& reaped) -> Task<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto mic = std::make_shared<rs::LinuxMicInputStreamer>();
            mic->set_kill_after(0.2);
            auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), std::make_shared<rs::RealtimeEventQueue>());
            co_await std::move(init);
            auto streaming = rs::test_kit::start_task(ex, mic->stream_input());
            for (int i = 0; i < 400 && !fs::exists(helper_file); ++i) co_await zc::sleep(0.005);
            helper = pid_in(helper_file);
            recorder = mic->record_process()->pid();
            auto closing = mic->close();
            co_await rs::test_kit::run_with_deadline(std::move(closing), 5.0);
            reaped = mic->record_process()->returncode().has_value();
            EXPECT_TRUE(reaped);
            auto joining = streaming->join();
            co_await rs::test_kit::run_with_deadline(std::move(joining), 5.0);
            EXPECT_TRUE(streaming->done);
            EXPECT_FALSE(mic->state());
          }(helper_file, helper, recorder, reaped));
        },
        8.0,
        [&] {
          // Whatever the close left running is ended here, so that the thread can be joined.
          if (recorder > 0 && !reaped) ::kill(-recorder, SIGKILL);
          if (helper > 0 && !c.helper_in_group) ::kill(helper, SIGKILL);
          if (helper > 0 && c.helper_in_group && !ended_within(helper, 1.0)) {
            ADD_FAILURE() << "the helper in the recorder's group outlived the close";
            ::kill(helper, SIGKILL);
          }
        });
    EXPECT_TRUE(in_time) << "the close or the loop did not return";
    ASSERT_GT(helper, 0) << "the shim did not start its helper";
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// A player that ignores SIGTERM, with or without unplayed audio, or that leaves a helper behind:
// close returns within the drain cap and the kill grace, the player is reaped and nothing of its
// group is left.
TEST(LinuxSpeakerOutputStreamer, CloseIsBoundedWhateverThePlayerDoes) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t audio_bytes;
    int returncode;
  };
  const std::vector<Case> cases = {
      {"ignores TERM", "trap '' TERM\nsleep 30 & echo $! > HELPER\nexec sleep 30", 0, -SIGKILL},
      {"ignores TERM with a second unplayed (the cap holds)", "trap '' TERM\nsleep 30 & echo $! > HELPER\nexec sleep 30",
       48000, -SIGKILL},
      {"exits at the end of input, helper left", "sleep 30 & echo $! > HELPER\nexec cat >/dev/null", 4800, 0},
      {"ignores the end of input", "sleep 30 & echo $! > HELPER\ncat >/dev/null\nexec sleep 30", 4800, -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperShim shim("aplay", c.script);
    const fs::path& helper_file = shim.helper_file;
    const std::size_t descriptors = open_descriptors();
    pid_t helper = 0;
    double close_seconds = 0;
    zc::syncify([](std::size_t audio_bytes, int returncode, fs::path helper_file, pid_t& helper,
                   double& close_seconds) -> Task<void> {
      auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
      speaker->set_drain_cap(0.3);
      speaker->set_kill_after(0.2);
      auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
      co_await std::move(init);
      for (int i = 0; i < 400 && !fs::exists(helper_file); ++i) co_await zc::sleep(0.005);
      helper = pid_in(helper_file);
      if (audio_bytes > 0) {
        auto audio = rs::RealtimeEvent::output_audio(rs::Bytes{std::string(audio_bytes, '\x01')});
        co_await speaker->handle(audio);
      }
      const auto start = std::chrono::steady_clock::now();
      auto closing = speaker->close();
      co_await rs::test_kit::run_with_deadline(std::move(closing), 10.0);
      close_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(speaker->play_process()->returncode(), returncode);
      EXPECT_FALSE(speaker->state());
    }(c.audio_bytes, c.returncode, helper_file, helper, close_seconds));
    // The drain cap (0.3 s) and the kill grace (0.2 s), with room for a slow machine.
    EXPECT_LT(close_seconds, 3.0);
    ASSERT_GT(helper, 0) << "the shim did not start its helper";
    EXPECT_TRUE(ended_within(helper, 1.0)) << "the helper outlived the close";
    ::kill(helper, SIGKILL);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// Close lets the player play out what it was given: its input ends, and it is terminated only
// once the unplayed audio had time to play. The shim stands for a player busy with earlier audio
// for 0.4 s before it reads the rest.
TEST(LinuxSpeakerOutputStreamer, CloseLetsThePlayerPlayOutItsAudio) {
  AlsaFiles alsa;
  const auto played = alsa.dir() / "played";
  alsa.shim("aplay", "sleep 0.4\nexec cat > '" + played.string() + "'");
  std::string audio;
  for (int i = 0; i < 48000; ++i) audio.push_back(static_cast<char>(i * 7 + 3));  // one second
  zc::syncify([](std::string audio) -> Task<void> {
    auto speaker = std::make_shared<rs::LinuxSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    auto first = rs::RealtimeEvent::output_audio(rs::Bytes{audio.substr(0, 24000)});
    auto second = rs::RealtimeEvent::output_audio(rs::Bytes{audio.substr(24000)});
    co_await speaker->handle(first);
    co_await speaker->handle(second);
    auto closing = speaker->close();
    co_await rs::test_kit::run_with_deadline(std::move(closing), 10.0);
    EXPECT_EQ(speaker->play_process()->returncode(), 0);
  }(audio));
  EXPECT_TRUE(AlsaFiles::slurp(played) == audio);
}

}  // namespace
