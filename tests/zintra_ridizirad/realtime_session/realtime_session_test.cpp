/*
 * Runs whole realtime sessions against recording streamers and scripted attempts, and checks what
 * start prepares, when it retries and how it ends. Each coroutine test is driven to its end by
 * syncify; tests that must act during a conversation put start in a task of its own and join it
 * later. A capturing subclass shows the lists and state handed to an attempt, while the echo
 * session plays scripted outcomes or a real exchange of events. Endings are judged by the error,
 * the close calls the streamers recorded and the log line for success.
 */
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <pty.h>
#include <unistd.h>

#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/package.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/package.hpp"
#include "zintra_ridizirad/realtime_session/package.hpp"
#include "zintra_ridizirad/testing/keyboard_input_override.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace zintra_ridizirad::exceptions;

using input_streamer::EventInputStreamer;
using input_streamer::KeyboardInputOverrideForTests;
using input_streamer::KeyboardInputStreamer;
using output_streamer::ConsoleOutputStreamer;
using output_streamer::EventOutputStreamer;
using test_kit::Attempt;
using test_kit::EchoRealtimeSession;
using test_kit::quick_retries;
using test_kit::RecordingInputStreamer;
using test_kit::RecordingOutputStreamer;
using test_kit::run_with_deadline;
using test_kit::start_task;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

// These texts must match the session's wording exactly: this one is compared with a caught error,
// the next with captured log records.
constexpr const char* kEmpty = "IO streamers cannot be empty. Provide at least one IO streamer and retry.";
constexpr const char* kSuccess = "Conversation ended successfully.";

static_assert(std::is_abstract_v<BaseRealtimeSession>);

// A session that only records what start hands to its attempt.
class CapturingSession : public BaseRealtimeSession {
 public:
  using BaseRealtimeSession::BaseRealtimeSession;
  // Overwritten by each start, so a test must copy out what it wants to compare between calls.
  InputStreamers inputs;
  OutputStreamers outputs;
  std::shared_ptr<RealtimeState> state;
  // The qualified name bypasses the override below and reaches the base class's own body, which
  // throws RidiziradNotImplementedError.
  Task<void> base_do_start() { return BaseRealtimeSession::do_start({}, {}, nullptr); }

 protected:
  // Ends without an error, so start has nothing to retry and the captured values come from a
  // single attempt.
  Task<void> do_start(InputStreamers i, OutputStreamers o, std::shared_ptr<RealtimeState> s) override {
    inputs = i;
    outputs = o;
    state = std::move(s);
    co_return;
  }
};

TEST(RealtimeSessionTest, StartFillsDefaultsAndRefusesEmptyLists) {
  zc::syncify([]() -> Task<void> {
    CapturingSession session;
    // (none, none): one new keyboard and one new console streamer, new for each call.
    co_await session.start();
    // Throws because the ASSERT macros use a plain return, which a coroutine does not allow. The
    // indexing below needs both elements.
    if (session.inputs.size() != 1u || session.outputs.size() != 1u) throw std::runtime_error("expected one of each");
    EXPECT_NE(std::dynamic_pointer_cast<KeyboardInputStreamer>(session.inputs[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ConsoleOutputStreamer>(session.outputs[0]), nullptr);
    // Holding the first streamer and state keeps them alive, so the second call cannot get new
    // objects at the same addresses and upset the pointer comparisons.
    auto first_input = session.inputs[0];
    auto first_state = session.state;
    co_await session.start();
    EXPECT_NE(session.inputs[0], first_input);
    EXPECT_NE(session.state, first_state);

    // ([], x): refused before the output list is looked at; no state made.
    session.state = nullptr;
    // One missing output list and one that is present but empty. The input list is empty in both
    // rounds, so both must be refused in the same way.
    std::vector<std::optional<OutputStreamers>> output_lists(2);
    output_lists[1].emplace();
    for (auto outputs : output_lists) {
      try {
        auto held86_0 = InputStreamers{};
        co_await session.start(std::move(held86_0), outputs);
        ADD_FAILURE();
      } catch (const RidiziradValueError& e) {
        EXPECT_STREQ(e.what(), kEmpty);
      }
    }
    // The state was cleared before the loop, so null here shows that neither refused call reached
    // the attempt.
    EXPECT_EQ(session.state, nullptr);
    // (none, []): refused after the missing input list passed.
    auto held94_1 = OutputStreamers{};
    EXPECT_THROW(co_await session.start(std::nullopt, std::move(held94_1)), RidiziradValueError);
    EXPECT_EQ(session.state, nullptr);

    // (none, [one]): a new keyboard streamer and the caller's list as it is.
    auto mine = std::make_shared<RecordingOutputStreamer>();
    auto held99_1 = test_kit::outputs_of(mine);
    co_await session.start(std::nullopt, std::move(held99_1));
    EXPECT_NE(std::dynamic_pointer_cast<KeyboardInputStreamer>(session.inputs.at(0)), nullptr);
    // Lists compare by the pointers they hold, so a second list built from the same streamer is
    // equal to the one passed in.
    EXPECT_EQ(session.outputs, test_kit::outputs_of(mine));

    EXPECT_THROW(co_await session.base_do_start(), RidiziradNotImplementedError);
  }());
}

TEST(RealtimeSessionTest, RetryConfigDefaultsAndPassThrough) {
  CapturingSession plain;
  ASSERT_TRUE(plain.retry_config.timeout.has_value());
  EXPECT_EQ(*plain.retry_config.timeout, 3600.0);
  EXPECT_EQ(plain.retry_config.max_retries, 0);
  // A given config replaces the default as a whole: setting only max_retries leaves the timeout
  // empty and does not bring back 3600.
  CapturingSession given(zintra_core::RetryConfig{.max_retries = 2});
  EXPECT_FALSE(given.retry_config.timeout.has_value());
  EXPECT_EQ(given.retry_config.max_retries, 2);
}

TEST(RealtimeSessionTest, RetriesShareTheListsAndTheState) {
  zc::syncify([]() -> Task<void> {
    EchoRealtimeSession session(quick_retries(2));
    // Two retries after the first attempt make three attempts, one for each script. The error of
    // the last one is what the caller gets.
    session.scripts = {Attempt::fail_retryable, Attempt::fail_retryable, Attempt::fail_fatal};
    auto input = std::make_shared<RecordingInputStreamer>();
    auto output = std::make_shared<RecordingOutputStreamer>();
    auto held123_0 = test_kit::inputs_of(input);
    auto held123_1 = test_kit::outputs_of(output);
    EXPECT_THROW(co_await session.start(std::move(held123_0), std::move(held123_1)), RidiziradValueError);
    EXPECT_EQ(session.attempts, 3);
    // Indexes up to 2 are read below, and a failed EXPECT alone would carry on, so a wrong count
    // leaves the coroutine here.
    if (session.attempts != 3) co_return;
    // Each attempt's task owns its lists: the same streamers, in lists of its own.
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(session.seen_input_copies[i], session.seen_input_copies[0]);
      EXPECT_EQ(session.seen_output_copies[i], session.seen_output_copies[0]);
      // The state is made once for each start and not for each attempt, so what one attempt writes
      // to it is there for the next.
      EXPECT_EQ(session.seen_states[i], session.seen_states[0]);
    }
    EXPECT_EQ(session.seen_input_copies[0].at(0), input);
  }());
}

TEST(RealtimeSessionTest, NoAttemptStartsOnATerminatedState) {
  zc::syncify([]() -> Task<void> {
    EchoRealtimeSession session(quick_retries(2, 5.0));
    // Two retries are allowed and the failure is a retryable one, so it is the terminated state
    // that must keep the second script from running.
    session.scripts = {Attempt::terminate_and_fail_retryable, Attempt::run};
    auto input = std::make_shared<RecordingInputStreamer>();
    try {
      auto held141_0 = test_kit::inputs_of(input);
      auto held141_1 = test_kit::outputs_of(std::make_shared<RecordingOutputStreamer>());
      co_await session.start(std::move(held141_0), std::move(held141_1));
      ADD_FAILURE();
    } catch (const ProviderInternalError& e) {
      // The attempt's own error reaches the caller: stopping early neither hides it nor replaces
      // it with another one.
      EXPECT_NE(std::string(e.what()).find("echo model down"), std::string::npos);
    }
    EXPECT_EQ(session.attempts, 1);
  }());
}

TEST(RealtimeSessionTest, TimeLimitAndHostCancellationCloseEveryStreamerOnce) {
  for (bool host_cancels : {false, true}) {
    SCOPED_TRACE(host_cancels ? "host cancels" : "time limit");
    zintra_core::logging::LogCapture logs;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // When the host cancels, the time limit is left empty, so only the cancel can end the
      // hanging attempt. In the other round the limit is 0.2 and no cancel is sent.
      EchoRealtimeSession session(quick_retries(0, host_cancels ? std::optional<double>() : 0.2));
      session.scripts = {Attempt::hang};
      // Kept as locals so that the recorded calls can still be read after start is over.
      auto inputs = test_kit::inputs_of(std::make_shared<RecordingInputStreamer>(), std::make_shared<RecordingInputStreamer>());
      auto outputs = test_kit::outputs_of(std::make_shared<RecordingOutputStreamer>());
      auto task = start_task(ex, session.start(inputs, outputs));
      if (host_cancels) {
        // Gives start a chance to reach the hanging attempt, so the cancel meets a running
        // conversation.
        co_await zc::sleep(0.05);
        task->cancel();
      }
      auto held165_0 = task->join();
      // Joining waits for the end of the task without rethrowing its error, which is read from the
      // task below. The deadline keeps a conversation that does not end from blocking the whole
      // run.
      co_await run_with_deadline(std::move(held165_0));
      if (host_cancels) {
        EXPECT_TRUE(task->cancelled());
      } else {
        EXPECT_THROW(std::rethrow_exception(task->error), zintra_core::TimeoutError);
      }
      // Zero closes would mean a streamer left open after an abnormal end, two that more than one
      // cleanup path had run.
      for (const auto& i : inputs) EXPECT_EQ(std::static_pointer_cast<RecordingInputStreamer>(i)->count("close"), 1);
      EXPECT_EQ(std::static_pointer_cast<RecordingOutputStreamer>(outputs[0])->count("close"), 1);
    }());
    // The success line belongs to normal endings, so neither round may log it.
    EXPECT_FALSE(logs.contains(kSuccess));
  }
}

TEST(RealtimeSessionTest, EchoConversationEndToEnd) {
  zintra_core::logging::LogCapture logs;
  zc::syncify([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    test_kit::CollectingEmitter sink;
    auto pushed = std::make_shared<EventInputStreamer>();
    auto recording_input = std::make_shared<RecordingInputStreamer>();
    auto events = std::make_shared<EventOutputStreamer>(sink.emitter());
    auto recording_output = std::make_shared<RecordingOutputStreamer>();
    EchoRealtimeSession session;
    auto task = start_task(ex, session.start(test_kit::inputs_of(pushed, recording_input),
                                             test_kit::outputs_of(events, recording_output)));
    while (!pushed->input_queue()) co_await zc::sleep(0.001);
    // The loop above waits until the streamer has its queue, so this event goes into a running
    // conversation.
    pushed->push(RealtimeEvent::input_text("hi"));
    while (sink.events().size() < 3) co_await zc::sleep(0.001);
    // One input text gives three outputs in a fixed order: the start marker, the echoed text and
    // the completion event. Waiting for three first keeps this from comparing a partial list.
    EXPECT_EQ(sink.summary(), (std::vector<std::string>{"assistant_transcription_start", "hi",
                                                        "<ActivityEvent:{\"type\":\"text_complete\"}>"}));
    // Termination travels as an ordinary input event and ends start without an error.
    pushed->push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    auto held196_0 = task->join();
    co_await run_with_deadline(std::move(held196_0));
    EXPECT_FALSE(task->error);
    // Closes in order: inputs, then outputs.
    const int input_close = recording_input->calls().back().sequence;
    const int output_close = recording_output->calls().back().sequence;
    EXPECT_EQ(recording_input->calls().back().what, "close");
    EXPECT_EQ(recording_output->calls().back().what, "close");
    EXPECT_LT(input_close, output_close);
    // Once closed, the event streamers no longer hold the session's state.
    EXPECT_EQ(pushed->state(), nullptr);
    EXPECT_EQ(events->state(), nullptr);
  }());
  EXPECT_TRUE(logs.contains(kSuccess));
  // The loop alone would pass with no matching record, which is why the check above comes first.
  for (const auto& r : logs.records()) {
    if (r.text == kSuccess) {
      EXPECT_EQ(r.logger, "zintra_ridizirad.realtime_session.realtime_session");
    }
  }
}

TEST(RealtimeSessionTest, TypingTheQuitCommandEndsStartNormally) {
  int master = -1;
  int slave = -1;
  // A pseudo terminal lets the test type: what is written to master arrives at slave as keyboard
  // input.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    // The override lasts until the end of this block, and the descriptors are closed only after
    // that, so it does not outlive the slave it points to.
    KeyboardInputOverrideForTests seam(slave);
    zintra_core::logging::LogCapture logs;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      EchoRealtimeSession session;
      auto output = std::make_shared<RecordingOutputStreamer>();
      // The missing input list makes start create its default keyboard streamer, the one that
      // reads through the override.
      auto task = start_task(ex, session.start(std::nullopt, test_kit::outputs_of(output)));
      co_await zc::sleep(0.05);
      (void)!::write(master, "hello\n", 6);
      while (output->count("handle:hello") == 0) co_await zc::sleep(0.001);
      (void)!::write(master, "/quit\n", 6);
      // The greeting was seen at the output before the quit command was typed, so only the
      // quitting is left to wait for.
      auto held231_0 = task->join();
      co_await run_with_deadline(std::move(held231_0));
      EXPECT_FALSE(task->error);
    }());
    EXPECT_TRUE(logs.contains(kSuccess));
  }
  ::close(master);
  ::close(slave);
}

// The echo session with its attempt open, as a subclass's own code would call it.
class OpenEchoSession : public EchoRealtimeSession {
 public:
  using EchoRealtimeSession::EchoRealtimeSession;
  using EchoRealtimeSession::do_start;
};

// A conversation's tasks keep their lists: made from temporaries and stored, they run after the
// lists are gone, and the attempt sees the streamers it was given.
TEST(RealtimeSessionTest, StoredTasksOwnTheirStreamers) {
  zc::syncify([]() -> Task<void> {
    OpenEchoSession session;
    session.scripts = {Attempt::fail_fatal};
    auto input = std::make_shared<RecordingInputStreamer>();
    auto output = std::make_shared<RecordingOutputStreamer>();
    // Both tasks are created here and awaited further down. Their list arguments are temporaries
    // that end with each statement, so a task that kept only references would read destroyed lists
    // once it runs.
    auto attempt = session.do_start(test_kit::inputs_of(input, std::make_shared<RecordingInputStreamer>()),
                                    test_kit::outputs_of(output), std::make_shared<RealtimeState>());
    auto conversation = session.start(test_kit::inputs_of(input), test_kit::outputs_of(output));
    // The order of the two awaits fixes the indexes below: the direct attempt is recorded at 0,
    // the one made through start at 1.
    EXPECT_THROW(co_await std::move(attempt), RidiziradValueError);
    EXPECT_THROW(co_await std::move(conversation), RidiziradValueError);
    EXPECT_EQ(session.attempts, 2);
    if (session.attempts != 2) co_return;
    // Only the direct attempt was given two inputs, so the size shows that each run saw its own
    // list.
    EXPECT_EQ(session.seen_input_copies[0].size(), 2u);
    if (session.seen_input_copies[0].size() != 2u) co_return;
    EXPECT_EQ(session.seen_input_copies[0][0], input);
    EXPECT_EQ(session.seen_output_copies[0], test_kit::outputs_of(output));
    EXPECT_EQ(session.seen_input_copies[1], test_kit::inputs_of(input));
  }());
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
