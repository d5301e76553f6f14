// The run loop every provider orchestrator shares, through a minimal orchestrator whose send loop
// records what it forwards and whose other loops wait to be stopped.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace test_kit;
using zintra_core::CancelledError;
using zintra_core::ErrorGroup;

// Switches for the loops and failures a test needs. The defaults give a send, a receive and an
// output loop without a tool loop, so a test names only what differs. The values are copied into
// the orchestrator when it is built, so set them before the conversation runs.
struct Config {
  bool receive_loop = true;
  bool tool_loop = false;
  bool filters = true;
  bool fail_setup = false;
  double fail_receive_after = -1;  // seconds; negative: never
};

// Supplies the hooks that the shared `start` calls. The loops are scripted through `Config`, and
// what the send loop sees is kept in public fields, so a test can read it once the run is over.
class TestOrchestrator : public RealtimeOrchestratorBase {
 public:
  TestOrchestrator(zc::TaskGroupScope& group, std::shared_ptr<RealtimeEventQueue> in,
                   std::shared_ptr<RealtimeEventQueue> out, const InputStreamers& inputs,
                   const OutputStreamers& outputs, std::shared_ptr<RealtimeState> state, Config config)
      : RealtimeOrchestratorBase(group, std::move(in), std::move(out), inputs, outputs, std::move(state),
                                 zintra_core::LoggerManager().get_logger("zintra_ridizirad.test.orchestrator")),
        config_(config) {}

  std::vector<std::string> sent;
  // Size of the task group when the send loop first runs. The send loop is itself one of the
  // pending tasks, so it is part of the count.
  std::size_t tasks_at_first_send = 0;
  bool setup_ran = false;

 protected:
  Task<void> send_model_input() override {
    // Must come before the first `co_await`: once this loop suspends, other tasks may end and the
    // count would no longer show what was started.
    tasks_at_first_send = task_group.pending();
    for (;;) {
      auto getting = input_queue->get();
      RealtimeEvent event = co_await std::move(getting);
      // Termination leaves the loop as a cancellation, which is why a conversation that ends
      // normally has the outcome "cancelled". The check stands before the `push_back`, so the
      // termination event never shows up in `sent`.
      if (event.type == RealtimeEventType::ACTIVITY && RealtimeActivityType::TERMINATION == event.payload())
        throw CancelledError();
      sent.push_back(event.payload());
    }
  }
  Task<void> receive_model_output() override {
    // With a negative delay the loop never returns by itself; it can only be stopped from outside.
    // Zero or more makes it throw after that many seconds.
    if (config_.fail_receive_after < 0) {
      for (;;) co_await zc::sleep(3600.0);
    }
    co_await zc::sleep(config_.fail_receive_after);
    throw RidiziradRuntimeError("receive failed");
  }
  bool has_receive_loop() const override { return config_.receive_loop; }
  Task<void> execute_tool_calling() override {
    // Does no work. It only has to stay pending, so that the tool loop shows up in the task count
    // and has to be stopped at the end.
    for (;;) co_await zc::sleep(3600.0);
  }
  bool has_tool_loop() const override { return config_.tool_loop; }
  Task<void> setup() override {
    setup_ran = true;
    if (config_.fail_setup) throw RidiziradRuntimeError("setup failed");
    // Makes this a coroutine, so a scripted failure reaches whoever awaits `setup` and is not
    // thrown by the call itself.
    co_return;
  }
  bool filters_interruptions() const override { return config_.filters; }

 private:
  Config config_;
};

std::string message_of(const std::exception_ptr& error) {
  return zintra_core::exceptions::describe(error).message;
}

// "ok", "cancelled", "group:[message]..." or "error:message".
std::string outcome_of(const std::exception_ptr& error) {
  if (!error) return "ok";
  // Cancellation is tested before the rethrow, so it gets its own word and does not appear as an
  // "error:" text.
  if (zintra_core::exceptions::is_cancellation(error)) return "cancelled";
  try {
    std::rethrow_exception(error);
  } catch (const ErrorGroup& group) {
    std::string out = "group:";
    // One bracket for each member, so the text also shows how many errors left together: a single
    // failed close gives "group:[close failed]", two would give "group:[close failed][close
    // failed]".
    for (const auto& e : group.errors()) out += "[" + message_of(e) + "]";
    return out;
  } catch (...) {
    return "error:" + message_of(error);
  }
}

// One conversation over fresh queues, run as the provider sessions run theirs: the orchestrator
// in this frame, its loops in a task-group scope.
struct Conversation {
  // Fill in the config, the streamers and any events to be queued beforehand, then call `run`. The
  // queues and the state are shared with the orchestrator and can still be read after it has
  // ended.
  Config config;
  InputStreamers inputs;
  OutputStreamers outputs;
  std::shared_ptr<RealtimeEventQueue> input_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeEventQueue> output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  // Empty until `converse` is inside the task-group scope, because the constructor needs the
  // group. It outlives that group so that tests can check it afterwards; by then only its recorded
  // results should be read, not anything that uses the group.
  std::optional<TestOrchestrator> orchestrator;
  std::string outcome;
  // Tasks still pending in the group when `start` returned or raised (the group itself ends with
  // the conversation, so it is read inside).
  std::size_t pending_after_start = 0;

  Task<void> converse() {
    // The lambda captures by reference. That holds because `running` is awaited to its end in this
    // frame, so the captured members outlive the scope.
    auto running = zc::task_group_scope(co_await boost::asio::this_coro::executor,
                                        [&](zc::TaskGroupScope& group) -> Task<void> {
                                          orchestrator.emplace(group, input_queue, output_queue, inputs, outputs,
                                                               state, config);
                                          auto starting = orchestrator->start();
                                          try {
                                            co_await std::move(starting);
                                          } catch (...) {
                                            pending_after_start = group.pending();
                                            // The error must go on to the scope, which reports it
                                            // as a group. Swallowed here, a failed start would
                                            // look like "ok".
                                            throw;
                                          }
                                          pending_after_start = group.pending();
                                        });
    co_await std::move(running);
  }

  // Runs the conversation beside `driver` (a task of its own, outside the group) and records how
  // it ended. The driver gets the conversation's task to cancel it.
  void run(std::function<Task<void>(Conversation&, StartedTask&)> driver) {
    // State comes in through parameters, which live in the coroutine frame. The driver is taken by
    // value for the same reason: one with captures, such as the `outside` flag in the clean-up
    // test, still reads them after it has been suspended, so its function object must live until
    // the driver is joined.
    zc::syncify([](Conversation& c, std::function<Task<void>(Conversation&, StartedTask&)> driver) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The deadline turns a conversation that hangs into a failed test. It covers only the
      // conversation, so a driver has to come to its own end, even when the conversation is
      // already over.
      auto task = start_task(ex, run_with_deadline(c.converse()));
      auto driving = start_task(ex, driver(c, *task));
      co_await task->join();
      co_await driving->join();
      // Read only after the join, when the task's error is final.
      c.outcome = outcome_of(task->error);
    }(*this, std::move(driver)));
  }
};

Task<void> drained(Conversation& c) {
  while (!c.output_queue->empty()) co_await yield_rounds(1);
  // An empty queue only means that the last event was taken, not that it was handled. The extra
  // rounds let handlers without timed waits finish; a test with slow handlers has to wait for
  // their "handled:" record first.
  co_await yield_rounds(10);
}

// Termination goes in last because it ends the whole conversation: sent earlier, it could stop the
// output loop before the queued events had reached the streamers.
Task<void> terminate_when_drained(Conversation& c, StartedTask&) {
  co_await drained(c);
  c.input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
}

std::vector<std::string> handled(const RecordingOutputStreamer& streamer) {
  std::vector<std::string> out;
  // The colon matters: the prefix matches "handle:e1" but not the completion record "handled:e1".
  // Cutting seven characters leaves "e1".
  for (const auto& call : streamer.calls())
    if (call.what.starts_with("handle:")) out.push_back(call.what.substr(7));
  return out;
}

// While the flag is set and the filter is on, output audio, output text and input transcriptions
// are dropped, but activities pass. An interruption also clears the flag. In the third case
// "heard" is dropped, the interruption passes and clears the flag, and so "after" gets through.
TEST(RealtimeOrchestrator, InterruptionRuleTable) {
  struct Case {
    const char* name;
    bool flag;
    bool filters;
    std::vector<RealtimeEvent> events;
    std::vector<std::string> handled;
    bool flag_after;
  };
  const auto audio = [](std::string bytes) { return RealtimeEvent::output_audio(Bytes{std::move(bytes)}); };
  const auto activity = [](RealtimeActivityType a) { return RealtimeEvent::activity(a); };
  const std::vector<Case> cases = {
      {"an interruption while the flag is clear passes and leaves it clear", false, true,
       {activity(RealtimeActivityType::INTERRUPTION), RealtimeEvent::output_text("next")},
       {"interruption", "next"}, false},
      {"text_complete between dropped audio passes; the flag stays set", true, true,
       {audio("a1"), activity(RealtimeActivityType::TEXT_COMPLETE), audio("a2")}, {"text_complete"}, true},
      {"an input transcription is dropped like output audio; an interruption clears the flag", true, true,
       {RealtimeEvent::input_text("heard"), activity(RealtimeActivityType::INTERRUPTION),
        RealtimeEvent::output_text("after")},
       {"interruption", "after"}, false},
      {"tool activities are never dropped", true, true,
       {activity(RealtimeActivityType::TOOL_CALL), RealtimeEvent::output_text("x"),
        activity(RealtimeActivityType::TOOL_CALL_COMPLETE)},
       {"tool_call", "tool_call_complete"}, true},
      {"without the filter every event passes and the flag is left alone", true, false,
       {audio("a1"), activity(RealtimeActivityType::INTERRUPTION), audio("a2")}, {"a1", "interruption", "a2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation;
    conversation.config.filters = c.filters;
    auto output = std::make_shared<RecordingOutputStreamer>();
    conversation.inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
    conversation.outputs = outputs_of(output);
    // The flag and all events are in place before the run starts, so the first event already meets
    // the flag the case asks for and the result does not depend on timing.
    zc::syncify(conversation.state->set_interruption(c.flag));
    for (const auto& event : c.events) conversation.output_queue->put_nowait(event);
    conversation.run(terminate_when_drained);
    EXPECT_EQ(handled(*output), c.handled);
    EXPECT_EQ(zc::syncify(conversation.state->get_interruption()), c.flag_after);
    EXPECT_EQ(conversation.outcome, "cancelled");
    // The outcome alone would not prove a normal end, as an outside cancellation also reads
    // "cancelled".
    EXPECT_TRUE(conversation.orchestrator->ended_on_termination());
  }
}

TEST(RealtimeOrchestrator, OutputStreamersHandleOneEventAtATimeInListOrder) {
  Conversation c;
  // The delay exposes overlap: if the streamers ran side by side, "B handle:e1" would be recorded
  // before "A handled:e1".
  auto a = std::make_shared<RecordingOutputStreamer>(StreamerScript{.handle_delay = 0.005});
  auto b = std::make_shared<RecordingOutputStreamer>(StreamerScript{.handle_delay = 0.005});
  c.inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  c.outputs = outputs_of(a, b);
  c.output_queue->put_nowait(RealtimeEvent::output_text("e1"));
  c.output_queue->put_nowait(RealtimeEvent::output_text("e2"));
  c.run([](Conversation& c, StartedTask& t) -> Task<void> {
    // B finishing e2 is the last step expected. The queue is already empty once e2 is taken, so
    // `drained` alone could send the termination while a 5 ms handler is still waiting.
    while (static_cast<const RecordingOutputStreamer&>(*c.outputs[1]).count("handled:e2") == 0)
      co_await zc::sleep(0.002);
    co_await terminate_when_drained(c, t);
  });
  std::vector<CallRecord> calls;
  for (const auto& call : a->calls()) calls.push_back({"A " + call.what, call.sequence});
  for (const auto& call : b->calls()) calls.push_back({"B " + call.what, call.sequence});
  // The sequence numbers order calls across streamers, which is what allows two separate
  // recordings to be merged into one.
  std::sort(calls.begin(), calls.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
  std::vector<std::string> order;
  // Searching for "handle" keeps both the start and the completion records and leaves out calls
  // such as "initialize" and "close".
  for (const auto& call : calls)
    if (call.what.find("handle") != std::string::npos) order.push_back(call.what);
  EXPECT_EQ(order, (std::vector<std::string>{"A handle:e1", "A handled:e1", "B handle:e1", "B handled:e1",
                                             "A handle:e2", "A handled:e2", "B handle:e2", "B handled:e2"}));
}

TEST(RealtimeOrchestrator, RunsTheLoopsAndOneTaskPerInputStreamer) {
  struct Case {
    const char* name;
    Config config;
    int inputs;
    std::size_t tasks;
  };
  // Expected tasks are the input streamers plus the loops. Three inputs with the tool loop give 3
  // + 4: send, receive, output and tool. Two inputs without the receive loop give 2 + 2: send and
  // output. Output streamers add none, since a single loop serves them.
  const std::vector<Case> cases = {
      {"send, receive, output (OpenAI)", {}, 1, 1 + 3},
      {"with the tool loop (Google, xAI with tools)", {.tool_loop = true}, 3, 3 + 4},
      {"no receive loop (LiveKit)", {.receive_loop = false}, 2, 2 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation;
    conversation.config = c.config;
    for (int i = 0; i < c.inputs; ++i) conversation.inputs.push_back(std::make_shared<RecordingInputStreamer>());
    conversation.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
    // Queued before the run, so it stands ahead of the termination event in the same queue and is
    // forwarded before the send loop ends.
    conversation.input_queue->put_nowait(RealtimeEvent::input_text("hello"));
    conversation.run(terminate_when_drained);
    EXPECT_EQ(conversation.orchestrator->tasks_at_first_send, c.tasks);
    EXPECT_EQ(conversation.orchestrator->sent, std::vector<std::string>{"hello"});
    // Each input streamer is started once and closed once, even though its task ends by
    // cancellation.
    for (const auto& input : conversation.inputs) {
      const auto& recording = static_cast<const RecordingInputStreamer&>(*input);
      EXPECT_EQ(recording.count("stream_input"), 1);
      EXPECT_EQ(recording.count("close"), 1);
    }
    EXPECT_EQ(conversation.outcome, "cancelled");
  }
}

// Every streamer's calls, in the order they happened across streamers.
std::vector<std::string> timeline(const Conversation& c) {
  std::vector<CallRecord> calls;
  // The casts hold because these tests put only recording streamers in the lists. Labels count
  // from one, so `inputs[0]` appears as "in1".
  for (std::size_t i = 0; i < c.inputs.size(); ++i)
    for (const auto& call : static_cast<const RecordingInputStreamer&>(*c.inputs[i]).calls())
      calls.push_back({"in" + std::to_string(i + 1) + " " + call.what, call.sequence});
  for (std::size_t i = 0; i < c.outputs.size(); ++i)
    for (const auto& call : static_cast<const RecordingOutputStreamer&>(*c.outputs[i]).calls())
      calls.push_back({"out" + std::to_string(i + 1) + " " + call.what, call.sequence});
  std::sort(calls.begin(), calls.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.what);
  return out;
}

bool all_closed(const Conversation& c) {
  // Being closed is judged by what a streamer has let go of: an input must hold neither queue nor
  // state, an output no state.
  for (const auto& input : c.inputs)
    if (input->input_queue() || input->state()) return false;
  for (const auto& output : c.outputs)
    if (output->state()) return false;
  return true;
}

TEST(RealtimeOrchestrator, AFailingInitializeClosesEveryStreamerAndStartsNoTask) {
  Conversation c;
  c.inputs = inputs_of(std::make_shared<RecordingInputStreamer>(),
                       std::make_shared<RecordingInputStreamer>(StreamerScript{.fail_initialize = true}),
                       std::make_shared<RecordingInputStreamer>());
  c.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  c.run([](Conversation&, StartedTask&) -> Task<void> { co_return; });
  // Initialisation stops at the second input, so in3 and out1 are never initialised, yet all four
  // are closed in list order, inputs first. A streamer's `close` must therefore cope with an
  // initialisation that failed or never took place.
  EXPECT_EQ(timeline(c), (std::vector<std::string>{"in1 initialize", "in2 initialize", "in1 close", "in2 close",
                                                   "in3 close", "out1 close"}));
  // Streamers are initialised before any loop is started, so a failure here leaves nothing in the
  // group to stop.
  EXPECT_EQ(c.pending_after_start, 0u);
  EXPECT_EQ(c.outcome, "group:[initialize failed]");
  EXPECT_TRUE(all_closed(c));
}

TEST(RealtimeOrchestrator, AFailingSetupTouchesNoStreamer) {
  Conversation c;
  c.config.fail_setup = true;
  c.inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  c.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  c.run([](Conversation&, StartedTask&) -> Task<void> { co_return; });
  // Setup comes before the first `initialize`. When it fails there is nothing to undo, so not even
  // `close` is called.
  EXPECT_TRUE(timeline(c).empty());
  EXPECT_EQ(c.outcome, "group:[setup failed]");
}

TEST(RealtimeOrchestrator, AFailingHandleEndsTheConversationAndClosesInputsFirst) {
  Conversation c;
  c.inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  c.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>(StreamerScript{.fail_handle = true}),
                         std::make_shared<RecordingOutputStreamer>());
  c.output_queue->put_nowait(RealtimeEvent::output_text("boom"));
  // The driver has nothing to do, because the failing handler ends the conversation without a
  // termination event.
  c.run([](Conversation&, StartedTask&) -> Task<void> { co_return; });
  const auto calls = timeline(c);
  // Only the tail is compared, as the calls before it are not the point of this test. It needs at
  // least three recorded calls, which the closes of the three streamers provide.
  const std::vector<std::string> closes(calls.end() - 3, calls.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"in1 close", "out1 close", "out2 close"}));
  EXPECT_EQ(c.outcome, "group:[handle failed]");
  EXPECT_FALSE(c.orchestrator->ended_on_termination());
  EXPECT_TRUE(all_closed(c));
}

TEST(RealtimeOrchestrator, AFailingCloseStopsNoOtherCloseAndItsErrorLeaves) {
  // Has to exist before the run, or the error logged during the clean-up would be missed.
  zintra_core::logging::LogCapture capture;
  Conversation c;
  // The first and third inputs fail with a good one between them and two outputs after them, so
  // stopping at either failure would leave a streamer open.
  c.inputs = inputs_of(std::make_shared<RecordingInputStreamer>(StreamerScript{.fail_close = true}),
                       std::make_shared<RecordingInputStreamer>(),
                       std::make_shared<RecordingInputStreamer>(StreamerScript{.fail_close = true}));
  c.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>(), std::make_shared<RecordingOutputStreamer>());
  c.run(terminate_when_drained);
  EXPECT_TRUE(all_closed(c));
  // One bracket: a single close error leaves, and it takes the place of the "cancelled" that the
  // termination would otherwise give.
  EXPECT_EQ(c.outcome, "group:[close failed]");
  // The second failure is logged with its error, not lost.
  const auto errors = capture.texts(zintra_core::logging::Level::error);
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to close 'RecordingInputStreamer'.\nRidiziradRuntimeError: close failed");
}

TEST(RealtimeOrchestrator, ACancellationDuringTheCleanUpWaitsForEveryClose) {
  struct Case {
    const char* name;
    bool cancel_from_outside;
    double fail_receive_after;
    std::string outcome;
  };
  // Termination is sent at once in both cases, so the closes are already running when the
  // disturbance comes. In the second, the receive loop throws after 20 ms, inside the first 50 ms
  // close; the remaining closes still have to finish, and the loop's error becomes the outcome.
  const std::vector<Case> cases = {
      {"start cancelled from outside while a close takes 50 ms", true, -1, "cancelled"},
      {"a loop fails while a close takes 50 ms", false, 0.02, "group:[receive failed]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation c;
    c.config.fail_receive_after = k.fail_receive_after;
    const StreamerScript slow{.close_delay = 0.05};
    c.inputs = inputs_of(std::make_shared<RecordingInputStreamer>(slow), std::make_shared<RecordingInputStreamer>(slow));
    c.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>(slow));
    const bool outside = k.cancel_from_outside;
    c.run([outside](Conversation& c, StartedTask& task) -> Task<void> {
      c.input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
      // Waiting for the recorded "close" places the cancellation inside the 50 ms delay.
      // Cancelling earlier would test an ordinary cancellation and not one during the clean-up.
      const auto& first = static_cast<const RecordingInputStreamer&>(*c.inputs[0]);
      while (first.count("close") == 0) co_await zc::sleep(0.001);
      if (outside) task.cancel();
    });
    EXPECT_TRUE(all_closed(c));
    EXPECT_EQ(c.outcome, k.outcome);
  }
}

TEST(RealtimeOrchestrator, TheNormalEndIsToldFromAnOutsideCancellation) {
  Conversation normal;
  normal.inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  normal.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  normal.run(terminate_when_drained);
  EXPECT_TRUE(normal.orchestrator->ended_on_termination());

  Conversation cancelled;
  cancelled.inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  cancelled.outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  cancelled.run([](Conversation&, StartedTask& task) -> Task<void> {
    // Gives the conversation time to build its orchestrator, which the checks below dereference.
    // No termination event is queued, so the cancellation is the only thing that ends this run.
    co_await yield_rounds(10);
    task.cancel();
  });
  EXPECT_EQ(cancelled.outcome, "cancelled");
  EXPECT_FALSE(cancelled.orchestrator->ended_on_termination());
  EXPECT_TRUE(all_closed(cancelled));
}

// The kit's in-process socket stands in for the provider websocket in orchestrator tests: what
// the peer pushes comes out of `next` in order, a send may be answered at once, an end is final.
TEST(ScriptedMessageSocket, PlaysThePeerAndRecordsWhatWasSent) {
  ScriptedMessageSocket socket;
  // Only text is answered, so of the two sends below just "hello" produces an "ack:hello" to
  // receive.
  socket.on_send = [](const ScriptedMessageSocket::Message& message, ScriptedMessageSocket& peer) {
    if (!message.binary) peer.push_text("ack:" + message.data);
  };
  socket.push_binary(std::string("\x01\x02", 2));
  std::vector<ScriptedMessageSocket::Message> received;
  std::string refused;
  // The socket is passed twice: as the interface that the code under test would use, and as its
  // own type, because `push_end` belongs to the peer's side.
  zc::syncify([](zintra_clients::transport::MessageSocket& ws, std::vector<ScriptedMessageSocket::Message>& received,
                 ScriptedMessageSocket& socket, std::string& refused) -> Task<void> {
    std::string hello = "hello", audio = "pcm";
    co_await ws.send_text(hello);
    co_await ws.send_binary(audio);
    // The end queues up behind the binary message and the acknowledgement, so both are still
    // delivered before `next` returns empty.
    socket.push_end();
    for (;;) {
      auto next = ws.next();
      auto message = co_await std::move(next);
      if (!message) break;
      received.push_back(*message);
    }
    // A further `next` after the end must return empty again and not wait for more input.
    auto again = ws.next();
    const auto after_end = co_await std::move(again);
    // A fatal `ASSERT_` macro would not compile here, since it uses a plain `return`, which a
    // coroutine may not contain.
    EXPECT_FALSE(after_end);
    co_await ws.close(1000, "");
    try {
      co_await ws.send_text(hello);
    } catch (const zintra_core::RuntimeError& e) {
      // Stays empty if the send does not throw, so the final comparison also catches a send that
      // is wrongly accepted.
      refused = e.message();
    }
  }(socket, received, socket, refused));
  using Message = ScriptedMessageSocket::Message;
  EXPECT_EQ(received, (std::vector<Message>{{std::string("\x01\x02", 2), true}, {"ack:hello", false}}));
  // "hello" appears once, which shows that the send refused after the close is not recorded.
  EXPECT_EQ(socket.sent, (std::vector<Message>{{"hello", false}, {"pcm", true}}));
  EXPECT_EQ(socket.close_code, 1000);
  EXPECT_EQ(refused, "send on a closed socket");
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
