// One conversation of the LiveKit session over the fake RTC backend: what reaches the room, the
// order of the ending (tasks, disconnection, end line), and every way a conversation can end.
#include <gtest/gtest.h>

#include "livekit_test_kit.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_ridizirad::realtime_session::livekit_test {
namespace {

using zintra_core::CancelledError;
using zintra_core::ErrorGroup;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Byte i is i * 7 cut to 8 bits, so byte 37 (259) wraps to 3. The pattern repeats only after 256
// bytes, so a frame shifted by a few bytes does not compare equal.
Bytes pcm_bytes(std::size_t n) {
  Bytes bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.data.push_back(static_cast<char>(i * 7));
  return bytes;
}

// Compares the whole text of each record and adds the bool as 0 or 1. A longer line that merely
// contains the text is not counted, which lets the tests say "exactly once".
int count_text(const LogCapture& logs, const std::string& text) {
  int n = 0;
  for (const auto& record : logs.records()) n += record.text == text;
  return n;
}

TEST_F(LiveKitTest, AConversationPublishesTheMicrophoneAndCapturesInputAudioAsItStands) {
  std::vector<RealtimeEvent> events;
  events.push_back(RealtimeEvent::input_audio(pcm_bytes(3200)));
  // 3201 bytes are 1600 whole 16-bit samples and one byte over. The captured frame states 1600
  // samples, just as for 3200 bytes, yet its data must keep all 3201 bytes.
  events.push_back(RealtimeEvent::input_audio(pcm_bytes(3201)));
  events.push_back(RealtimeEvent::input_image(pcm_bytes(10)));
  events.push_back(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  events.push_back(RealtimeEvent::input_text("hello"));
  events.push_back(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  events.push_back(RealtimeEvent::input_audio(pcm_bytes(64)));  // behind the termination: never sent
  auto input = std::make_shared<ScriptedInputStreamer>(events);
  auto output = std::make_shared<RecordingOutputStreamer>();
  const auto inputs = inputs_of(input);
  const auto outputs = outputs_of(output);

  // At the disconnection every task of the conversation has ended and the streamers are closed,
  // and the end line is not written yet.
  LogCapture logs;
  // Expectations inside a hook that is never called would pass silently; this flag proves that the
  // hook ran.
  bool checked_at_disconnect = false;
  // The hook runs in the middle of the ending, so it sees what is already done and what is not. It
  // captures by reference, so the streamers and the log capture are declared before the session
  // that triggers it.
  backend->on_disconnect = [&] {
    checked_at_disconnect = true;
    EXPECT_TRUE(input->stopped);
    EXPECT_EQ(input->closes, 1);
    EXPECT_EQ(output->count("close"), 1);
    EXPECT_FALSE(logs.contains(END_LINE));
  };
  LiveKitRealtimeSession session(session_options());
  zc::syncify(run_with_deadline(session.start(inputs, outputs)));

  EXPECT_TRUE(checked_at_disconnect);
  // The list is compared whole and in order, so a surplus call fails too. That is how the image,
  // the text and the 64 bytes behind the termination are shown to reach no capture.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{
                                "create_room", "connect ws://127.0.0.1:7880", "create_audio_source 16000 1",
                                "create_audio_track input_audio", "publish input_audio SOURCE_MICROPHONE",
                                "on track_subscribed", "register_text_stream_handler lk.transcription",
                                "capture 1600 16000 1", "capture 1600 16000 1", "disconnect"}));
  ASSERT_EQ(backend->frames.size(), 2u);
  EXPECT_EQ(backend->frames[0].data, pcm_bytes(3200).data);
  EXPECT_EQ(backend->frames[1].data, pcm_bytes(3201).data);
  // The interruption and the text warn; the image is dropped without a word.
  EXPECT_EQ(logs.texts(Level::warning), (std::vector<std::string>{TEXT_WARNING, TEXT_WARNING}));
  EXPECT_EQ(count_text(logs, END_LINE), 1);
  // As the last record of the log, the end line also comes after anything the disconnection logs.
  EXPECT_EQ(logs.records().back().text, END_LINE);
  EXPECT_EQ(output->count("initialize"), 1);
}

// How a conversation ends when something fails, or someone stops it.
struct EndingCase {
  const char* name;
  // Applied to the case's fresh backend before the session is built; an empty function leaves that
  // backend without a scripted fault.
  std::function<void(FakeRtcBackend&)> script;
  bool fail_input_initialize = false;
  bool fail_input_stream = false;
  bool hold_until_cancelled = false;  // the test cancels the running start
  std::optional<double> timeout;
  // Expected:
  std::function<void(const std::exception_ptr&)> check_error;
  // The defaults describe an ending after the room was joined and the streamers were started.
  // Cases that end earlier override them: a refused connect expects 0 disconnects and 0 closes, a
  // failed publish 1 disconnect and 0 closes.
  int disconnects = 1;
  int closes = 1;  // of each streamer
  bool warns_of_disconnect = false;
};

// Builds a checker that passes for E or a type derived from it. With an empty message only the
// type is checked, as for the cancellations, whose text does not matter here.
template <class E>
std::function<void(const std::exception_ptr&)> raises(std::string message = "") {
  return [message](const std::exception_ptr& error) {
    try {
      // Rethrowing a null exception_ptr is undefined behaviour, so callers must make sure there is
      // an error first.
      std::rethrow_exception(error);
    } catch (const E& e) {
      if (!message.empty()) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    } catch (...) {
      ADD_FAILURE() << "another error: " << zintra_core::exceptions::describe(std::current_exception()).class_name;
    }
  };
}

// Like raises, but for failures inside the task group, which arrive wrapped. Each member must
// carry the same message, so an unrelated second error in the group fails the case even when the
// expected one is there too.
std::function<void(const std::exception_ptr&)> raises_group_of(std::string message) {
  return [message](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const ErrorGroup& group) {
      // The failing task's error, and the body's when it raised the same error itself.
      ASSERT_FALSE(group.errors().empty());
      for (const auto& member : group.errors()) EXPECT_EQ(zintra_core::exceptions::describe(member).message, message);
    } catch (...) {
      ADD_FAILURE() << "not an ErrorGroup: " << zintra_core::exceptions::describe(std::current_exception()).class_name;
    }
  };
}

const std::vector<EndingCase>& livekit_ending_cases() {
  // Built once and shared by reference. Designated initializers must follow the declaration order
  // of EndingCase, so a new field has to be placed in the struct with that in mind.
  static const std::vector<EndingCase> cases = {
      {.name = "connect refused: no disconnect, no streamer touched",
       .script = [](FakeRtcBackend& b) { b.connect_error = std::make_exception_ptr(zintra_core::ConnectionError("refused")); },
       .check_error = raises<zintra_core::ConnectionError>("refused"), .disconnects = 0, .closes = 0},
      {.name = "cancelled while connecting: no disconnect",
       .script = [](FakeRtcBackend& b) { b.hold_connect = true; }, .hold_until_cancelled = true,
       .check_error = raises<CancelledError>(), .disconnects = 0, .closes = 0},
      {.name = "publishing fails: the room is left, no streamer touched",
       .script = [](FakeRtcBackend& b) { b.publish_error = std::make_exception_ptr(RidiziradRuntimeError("no publish")); },
       .check_error = raises_group_of("no publish"), .closes = 0},
      {.name = "an initialize fails: every streamer closed once, the room left",
       .fail_input_initialize = true, .check_error = raises_group_of("initialize failed")},
      {.name = "a failing disconnect does not hide the error",
       .script = [](FakeRtcBackend& b) { b.disconnect_error = std::make_exception_ptr(zintra_core::RuntimeError("gone")); },
       .fail_input_initialize = true, .check_error = raises_group_of("initialize failed"),
       .warns_of_disconnect = true},
      {.name = "a task of the conversation fails: the group, one disconnect",
       .fail_input_stream = true, .check_error = raises_group_of("input device lost")},
      {.name = "capturing fails: the send loop's error",
       .script = [](FakeRtcBackend& b) { b.capture_error = std::make_exception_ptr(RidiziradRuntimeError("no capture")); },
       .check_error = raises_group_of("no capture")},
      {.name = "cancelled from outside: raised again after the clean-up",
       .hold_until_cancelled = true, .check_error = raises<CancelledError>()},
      {.name = "the time limit: TimeoutError after the clean-up",
       .timeout = 0.3, .check_error = raises<zintra_core::TimeoutError>()},
  };
  return cases;
}

TEST_F(LiveKitTest, EveryOtherEndingLeavesTheRoomOnceAndLogsNoEndLine) {
  for (const auto& c : livekit_ending_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own backend, so call counts and scripted errors do not carry over from
    // the case before.
    backend = std::make_shared<FakeRtcBackend>();
    RtcBackendForTests registered_here(backend);
    if (c.script) c.script(*backend);
    // Audio when it must fail to capture; nothing that would end the conversation otherwise.
    std::vector<RealtimeEvent> events;
    // Without audio nothing would be captured and the scripted capture error would never be
    // raised. In the other cases the list stays empty: no TERMINATION is scripted, so the ending
    // comes from the fault, the cancellation or the time limit.
    if (backend->capture_error) events.push_back(RealtimeEvent::input_audio(pcm_bytes(320)));
    auto input = std::make_shared<ScriptedInputStreamer>(events, c.fail_input_stream);
    // Present in every case, but it fails only where the case asks for it. Otherwise it is a
    // second input streamer whose closes are counted, which shows that the clean-up reaches more
    // than the first one.
    auto failing = std::make_shared<RecordingInputStreamer>(StreamerScript{.fail_initialize = c.fail_input_initialize});
    auto output = std::make_shared<RecordingOutputStreamer>();
    const auto inputs = inputs_of(input, failing);
    const auto outputs = outputs_of(output);
    auto options = session_options();
    // With max_retries at 0 the time limit ends the start at once instead of leading to another
    // attempt.
    if (c.timeout) options.retry_config = zintra_core::RetryConfig{.max_retries = 0, .timeout = c.timeout};
    LogCapture logs;
    LiveKitRealtimeSession session(options);

    std::exception_ptr error;
    zc::syncify([&]() -> Task<void> {
      // The start runs as a task of its own, so this coroutine stays free to watch the backend and
      // to cancel it.
      auto started = start_task(co_await boost::asio::this_coro::executor, session.start(inputs, outputs));
      if (c.hold_until_cancelled) {
        // Until the conversation is under way (or connect is waiting), then cancel it.
        for (int i = 0; i < 2000 && backend->count(backend->hold_connect ? "connect ws://127.0.0.1:7880"
                                                                         : "register_text_stream_handler lk.transcription") == 0;
             ++i) {
          auto yielding = yield_rounds(1);
          co_await std::move(yielding);
        }
        // The recorded call only shows that set-up got that far; the extra rounds let the
        // remaining tasks start before the cancellation hits them.
        auto settling = yield_rounds(20);
        co_await std::move(settling);
        started->cancel();
      }
      // The outcome is read from the task's error field after the join, which has the deadline so
      // that a clean-up that never finishes is reported instead of blocking.
      auto joining = run_with_deadline(started->join());
      co_await std::move(joining);
      error = started->error;
    }());

    // Needed before check_error, which rethrows the pointer. Being an ASSERT, it also stops the
    // remaining cases.
    ASSERT_TRUE(error);
    c.check_error(error);
    EXPECT_EQ(backend->count("disconnect"), c.disconnects);
    EXPECT_EQ(input->closes, c.closes);
    EXPECT_EQ(failing->count("close"), c.closes);
    EXPECT_EQ(output->count("close"), c.closes);
    EXPECT_FALSE(logs.contains(END_LINE));
    // Compares both ways: the warning must appear in the one case that expects it and must be
    // absent from the others.
    EXPECT_EQ(logs.contains("Failed to disconnect from the LiveKit room."), c.warns_of_disconnect);
  }
}

TEST_F(LiveKitTest, AFailingDisconnectAfterTheNormalEndIsRaisedWithoutTheEndLine) {
  backend->disconnect_error = std::make_exception_ptr(zintra_core::RuntimeError("gone"));
  auto input = std::make_shared<ScriptedInputStreamer>(terminate_only());
  const auto inputs = inputs_of(input);
  const auto outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  LogCapture logs;
  LiveKitRealtimeSession session(session_options());
  // No earlier error is in flight here, so the disconnect's own error is the one that comes out.
  // In the ending cases above, the same fault only warns because another error is already being
  // raised.
  EXPECT_THROW(zc::syncify(run_with_deadline(session.start(inputs, outputs))), zintra_core::RuntimeError);
  EXPECT_FALSE(logs.contains(END_LINE));
}

TEST_F(LiveKitTest, EachAttemptJoinsTheSameRoomWithANewTokenAndANewRoomObject) {
  // The first connect is refused with a retryable error; the second conversation ends normally.
  backend->connect_error = std::make_exception_ptr(
      ProviderInternalError({.message = "server busy", .class_name = "LiveKitRealtimeSession"}));
  // The refusal applies to the first connect only, so the second attempt gets through.
  backend->connect_error_once = true;
  auto input = std::make_shared<ScriptedInputStreamer>(terminate_only());
  const auto inputs = inputs_of(input);
  const auto outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  auto options = session_options();
  // One retry allows two attempts, and the zero delays keep the test from waiting between them.
  options.retry_config = zintra_core::RetryConfig{.max_retries = 1, .base_delay = 0.0, .max_delay = 0.0};
  LogCapture logs;
  LiveKitRealtimeSession session(options);
  zc::syncify(run_with_deadline(session.start(inputs, outputs)));
  EXPECT_EQ(count_text(logs, END_LINE), 1);
  EXPECT_EQ(backend->count("create_room"), 2);
  // Two rooms are created but only one is left: the refused attempt never joined, so it has
  // nothing to disconnect.
  EXPECT_EQ(backend->count("disconnect"), 1);
  ASSERT_EQ(backend->tokens.size(), 2u);
  // A token is header.payload.signature. For "aa.bbb.c" the dots are at 2 and 6, so substr(3, 3)
  // yields the payload "bbb", which is then decoded and parsed as JSON.
  const auto claims_of = [](const std::string& token) {
    const auto a = token.find('.'), b = token.rfind('.');
    return zintra_core::Json::parse(*zintra_core::text::base64url_decode(token.substr(a + 1, b - a - 1)));
  };
  // The identity and the room grant must be the same on both attempts, so that a retry comes back
  // as the same participant in the same room.
  EXPECT_EQ(claims_of(backend->tokens[0])["sub"], claims_of(backend->tokens[1])["sub"]);
  EXPECT_EQ(claims_of(backend->tokens[0])["video"], claims_of(backend->tokens[1])["video"]);
}

TEST_F(LiveKitTest, RoomCallbacksAfterTheConversationAreDroppedWithoutHarm) {
  auto input = std::make_shared<ScriptedInputStreamer>(terminate_only());
  const auto inputs = inputs_of(input);
  const auto outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  {
    // The inner block destroys the session before the callbacks are fired, while the backend,
    // owned by the fixture, lives on with the handlers registered in it.
    LiveKitRealtimeSession session(session_options());
    zc::syncify(run_with_deadline(session.start(inputs, outputs)));
  }
  // The orchestrator and its scope are gone; the room still holds the callbacks.
  ASSERT_TRUE(backend->has_text_handler("lk.transcription"));
  // The callbacks are fired from inside a running coroutine; an exception from either would leave
  // through syncify and fail the test.
  zc::syncify([&]() -> Task<void> {
    backend->fire_track_subscribed(
        std::make_shared<zintra_test_support::FakeRemoteTrack>(livekit::TrackKind::KIND_AUDIO, "agent"),
        std::make_shared<zintra_test_support::FakeRemoteTrackPublication>(),
        std::make_shared<zintra_test_support::FakeRemoteParticipant>("agent"));
    livekit::TextStreamInfo info{.topic = "lk.transcription", .attributes = std::nullopt};
    backend->fire_text_stream("lk.transcription",
                              std::make_shared<zintra_test_support::FakeTextStreamReader>(info, std::vector<std::string>{"hi"}),
                              "agent");
    co_return;
  }());
  // A handler that still acted on the track would have opened an audio stream for "agent".
  EXPECT_EQ(backend->count("create_audio_stream agent"), 0);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::livekit_test
