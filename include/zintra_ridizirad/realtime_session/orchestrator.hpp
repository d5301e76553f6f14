#pragma once
// [BETA] The run loop that every provider orchestrator shares: the fields each holds, `start`
// (streamers initialized, the loops run as tasks of the session's task group, every streamer
// closed at the end) and the output loop `stream_output`. A provider orchestrator derives from it
// and supplies its own loops through the hooks below.
//
// One orchestrator serves one provider connection. The session makes it in storage that outlives
// the task-group scope (its `do_start` frame), since the loops are the scope's children and are
// joined only when the scope ends:
//
//   std::optional<XAIRealtimeOrchestrator> orchestrator;
//   auto running = task_group_scope(ex, [&](TaskGroupScope& g) -> Task<void> {
//     orchestrator.emplace(socket, g, input_queue, output_queue, inputs, outputs, state, tools, logger());
//     co_await orchestrator->start();
//   });
//
// `start` never returns normally: it ends with CancelledError when the send loop ends on a
// TERMINATION activity (the conversation's normal end, `ended_on_termination()`), or with the
// error or cancellation that stopped it. How a session tells the normal end from a cancellation
// delivered from outside is in docs/SUBSYSTEMS.md ("Realtime sessions").
//
// Whatever ends a conversation, the output the session had received by then is handed to the
// output streamers before any of them is closed (the drain): a server's close, a broken
// connection (its error raised once the drain is over), TERMINATION from an input streamer and
// the attempt's time limit. A cancellation from outside stops at once, without a drain.
#include <cstddef>
#include <exception>
#include <memory>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

namespace zintra_core::concurrency {
class TaskGroupScope;
}

namespace zintra_ridizirad::realtime_session {

class RealtimeOrchestratorBase {
 public:
  virtual ~RealtimeOrchestratorBase();
  RealtimeOrchestratorBase(const RealtimeOrchestratorBase&) = delete;
  RealtimeOrchestratorBase& operator=(const RealtimeOrchestratorBase&) = delete;

  // The conversation over this connection:
  // 1. `setup()`; its failure leaves at once, with no streamer touched.
  // 2. Input streamers initialized in list order, then output streamers (guarded from here).
  // 3. Tasks of the scope, created in this order: the send loop (kept), the receive loop (when
  //    `has_receive_loop()`), the output loop, the tool loop (when `has_tool_loop()`), one
  //    `stream_input` per input streamer. They start once `start` suspends in step 4.
  //    The send, receive and tool loops' errors are held until the drain is over: such a loop
  //    ends the conversation at once, then raises its error behind the output it received (the
  //    output bound's RealtimeOutputOverflowError excepted: it leaves at once). A send that fails
  //    once the receive loop has seen the connection's end, or once another loop failed, is part
  //    of that end and raises nothing of its own.
  // 4. Await the end of the send loop (TERMINATION, or its own error), or of a receive or tool
  //    loop that failed.
  // 5. The drain, after 4 and after a cancellation that is the attempt's time limit: the output
  //    loop finishes the event it holds, then the events that were waiting at the end are handed
  //    on in order, under the interruption rule. Events queued after the end are not. One event
  //    (every streamer's `handle` of it) may take `output_drain_timeout` seconds; past that the
  //    drain is cut, logged at warning with the number of events dropped
  //    (`dropped_output_events()`). A cancellation from outside skips the drain (the output loop
  //    is cancelled) or cuts it short; a `handle` that fails ends the drain with its error.
  // 6. However 2 to 5 ended: every input streamer's `close` in list order, then every output
  //    streamer's, each awaited whatever the others did. A cancellation that arrives meanwhile is
  //    held until the last close has returned and raised then. The first error of a close leaves
  //    `start` in place of what was leaving it (later close errors are logged); without one, the
  //    error of a failed `handle` in the drain, else the outcome of 2 to 4, leaves. The held
  //    errors of step 3 leave through the task group once the drain is over.
  zintra_core::Task<void> start();
  // The output loop: each event of `output_queue`, in order, to every output streamer in list
  // order, one `handle` at a time. When `filters_interruptions()`: while the state's interruption
  // flag is set only activity events pass (tested as each event is taken), and an INTERRUPTION
  // activity clears the flag before it is handed on. Catches nothing; ends only when the drain
  // (`start`, step 5) asks it to, between two events.
  zintra_core::Task<void> stream_output();
  // True once the send loop has ended by raising CancelledError itself (its answer to a
  // TERMINATION activity), not through a cancellation that reached its task, with no loop failed.
  bool ended_on_termination() const noexcept { return ended_on_termination_; }
  // The output events the drain gave up on (0 when it handed on everything or did not run).
  std::size_t dropped_output_events() const noexcept;

  zintra_core::concurrency::TaskGroupScope& task_group;
  std::shared_ptr<RealtimeEventQueue> input_queue;
  std::shared_ptr<RealtimeEventQueue> output_queue;
  // Owned by the caller and borrowed for the conversation.
  const InputStreamers& input_streamers;
  const OutputStreamers& output_streamers;
  std::shared_ptr<RealtimeState> state;
  zintra_core::Logger logger;  // the session's

  // The drain's bound on one output event: a streamer that plays audio as it comes takes a chunk's
  // playing time (a fraction of a second for the providers' chunks); one that has not returned
  // within this is taken to hang.
  static constexpr double DEFAULT_OUTPUT_DRAIN_TIMEOUT = 5.0;
  // Seconds one output event may take during the drain (step 5): taken at construction from the
  // `output_drain_timeout` of the session whose attempt makes the orchestrator, else
  // DEFAULT_OUTPUT_DRAIN_TIMEOUT.
  double output_drain_timeout;

 protected:
  RealtimeOrchestratorBase(zintra_core::concurrency::TaskGroupScope& task_group,
                           std::shared_ptr<RealtimeEventQueue> input_queue,
                           std::shared_ptr<RealtimeEventQueue> output_queue, const InputStreamers& input_streamers,
                           const OutputStreamers& output_streamers, std::shared_ptr<RealtimeState> state,
                           zintra_core::Logger logger);

  // The send loop: takes input events and forwards them to the provider; on a TERMINATION
  // activity it raises CancelledError (that event is not sent). Never returns normally.
  virtual zintra_core::Task<void> send_model_input() = 0;
  // The receive loop: provider messages to output events. The base body raises
  // RidiziradNotImplementedError; a member without one answers false to `has_receive_loop()`.
  virtual zintra_core::Task<void> receive_model_output();
  virtual bool has_receive_loop() const { return true; }
  // The tool loop, started only when `has_tool_loop()` (false in the base); the base body raises
  // RidiziradNotImplementedError.
  virtual zintra_core::Task<void> execute_tool_calling();
  virtual bool has_tool_loop() const { return false; }
  // Runs first, outside the guarded region (nothing in the base).
  virtual zintra_core::Task<void> setup();
  // Whether the output loop applies the interruption rule (true in the base).
  virtual bool filters_interruptions() const { return true; }

 private:
  struct Ending;

  zintra_core::Task<void> run_send_loop();
  zintra_core::Task<void> run_until_drained(zintra_core::Task<void> loop, bool receives);
  zintra_core::Task<void> run_output_loop();
  zintra_core::Task<void> deliver(RealtimeEvent event);
  zintra_core::Task<void> drain_output();
  void give_up_output(std::size_t dropped);
  zintra_core::Task<void> close_streamers(std::exception_ptr outcome, bool& held);
  std::unique_ptr<Ending> ending_;
  bool ended_on_termination_ = false;
};

// The end of a session's conversation over one connection, once its task-group scope has been left
// with `outcome`: `closing` (the connection's close) runs however the conversation ended, its own
// error dropped (a connection that already broke has nothing left to close; the outcome tells
// why). Then errors of the conversation win; a cancellation is the normal end, logged
// "Conversation ended successfully." (unless the drain dropped output), only when the send loop
// ended it on TERMINATION and nothing cancelled the session from outside; otherwise CancelledError. `orchestrator` is null when the
// scope failed before making one. The session reads `cancelled_from_outside` and resets its
// cancellation state first (a cancelled coroutine could not even start this one):
//
//   const auto cancellation = co_await asio::this_coro::cancellation_state;
//   const bool cancelled_from_outside = cancellation.cancelled() != asio::cancellation_type::none;
//   co_await zc::reset_cancellation();
//   auto ending = end_conversation(outcome, cancelled_from_outside, orchestrator ? &*orchestrator : nullptr,
//                                  ws->close(), logger());
//   co_await std::move(ending);
zintra_core::Task<void> end_conversation(std::exception_ptr outcome, bool cancelled_from_outside,
                                         const RealtimeOrchestratorBase* orchestrator, zintra_core::Task<void> closing,
                                         zintra_core::Logger logger);

}  // namespace zintra_ridizirad::realtime_session
