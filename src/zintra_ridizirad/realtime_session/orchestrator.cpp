#include "zintra_ridizirad/realtime_session/orchestrator.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "session_kit.hpp"
#include "streamer_kit.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session {

namespace asio = boost::asio;

namespace {

// The clean-up's cancellation filter: every cancellation that reaches the task is noted and none
// reaches the close being awaited.
struct HoldCancellation {
  bool* held;
  asio::cancellation_type operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) *held = true;
    return asio::cancellation_type::none;
  }
};

// Awaits every streamer's `close` in list order, each whatever the others did; `failed` has each
// error with the streamer's class name.
template <class Streamers, class Failed>
Task<void> close_each(const Streamers& streamers, Failed& failed) {
  for (const auto& streamer : streamers) {
    auto closing = detail::error_of(streamer->close());
    const std::exception_ptr error = co_await std::move(closing);
    if (error) failed(error, streamer->class_name());
  }
}

}  // namespace

// What the loops and the drain share about the conversation's end.
struct RealtimeOrchestratorBase::Ending {
  zc::AsyncEvent over;         // the send loop has ended, or a receive or tool loop has failed
  zc::AsyncEvent drained;      // the drain is over (or skipped): held errors may leave
  zc::AsyncEvent output_left;  // the output loop has ended, however
  std::optional<zc::TaskHandle<void>> output;
  bool stop_output = false;    // the output loop stops before its next event
  bool output_parked = false;  // the output loop waits on the empty queue
  bool output_failed = false;  // a streamer's `handle` failed in the output loop
  // The event the output loop was handed just as it was stopped: the drain's first.
  std::optional<RealtimeEvent> handed_back;
  bool stream_ended = false;  // the receive loop saw the connection's normal end
  bool loop_failed = false;   // the send, receive or tool loop failed
  std::size_t dropped = 0;
};

RealtimeOrchestratorBase::RealtimeOrchestratorBase(zc::TaskGroupScope& task_group_,
                                                   std::shared_ptr<RealtimeEventQueue> input_queue_,
                                                   std::shared_ptr<RealtimeEventQueue> output_queue_,
                                                   const InputStreamers& input_streamers_,
                                                   const OutputStreamers& output_streamers_,
                                                   std::shared_ptr<RealtimeState> state_, zintra_core::Logger logger_)
    : task_group(task_group_),
      input_queue(std::move(input_queue_)),
      output_queue(std::move(output_queue_)),
      input_streamers(input_streamers_),
      output_streamers(output_streamers_),
      state(std::move(state_)),
      logger(std::move(logger_)),
      output_drain_timeout(detail::attempt_settings().get().output_drain_timeout),
      ending_(std::make_unique<Ending>()) {}

RealtimeOrchestratorBase::~RealtimeOrchestratorBase() = default;

Task<void> RealtimeOrchestratorBase::receive_model_output() {
  throw exceptions::RidiziradNotImplementedError();
  co_return;
}

Task<void> RealtimeOrchestratorBase::execute_tool_calling() {
  throw exceptions::RidiziradNotImplementedError();
  co_return;
}

Task<void> RealtimeOrchestratorBase::setup() { co_return; }

std::size_t RealtimeOrchestratorBase::dropped_output_events() const noexcept { return ending_->dropped; }

Task<void> RealtimeOrchestratorBase::start() {
  auto preparing = setup();
  co_await std::move(preparing);
  std::exception_ptr outcome;
  bool drain = false;
  try {
    for (const auto& streamer : input_streamers) {
      auto initializing = streamer->initialize(state, input_queue);
      co_await std::move(initializing);
    }
    for (const auto& streamer : output_streamers) {
      auto initializing = streamer->initialize(state);
      co_await std::move(initializing);
    }
    task_group.create_task(run_send_loop());
    if (has_receive_loop()) task_group.create_task(run_until_drained(receive_model_output(), true));
    ending_->output = task_group.create_task(run_output_loop());
    if (has_tool_loop()) task_group.create_task(run_until_drained(execute_tool_calling(), false));
    for (const auto& streamer : input_streamers) task_group.create_task(streamer->stream_input());
    auto waiting = ending_->over.wait();
    co_await std::move(waiting);
    drain = true;
    // The send loop's own end; a loop's held error leaves through the group once the drain is over.
    outcome = std::make_exception_ptr(zintra_core::CancelledError());
  } catch (...) {
    outcome = std::current_exception();
    // A cancellation from outside stops at once; the attempt's time limit lets the output that
    // was received go first. (A failed output loop has cancelled the group: nothing to drain.)
    drain = zintra_core::exceptions::is_cancellation(outcome) && detail::attempt_time_is_up() && ending_->output &&
            !ending_->output_failed;
  }
  if (drain) {
    // The time limit's cancellation has reached this task: the drain could not wait otherwise. A
    // cancellation that arrives during the drain still cuts it.
    co_await asio::this_coro::reset_cancellation_state();
    std::exception_ptr failed;
    try {
      auto draining = drain_output();
      co_await std::move(draining);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed && !zintra_core::exceptions::is_cancellation(failed)) outcome = failed;
  } else if (ending_->output) {
    // No `handle` may run beside the closes.
    ending_->output->cancel();
  }
  ending_->drained.set();
  // Every streamer is closed, whatever happens to the others: a device streamer left open keeps
  // its child process, camera or file for the life of the process, and a reconnection would
  // initialize it again on top. So no cancellation may reach a close: one that arrives meanwhile
  // is held and raised once the last close has returned. (Installed here, not in the helper: a
  // cancelled task cannot even enter a nested coroutine.)
  bool held = false;
  co_await asio::this_coro::reset_cancellation_state(HoldCancellation{&held});
  std::exception_ptr result;
  try {
    auto closing = close_streamers(outcome, held);
    co_await std::move(closing);
  } catch (...) {
    result = std::current_exception();
  }
  // The filter refers to this frame: it goes before the frame can.
  co_await asio::this_coro::reset_cancellation_state();
  if (result) std::rethrow_exception(result);
  if (held) throw zintra_core::CancelledError();
}

Task<void> RealtimeOrchestratorBase::drain_output() {
  Ending& ending = *ending_;
  // What had arrived by the end; whatever the loops still running add later is not the
  // conversation's.
  const std::size_t waiting = output_queue->size();
  ending.stop_output = true;
  const zc::TaskHandle<void>& output = *ending.output;
  if (!output.done()) {
    // A parked getter takes nothing when cancelled; one that was handed an event just before
    // gives it back (`handed_back`).
    if (ending.output_parked) output.cancel();
    // The bound's own cancellation is told apart from one from outside, which leaves from here.
    auto leaving = ending.output_left.wait();
    auto bounded = zc::detail::run_within(std::move(leaving), output_drain_timeout);
    const bool left = co_await std::move(bounded);
    if (!left) {
      output.cancel();
      give_up_output(1 + waiting);
      co_return;
    }
  }
  if (ending.output_failed) co_return;  // the group ends with that streamer's error
  std::vector<RealtimeEvent> rest;
  rest.reserve(waiting + 1);
  if (ending.handed_back) rest.push_back(std::move(*ending.handed_back));
  ending.handed_back.reset();
  for (std::size_t i = 0; i < waiting; ++i) {
    auto event = output_queue->get_nowait();
    if (!event) break;
    rest.push_back(std::move(*event));
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A `handle` that fails, or a cancellation from outside, leaves from here; false is the bound.
    auto delivering = deliver(std::move(rest[i]));
    auto bounded = zc::detail::run_within(std::move(delivering), output_drain_timeout);
    const bool delivered = co_await std::move(bounded);
    if (!delivered) {
      give_up_output(rest.size() - i);
      co_return;
    }
  }
}

void RealtimeOrchestratorBase::give_up_output(std::size_t dropped) {
  ending_->dropped = dropped;
  logger.warning("The output streamers took more than " + zintra_core::pyfmt::str(Json(output_drain_timeout)) +
                 " s over one output event after the conversation ended; " + std::to_string(dropped) +
                 " output event(s) received before the end were dropped.");
}

Task<void> RealtimeOrchestratorBase::close_streamers(std::exception_ptr outcome, bool& held) {
  std::exception_ptr first_error;
  const auto close_one = [&](std::exception_ptr error, const std::string& class_name) {
    if (zintra_core::exceptions::is_cancellation(error)) {
      held = true;
    } else if (!first_error) {
      first_error = error;
    } else {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        logger.log_exception(zintra_core::logging::Level::error, "Failed to close '" + class_name + "'.");
      }
    }
  };
  auto closing_inputs = close_each(input_streamers, close_one);
  co_await std::move(closing_inputs);
  auto closing_outputs = close_each(output_streamers, close_one);
  co_await std::move(closing_outputs);
  if (first_error) std::rethrow_exception(first_error);
  if (outcome) std::rethrow_exception(zc::as_cancelled_error(outcome));
  if (held) throw zintra_core::CancelledError();
}

Task<void> RealtimeOrchestratorBase::run_send_loop() {
  Ending& ending = *ending_;
  std::exception_ptr error;
  try {
    auto sending = send_model_input();
    co_await std::move(sending);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    ending.over.set();
    co_return;
  }
  if (zintra_core::exceptions::is_cancellation(error)) {
    // A cancellation delivered to this task is recorded in its cancellation state; the loop's own
    // answer to a TERMINATION activity is not. So the normal end is told without any timing.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw zintra_core::CancelledError();
    if (!ending.loop_failed) ended_on_termination_ = true;
    ending.over.set();
    throw zintra_core::CancelledError();
  }
  // A send that fails once the connection's stream has ended, or once another loop has failed,
  // fails because of that end: the end is the one to report.
  if (ending.stream_ended || ending.loop_failed) {
    if (!ending.loop_failed) ended_on_termination_ = true;
    ending.over.set();
    throw zintra_core::CancelledError();
  }
  ending.loop_failed = true;
  ending.over.set();
  // Held until the output received before it has been handed on. A cancellation that comes
  // meanwhile (the group's, or the host's) changes nothing: the error is what ended this loop.
  try {
    auto waiting = ending.drained.wait();
    co_await std::move(waiting);
  } catch (...) {
  }
  std::rethrow_exception(error);
}

Task<void> RealtimeOrchestratorBase::run_until_drained(Task<void> loop, bool receives) {
  Ending& ending = *ending_;
  std::exception_ptr error;
  try {
    co_await std::move(loop);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    // The receive loop returns only at the connection's normal end, with a TERMINATION queued.
    if (receives) ending.stream_ended = true;
    co_return;
  }
  if (zintra_core::exceptions::is_cancellation(error)) std::rethrow_exception(error);
  // The output bound gives up on the streamers: minutes of output would wait for them.
  try {
    std::rethrow_exception(error);
  } catch (const RealtimeOutputOverflowError&) {
    throw;
  } catch (...) {
  }
  // The conversation ends here, but the output already received goes on to the streamers first.
  ending.loop_failed = true;
  ending.over.set();
  try {
    auto waiting = ending.drained.wait();
    co_await std::move(waiting);
  } catch (...) {
    // As in the send loop: the error is what ended this loop, whatever cancels it now.
  }
  std::rethrow_exception(error);
}

Task<void> RealtimeOrchestratorBase::run_output_loop() {
  Ending& ending = *ending_;
  const detail::SetOnExit leaving(ending.output_left);
  try {
    auto streaming = stream_output();
    co_await std::move(streaming);
  } catch (...) {
    if (!zintra_core::exceptions::is_cancellation(std::current_exception())) ending.output_failed = true;
    throw;
  }
}

Task<void> RealtimeOrchestratorBase::stream_output() {
  Ending& ending = *ending_;
  const bool filtering = filters_interruptions();
  for (;;) {
    if (ending.stop_output) co_return;
    ending.output_parked = true;
    auto getting = output_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    ending.output_parked = false;
    if (ending.stop_output) {
      ending.handed_back = std::move(event);
      co_return;
    }
    // `deliver`, written out: the loop spares a coroutine frame per event
    // (bench/realtime_orchestrator_bench.cpp).
    if (filtering) {
      auto reading = state->get_interruption();
      const bool interrupted = co_await std::move(reading);
      if (interrupted && event.type != RealtimeEventType::ACTIVITY) continue;
      if (detail::is_activity(event, RealtimeActivityType::INTERRUPTION)) {
        auto clearing = state->set_interruption(false);
        co_await std::move(clearing);
      }
    }
    for (std::size_t i = 0; i < output_streamers.size(); ++i) {
      auto handling = i + 1 == output_streamers.size() ? output_streamers[i]->handle(std::move(event))
                                                       : output_streamers[i]->handle(event);
      co_await std::move(handling);
    }
  }
}

// One event as the output loop hands it on: the interruption rule, then every streamer.
Task<void> RealtimeOrchestratorBase::deliver(RealtimeEvent event) {
  if (filters_interruptions()) {
    auto reading = state->get_interruption();
    const bool interrupted = co_await std::move(reading);
    if (interrupted && event.type != RealtimeEventType::ACTIVITY) co_return;
    if (detail::is_activity(event, RealtimeActivityType::INTERRUPTION)) {
      auto clearing = state->set_interruption(false);
      co_await std::move(clearing);
    }
  }
  // Each streamer's task owns its event: the last one takes this one, the others a copy.
  for (std::size_t i = 0; i < output_streamers.size(); ++i) {
    auto handling = i + 1 == output_streamers.size() ? output_streamers[i]->handle(std::move(event))
                                                     : output_streamers[i]->handle(event);
    co_await std::move(handling);
  }
}

Task<void> end_conversation(std::exception_ptr outcome, bool cancelled_from_outside,
                            const RealtimeOrchestratorBase* orchestrator, Task<void> closing, zintra_core::Logger logger) {
  try {
    co_await std::move(closing);
  } catch (...) {
    // A connection that already broke has nothing left to close; its error is the outcome's.
  }
  if (outcome && !zintra_core::exceptions::is_cancellation(outcome)) std::rethrow_exception(outcome);
  if (cancelled_from_outside || !orchestrator || !orchestrator->ended_on_termination())
    throw zintra_core::CancelledError();
  // Output dropped by the drain is no success (its warning has been logged).
  if (orchestrator->dropped_output_events() == 0) logger.info("Conversation ended successfully.");
}

namespace detail {

Task<ConversationEnd> await_conversation(Task<void> conversation) {
  ConversationEnd end;
  auto awaiting = error_of(std::move(conversation));
  end.outcome = co_await std::move(awaiting);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  end.cancelled_from_outside = cancellation.cancelled() != asio::cancellation_type::none;
  co_return end;
}

}  // namespace detail

}  // namespace zintra_ridizirad::realtime_session
