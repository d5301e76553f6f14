// The Windows microphone and speaker streamers on Linux, under the platform override: their logic
// against the fake audio backend (exact blocks, injected faults, a write held in flight), and
// their real PortAudio road over ALSA's file plugin (no sound card needed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "realtime_test_kit.hpp"
#include "support/alsa_files.hpp"
#include "support/fake_audio_backend.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/windows_mic_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"
#include "zintra_ridizirad/testing/audio_backend_override.hpp"
#include "zintra_ridizirad/testing/platform_override.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace {

namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
namespace kit = zintra_ridizirad::realtime_session::test_kit;
using zintra_core::Task;
using zintra_ridizirad::exceptions::RidiziradAttributeError;
using zintra_ridizirad::exceptions::RidiziradOSError;
using zintra_ridizirad::exceptions::RidiziradRuntimeError;
using zintra_test_support::AlsaFiles;
using zintra_test_support::FakeAudioBackend;
using Calls = std::vector<std::string>;

// The microphone with its PortAudio callback reachable, as the audio thread calls it.
class CallableMic : public rs::WindowsMicInputStreamer {
 public:
  using rs::WindowsMicInputStreamer::audio_callback;
};

// The speaker with another channel count than the configuration's.
class ChannelSpeaker : public rs::WindowsSpeakerOutputStreamer {
 public:
  explicit ChannelSpeaker(int channels) : rs::WindowsSpeakerOutputStreamer(channels) {}
};

// Windows as far as the streamers can tell, with the fake device.
struct WinFixture {
  zintra_ridizirad::utils::PlatformOverrideForTests platform{"win32"};
  std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
  rs::audio::AudioBackendOverrideForTests device{backend};
};

std::exception_ptr win_os_error(const char* text) { return std::make_exception_ptr(zintra_core::OSError(text)); }

std::vector<std::int16_t> win_samples_of(const std::string& pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                            (static_cast<std::uint8_t>(pcm[i + 1]) << 8)));
  return out;
}

// A mic streaming on the fake device; the test drives blocks from its own thread.
struct RunningMic {
  std::shared_ptr<CallableMic> mic = std::make_shared<CallableMic>();
  std::shared_ptr<rs::RealtimeEventQueue> queue = std::make_shared<rs::RealtimeEventQueue>();
  std::shared_ptr<rs::RealtimeState> state = std::make_shared<rs::RealtimeState>();
  std::shared_ptr<kit::StartedTask> task;

  Task<void> start(FakeAudioBackend& backend) {
    auto init = mic->initialize(state, queue);
    co_await std::move(init);
    task = kit::start_task(co_await boost::asio::this_coro::executor, mic->stream_input());
    while (!task->done && backend.calls() != Calls{"open_input 16000 1", "start"}) co_await zc::sleep(0.001);
  }
  // The block is handed over on another thread, as PortAudio's thread would.
  Task<rs::RealtimeEvent> feed(FakeAudioBackend& backend, std::vector<float> samples, int channels = 1) {
    bool delivered = false;
    std::thread audio([&] { delivered = backend.deliver(samples, channels); });
    audio.join();
    EXPECT_TRUE(delivered);
    auto getting = queue->get();
    co_return co_await kit::run_with_deadline(std::move(getting));
  }
};

// Runs `body` on Windows as the streamers see it, with a microphone streaming on the fake device.
void on_running_mic(std::function<Task<void>(FakeAudioBackend&, RunningMic&)> body) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend, std::function<Task<void>(FakeAudioBackend&, RunningMic&)>& body)
                  -> Task<void> {
    RunningMic running;
    auto starting = running.start(backend);
    co_await std::move(starting);
    auto running_body = body(backend, running);
    co_await std::move(running_body);
  }(*win.backend, body));
}

TEST(WindowsMicInputStreamer, ConvertsEachSampleClippedAndTruncated) {
  on_running_mic([](FakeAudioBackend& backend, RunningMic& running) -> Task<void> {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto feeding = running.feed(backend, {1.0f, -1.0f, 0.5f, -0.5f, 0.0f, 1.5f, -1.5f, nan});
    auto event = co_await std::move(feeding);
    EXPECT_EQ(event.type, rs::RealtimeEventType::INPUT);
    EXPECT_EQ(event.data_type, rs::RealtimeDataType::AUDIO);
    EXPECT_TRUE(event.data_is_bytes());
    EXPECT_EQ(event.metadata, (zintra_core::Json{{"mime_type", "audio/pcm"}}));
    EXPECT_EQ(win_samples_of(event.payload()),
              (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 0, 32767, -32767, 0}));
    EXPECT_EQ(event.payload().substr(0, 4), std::string("\xff\x7f\x01\x80", 4));  // little-endian

    // Two channels come out frame by frame; every event has a mapping of its own.
    event.metadata["mime_type"] = "changed";
    auto feeding_two = running.feed(backend, {0.25f, -0.25f, 1.0f, -1.0f}, 2);
    auto stereo = co_await std::move(feeding_two);
    EXPECT_EQ(win_samples_of(stereo.payload()), (std::vector<std::int16_t>{8191, -8191, 32767, -32767}));
    EXPECT_EQ(stereo.metadata, (zintra_core::Json{{"mime_type", "audio/pcm"}}));

    auto closing = running.mic->close();
    co_await std::move(closing);
    auto joining = running.task->join();
    co_await kit::run_with_deadline(std::move(joining));
  });
}

TEST(WindowsMicInputStreamer, BlocksWithoutALoopAreDropped) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    RunningMic running;
    const std::vector<float> block(160, 0.5f);
    auto init = running.mic->initialize(running.state, running.queue);
    co_await std::move(init);
    running.mic->audio_callback(block.data(), block.size(), 1);  // before stream_input
    auto yielding = kit::yield_rounds();
    co_await std::move(yielding);
    EXPECT_TRUE(running.queue->empty());

    running.task = kit::start_task(co_await boost::asio::this_coro::executor, running.mic->stream_input());
    while (backend.calls().size() < 2) co_await zc::sleep(0.001);
    running.mic->audio_callback(block.data(), block.size(), 1);
    auto getting = running.queue->get();
    auto event = co_await kit::run_with_deadline(std::move(getting));
    EXPECT_EQ(event.payload().size(), 320u);

    // The queue outlives the close here; a block after it still goes nowhere.
    auto queue = running.queue;
    auto closing = running.mic->close();
    co_await std::move(closing);
    running.mic->audio_callback(block.data(), block.size(), 1);
    EXPECT_FALSE(backend.deliver(block));
    auto settling = kit::yield_rounds();
    co_await std::move(settling);
    EXPECT_TRUE(queue->empty());
    EXPECT_TRUE(running.task->cancelled());
  }(*win.backend));
}

TEST(WindowsMicInputStreamer, StreamInputAndCloseLeaveTheStreamStoppedAndClosed) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    // A stream that ends from outside: stream_input returns normally, having closed it.
    {
      RunningMic running;
      auto starting = running.start(backend);
      co_await std::move(starting);
      backend.finish_input();
      auto joining = running.task->join();
      co_await kit::run_with_deadline(std::move(joining));
      EXPECT_TRUE(running.task->done);
      EXPECT_FALSE(running.task->error);
      EXPECT_EQ(backend.calls(), (Calls{"open_input 16000 1", "start", "close"}));
      auto closing = running.mic->close();  // inactive: close only
      co_await std::move(closing);
      EXPECT_EQ(backend.calls(), (Calls{"open_input 16000 1", "start", "close", "close"}));
      EXPECT_FALSE(running.mic->state());
    }
    // Closing a running microphone ends its stream_input (a cancellation) before it touches the
    // stream; the way out stops and closes it, so the close finds it inactive.
    {
      FakeAudioBackend fresh;
      rs::audio::AudioBackendOverrideForTests device(std::shared_ptr<FakeAudioBackend>(&fresh, [](auto*) {}));
      RunningMic running;
      auto starting = running.start(fresh);
      co_await std::move(starting);
      auto closing = running.mic->close();
      co_await kit::run_with_deadline(std::move(closing));
      EXPECT_TRUE(running.task->cancelled());
      EXPECT_EQ(fresh.calls(), (Calls{"open_input 16000 1", "start", "stop", "close", "close"}));
      EXPECT_FALSE(running.mic->state());
      EXPECT_FALSE(running.mic->input_queue());
    }
    // A device that refuses to stop and to close on the way out: the close stops and closes the
    // still active stream, and a close that fails again is raised after the state is cleared.
    {
      FakeAudioBackend faulty;
      rs::audio::AudioBackendOverrideForTests device(std::shared_ptr<FakeAudioBackend>(&faulty, [](auto*) {}));
      faulty.fail("stop", win_os_error("stop refused"));
      faulty.fail("close", win_os_error("close refused"), 2);
      RunningMic running;
      auto starting = running.start(faulty);
      co_await std::move(starting);
      running.state->set_terminated();
      auto joining = running.task->join();
      co_await kit::run_with_deadline(std::move(joining));
      EXPECT_TRUE(running.task->cancelled());
      auto closing = running.mic->close();
      EXPECT_THROW(co_await std::move(closing), zintra_core::OSError);
      EXPECT_EQ(faulty.calls(), (Calls{"open_input 16000 1", "start", "stop", "close", "stop", "close"}));
      EXPECT_FALSE(running.mic->state());
      auto again = running.mic->close();
      co_await std::move(again);
    }
  }(*win.backend));
}

TEST(WindowsMicInputStreamer, RefusalsAndFailuresBeforeStreaming) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    auto mic = std::make_shared<rs::WindowsMicInputStreamer>();
    EXPECT_THROW(co_await mic->stream_input(), RidiziradAttributeError);
    // Closing a microphone that never streamed touches no device.
    auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), std::make_shared<rs::RealtimeEventQueue>());
    co_await std::move(init);
    auto closing = mic->close();
    co_await std::move(closing);
    EXPECT_FALSE(mic->state());
    EXPECT_FALSE(mic->input_queue());
    EXPECT_TRUE(backend.calls(true).empty());

    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto reinit = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(reinit);
    {
      zintra_core::utils::OptionalPackageOverride missing("sounddevice", false);
      EXPECT_THROW(co_await mic->stream_input(), zintra_core::ImportError);
    }
    backend.fail("open_input", win_os_error("Error querying device -1"));
    EXPECT_THROW(co_await mic->stream_input(), zintra_core::OSError);
    backend.fail("start", win_os_error("Error starting stream"));
    EXPECT_THROW(co_await mic->stream_input(), zintra_core::OSError);
    EXPECT_EQ(backend.calls(), (Calls{"open_input 16000 1", "open_input 16000 1", "start", "close"}));
    EXPECT_TRUE(queue->empty());
    auto last = mic->close();
    co_await std::move(last);
  }(*win.backend));
}

// Blocks keep arriving on the audio thread while the conversation closes the microphone: none
// reaches the queue after the close, and nothing is touched after it is gone.
TEST(WindowsMicInputStreamer, CloseWhileTheAudioThreadDeliversBlocks) {
  on_running_mic([](FakeAudioBackend& backend, RunningMic& running) -> Task<void> {
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    const std::vector<float> block(1600, 0.25f);
    std::thread audio([&] {
      for (int i = 0; i < 5000 && !stop.load(); ++i) {
        if (backend.deliver(block)) delivered.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    while (delivered.load() < 20) co_await zc::sleep(0.001);
    auto queue = running.queue;
    auto closing = running.mic->close();
    co_await kit::run_with_deadline(std::move(closing));
    EXPECT_FALSE(backend.deliver(block));  // the stopped stream calls back no more
    stop.store(true);
    audio.join();
    auto settling = kit::yield_rounds(20);
    co_await std::move(settling);
    // Every block handed over before the stop reached the queue, and none after it.
    EXPECT_EQ(static_cast<int>(queue->size()), delivered.load());
    EXPECT_TRUE(running.task->cancelled());
  });
}

TEST(WindowsSpeakerOutputStreamer, PlaysAudioAsNativeInt16ThenPauses) {
  WinFixture win;
  zintra_core::logging::LogCapture logs;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
    auto text = rs::RealtimeEvent::output_text("hi");
    EXPECT_THROW(co_await speaker->handle(text), RidiziradAttributeError);
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    EXPECT_EQ(backend.calls(), (Calls{"open_output 24000 1", "start"}));

    const std::int16_t values[3] = {1, -2, 32767};
    std::string bytes(6, '\0');
    std::memcpy(bytes.data(), values, 6);
    auto audio = rs::RealtimeEvent::output_audio(rs::Bytes{bytes});
    const auto begin = std::chrono::steady_clock::now();
    co_await speaker->handle(audio);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(10));  // the pause
    const auto writes = backend.writes();
    EXPECT_EQ(writes.size(), 1u);
    if (writes.size() == 1) {
      EXPECT_EQ(writes[0].samples, (std::vector<std::int16_t>{1, -2, 32767}));
      EXPECT_EQ(writes[0].frames, 3u);
    }

    // Text and images play nothing.
    co_await speaker->handle(text);
    auto image = rs::RealtimeEvent::input_image(rs::Bytes{std::string(8, 'i')});
    co_await speaker->handle(image);
    EXPECT_EQ(backend.writes().size(), 1u);

    // An odd length is the conversion's own error, not the device's.
    auto odd = rs::RealtimeEvent::output_audio(rs::Bytes{std::string(5, 'a')});
    try {
      co_await speaker->handle(odd);
      ADD_FAILURE() << "an odd length played";
    } catch (const RidiziradRuntimeError&) {
      ADD_FAILURE() << "an odd length reported as a device failure";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "buffer size must be a multiple of element size");
    }

    auto closing = speaker->close();
    co_await std::move(closing);
    EXPECT_EQ(backend.calls(), (Calls{"open_output 24000 1", "start", "write 3", "stop", "close"}));
    EXPECT_FALSE(speaker->state());
    EXPECT_THROW(co_await speaker->handle(audio), RidiziradAttributeError);
    auto again = speaker->close();  // the stream is closed: close only, no error
    co_await std::move(again);
    EXPECT_EQ(backend.calls().back(), "close");
  }(*win.backend));
  EXPECT_TRUE(logs.contains("Starting 'WindowsSpeakerOutputStreamer'. Audio will be played through your speakers."));
}

TEST(WindowsSpeakerOutputStreamer, InterleavedChannelsBecomeFrames) {
  struct Case {
    std::size_t bytes;
    std::size_t frames;  // 0: refused
  };
  for (const Case c : {Case{8, 2}, Case{4, 1}, Case{6, 0}}) {
    WinFixture win;
    zc::syncify([](FakeAudioBackend& backend, Case c) -> Task<void> {
      auto speaker = std::make_shared<ChannelSpeaker>(2);
      auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
      co_await std::move(init);
      EXPECT_EQ(backend.calls().front(), "open_output 24000 2");
      auto event = rs::RealtimeEvent::output_audio(rs::Bytes{std::string(c.bytes, '\x01')});
      if (c.frames == 0) {
        try {
          co_await speaker->handle(event);
          ADD_FAILURE() << "half a frame played";
        } catch (const zintra_core::ValueError& e) {
          EXPECT_STREQ(e.what(), "cannot reshape array of size 3 into shape (2)");
        }
      } else {
        co_await speaker->handle(event);
        const auto writes = backend.writes();
        EXPECT_EQ(writes.size(), 1u);
        if (writes.size() == 1) {
          EXPECT_EQ(writes[0].frames, c.frames);
          EXPECT_EQ(writes[0].samples.size(), c.bytes / 2);
        }
      }
      auto closing = speaker->close();
      co_await std::move(closing);
    }(*win.backend, c));
  }
}

TEST(WindowsSpeakerOutputStreamer, DeviceFailures) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    auto audio = rs::RealtimeEvent::output_audio(rs::Bytes{std::string(4, '\0')});
    // A dead device fails the output with the speaker's error, the device's error as its cause.
    backend.fail("write", win_os_error("Error writing to stream: Device unavailable [PaErrorCode -9985]"));
    try {
      co_await speaker->handle(audio);
      ADD_FAILURE() << "played into a dead device";
    } catch (const RidiziradRuntimeError& e) {
      EXPECT_STREQ(e.what(), "Failed to play output audio. Check that an audio output device is available, then retry.");
      EXPECT_EQ(e.debug_info().value("error_type", ""), "OSError");
      EXPECT_EQ(e.debug_info().value("original_message", ""),
                "Error writing to stream: Device unavailable [PaErrorCode -9985]");
    }
    // Any other failure passes unchanged.
    backend.fail("write", std::make_exception_ptr(zintra_core::ValueError("not a device error")));
    EXPECT_THROW(co_await speaker->handle(audio), zintra_core::ValueError);
    // Stop and close errors are ignored; the close is still attempted and the state cleared.
    backend.fail("stop", win_os_error("stop refused"));
    backend.fail("close", win_os_error("close refused"));
    auto closing = speaker->close();
    co_await std::move(closing);
    EXPECT_FALSE(speaker->state());
    EXPECT_EQ(backend.calls(),
              (Calls{"open_output 24000 1", "start", "write 2", "write 2", "stop", "close"}));
  }(*win.backend));
}

TEST(WindowsSpeakerOutputStreamer, CloseAfterAFailedInitialize) {
  struct Case {
    const char* failing;
    Calls calls;
  };
  for (const Case& c : {Case{"open_output", {"open_output 24000 1"}},
                        Case{"start", {"open_output 24000 1", "start", "close"}}}) {
    WinFixture win;
    win.backend->fail(c.failing, win_os_error("Error opening OutputStream"));
    zc::syncify([](FakeAudioBackend& backend, Case c) -> Task<void> {
      auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
      auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
      EXPECT_THROW(co_await std::move(init), zintra_core::OSError);
      EXPECT_TRUE(speaker->state());
      auto closing = speaker->close();
      co_await std::move(closing);
      EXPECT_FALSE(speaker->state());
      EXPECT_EQ(backend.calls(), c.calls) << c.failing;
    }(*win.backend, c));
  }
  WinFixture win;
  zintra_core::utils::OptionalPackageOverride missing("sounddevice", false);
  zc::syncify([]() -> Task<void> {
    auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    EXPECT_THROW(co_await std::move(init), zintra_core::ImportError);
    EXPECT_FALSE(speaker->state());
  }());
  EXPECT_TRUE(win.backend->calls(true).empty());
}

// A speaker whose write of `bytes` is in flight on its worker thread, held there by the fake
// device (which holds every write from then on).
struct WriteInFlight {
  std::shared_ptr<rs::WindowsSpeakerOutputStreamer> speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
  std::shared_ptr<kit::StartedTask> handling;

  Task<void> start(FakeAudioBackend& backend, std::string bytes) {
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    backend.hold_writes();
    auto ex = co_await boost::asio::this_coro::executor;
    handling = kit::start_task(ex, speaker->handle(rs::RealtimeEvent::output_audio(rs::Bytes{std::move(bytes)})));
    while (!backend.write_waiting()) co_await zc::sleep(0.001);
  }
};

// A close that comes while a write is in flight on its worker thread waits for it before it
// stops and closes the stream.
TEST(WindowsSpeakerOutputStreamer, CloseWaitsForTheWriteInFlight) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    WriteInFlight writing;
    auto starting = writing.start(backend, std::string(4800, '\x02'));
    co_await std::move(starting);
    const auto& speaker = writing.speaker;
    const auto& handling = writing.handling;
    auto ex = co_await boost::asio::this_coro::executor;
    auto closing = kit::start_task(ex, speaker->close());
    auto waiting = zc::sleep(0.05);
    co_await std::move(waiting);
    EXPECT_FALSE(closing->done);
    EXPECT_EQ(backend.calls(), (Calls{"open_output 24000 1", "start"}));
    backend.release_writes();
    auto joining = closing->join();
    co_await kit::run_with_deadline(std::move(joining));
    auto handled = handling->join();
    co_await kit::run_with_deadline(std::move(handled));
    EXPECT_FALSE(closing->error);
    EXPECT_FALSE(handling->error);
    EXPECT_EQ(backend.calls(), (Calls{"open_output 24000 1", "start", "write 2400", "stop", "close"}));
  }(*win.backend));
}

// A close cancelled while it waits for the write still closes the stream and clears the state,
// then raises the cancellation. The filter its caller installed stays in place: a second
// cancellation still goes through it.
TEST(WindowsSpeakerOutputStreamer, CancelledCloseStillCleansUp) {
  WinFixture win;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    WriteInFlight writing;
    auto starting = writing.start(backend, std::string(8, '\x03'));
    co_await std::move(starting);
    const auto& speaker = writing.speaker;
    const auto& handling = writing.handling;
    auto ex = co_await boost::asio::this_coro::executor;
    auto run = std::make_shared<kit::FilteredRun>();
    run->passes = true;
    auto closing = kit::start_task(ex, kit::await_under_filter(speaker->close(), run));
    auto settling = kit::yield_rounds();
    co_await std::move(settling);
    closing->cancel();
    auto more = kit::yield_rounds();
    co_await std::move(more);
    EXPECT_FALSE(run->finished.is_set());  // still waiting for the write, which cannot be interrupted
    backend.release_writes();
    auto closed = run->finished.wait();
    co_await kit::run_with_deadline(std::move(closed));
    auto handled = handling->join();
    co_await kit::run_with_deadline(std::move(handled));
    EXPECT_TRUE(run->inner_cancelled);
    EXPECT_FALSE(speaker->state());
    EXPECT_EQ(backend.calls(), (Calls{"open_output 24000 1", "start", "write 4", "stop", "close"}));
    closing->cancel();
    EXPECT_EQ(run->seen, 2);
    auto joining = closing->join();
    co_await kit::run_with_deadline(std::move(joining));
    EXPECT_TRUE(closing->cancelled());
  }(*win.backend));
}

TEST(WindowsAudioStreamers, RefusedOnLinux) {
  FakeAudioBackend backend;
  rs::audio::AudioBackendOverrideForTests device(std::shared_ptr<FakeAudioBackend>(&backend, [](auto*) {}));
  zintra_core::logging::LogCapture logs;
  try {
    rs::WindowsMicInputStreamer mic;
    ADD_FAILURE() << "constructed on Linux";
  } catch (const RidiziradOSError& e) {
    EXPECT_STREQ(e.what(),
                 "The 'WindowsMicInputStreamer' is only supported on the following systems: win. Run it on a "
                 "supported system.");
  }
  zc::syncify([]() -> Task<void> {
    auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    EXPECT_THROW(co_await std::move(init), RidiziradOSError);
    EXPECT_FALSE(speaker->state());
    auto closing = speaker->close();
    co_await std::move(closing);
  }());
  EXPECT_FALSE(logs.contains("Starting"));
  EXPECT_TRUE(backend.calls(true).empty());
}

// The microphone in a conversation: its blocks go to the model, and the termination ends the
// conversation normally with the stream stopped and closed.
TEST(WindowsAudioStreamers, EchoConversationEndsNormally) {
  WinFixture win;
  zintra_core::logging::LogCapture logs;
  zc::syncify([](FakeAudioBackend& backend) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto mic = std::make_shared<rs::WindowsMicInputStreamer>();
    auto pushed = std::make_shared<rs::input_streamer::EventInputStreamer>();
    auto output = std::make_shared<kit::RecordingOutputStreamer>();
    kit::EchoRealtimeSession session;
    auto task = kit::start_task(ex, session.start(kit::inputs_of(mic, pushed), kit::outputs_of(output)));
    std::thread audio([&backend] {
      const std::vector<float> block(1600, 0.5f);
      for (int i = 0; i < 2000 && !backend.deliver(block); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; i < 3; ++i) backend.deliver(block);
    });
    while (output->calls().size() < 4) co_await zc::sleep(0.001);
    audio.join();
    pushed->push(rs::RealtimeEvent::activity(rs::RealtimeActivityType::TERMINATION));
    auto joining = task->join();
    co_await kit::run_with_deadline(std::move(joining));
    if (task->error) ADD_FAILURE() << zintra_core::exceptions::describe(task->error).message;
    const Calls calls = backend.calls();
    EXPECT_GE(calls.size(), 4u);
    if (calls.size() >= 4) {
      EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4), (Calls{"open_input 16000 1", "start", "stop", "close"}));
    }
    EXPECT_FALSE(mic->state());
  }(*win.backend));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

// ---- The real PortAudio road over ALSA's file plugin -------------------------------------------

TEST(WindowsAudioOverPortAudio, SpeakerWritesARampByteExact) {
  AlsaFiles alsa;
  zintra_ridizirad::utils::PlatformOverrideForTests platform("win32");
  std::string ramp;
  for (int i = 0; i < 24000; ++i) {
    const auto sample = static_cast<std::uint16_t>(i * 7);
    ramp.push_back(static_cast<char>(sample & 0xff));
    ramp.push_back(static_cast<char>(sample >> 8));
  }
  zc::syncify([](const std::string& bytes) -> Task<void> {
    auto speaker = std::make_shared<rs::WindowsSpeakerOutputStreamer>();
    auto init = speaker->initialize(std::make_shared<rs::RealtimeState>());
    co_await std::move(init);
    EXPECT_TRUE(speaker->stream()->active());
    auto event = rs::RealtimeEvent::output_audio(rs::Bytes{bytes});
    co_await speaker->handle(event);
    auto closing = speaker->close();  // a stop plays out what was written
    co_await std::move(closing);
    EXPECT_FALSE(speaker->stream()->active());
  }(ramp));
  const std::string played = AlsaFiles::slurp(alsa.out());
  ASSERT_GE(played.size(), ramp.size());
  EXPECT_TRUE(played.compare(0, ramp.size(), ramp) == 0);
}

// The plugin is unpaced and its first block starts with zeros, so this checks that a float32
// capture stream runs and its blocks arrive as whole 16-bit frames; the samples themselves are
// checked on the fake backend.
TEST(WindowsAudioOverPortAudio, MicrophoneDeliversBlocks) {
  AlsaFiles alsa;
  alsa.write_in(std::string(64000, '\0'));
  zintra_ridizirad::utils::PlatformOverrideForTests platform("win32");
  zc::syncify([]() -> Task<void> {
    auto mic = std::make_shared<rs::WindowsMicInputStreamer>();
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto init = mic->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(init);
    auto task = kit::start_task(co_await boost::asio::this_coro::executor, mic->stream_input());
    for (int i = 0; i < 3; ++i) {
      auto getting = queue->get();
      auto event = co_await kit::run_with_deadline(std::move(getting));
      EXPECT_EQ(event.metadata, (zintra_core::Json{{"mime_type", "audio/pcm"}}));
      EXPECT_FALSE(event.payload().empty());
      EXPECT_EQ(event.payload().size() % 2, 0u);
    }
    auto closing = mic->close();
    co_await kit::run_with_deadline(std::move(closing));
    EXPECT_TRUE(task->cancelled());
    EXPECT_FALSE(mic->stream()->active());
  }());
}

}  // namespace
