#include "zintra_ridizirad/realtime_session/orchestrator.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "session_kit.hpp"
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
      logger(std::move(logger_)) {}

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

Task<void> RealtimeOrchestratorBase::start() {
  auto preparing = setup();
  co_await std::move(preparing);
  std::exception_ptr outcome;
  try {
    for (const auto& streamer : input_streamers) {
      auto initializing = streamer->initialize(state, input_queue);
      co_await std::move(initializing);
    }
    for (const auto& streamer : output_streamers) {
      auto initializing = streamer->initialize(state);
      co_await std::move(initializing);
    }
    auto send = task_group.create_task(run_send_loop());
    if (has_receive_loop()) task_group.create_task(receive_model_output());
    task_group.create_task(stream_output());
    if (has_tool_loop()) task_group.create_task(execute_tool_calling());
    for (const auto& streamer : input_streamers) task_group.create_task(streamer->stream_input());
    auto sending = send.join();
    co_await std::move(sending);
  } catch (...) {
    outcome = std::current_exception();
  }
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
  bool cancelled = false;
  try {
    auto sending = send_model_input();
    co_await std::move(sending);
  } catch (...) {
    if (!zintra_core::exceptions::is_cancellation(std::current_exception())) throw;
    cancelled = true;
  }
  if (!cancelled) co_return;
  // A cancellation delivered to this task is recorded in its cancellation state; the loop's own
  // answer to a TERMINATION activity is not. So the normal end is told without any timing.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none) ended_on_termination_ = true;
  throw zintra_core::CancelledError();
}

Task<void> RealtimeOrchestratorBase::stream_output() {
  const bool filtering = filters_interruptions();
  for (;;) {
    auto getting = output_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    if (filtering) {
      auto reading = state->get_interruption();
      const bool interrupted = co_await std::move(reading);
      if (interrupted && event.type != RealtimeEventType::ACTIVITY) continue;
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
  logger.info("Conversation ended successfully.");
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
