#pragma once
// What the provider sessions share: the beta notice, the websocket they open, the orchestrator's
// task-group scope, how a conversation over one connection ended, its end, and the receive loop
// over a connection whose messages come one at a time. A session states its connection, its wire
// vocabulary and its handlers; the order of the steps, and so the rules of docs/SUBSYSTEMS.md
// ("Normal end versus outside cancellation"), stay here.
//
// Asio shares one cancellation state between a coroutine and the ones it awaits, and checks it
// only as a coroutine is entered: these helpers read and reset the session's own state, provided
// the session enters them before anything could cancel it.
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zintra_clients/transport/websocket.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"

namespace zintra_ridizirad::realtime_session {

// The names every session unit uses.
namespace zc = zintra_core::concurrency;
namespace transport = zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;

}  // namespace zintra_ridizirad::realtime_session

namespace zintra_ridizirad::realtime_session::detail {

inline bool is_activity(const RealtimeEvent& event, RealtimeActivityType activity) {
  return event.type == RealtimeEventType::ACTIVITY && !event.data_is_bytes() && activity == event.payload();
}

// What a session's `start` hands each attempt, read by the orchestrators made in it: when the
// attempt's time limit runs out (none without one) and the drain's bound on one output event.
struct AttemptSettings {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  double output_drain_timeout = RealtimeOrchestratorBase::DEFAULT_OUTPUT_DRAIN_TIMEOUT;
};

// Task-local: the attempt's tasks (the orchestrator's loops are its children) see their own.
inline const zintra_core::concurrency::ContextVar<AttemptSettings>& attempt_settings() {
  static const zintra_core::concurrency::ContextVar<AttemptSettings> settings{
      "zintra_ridizirad.realtime_session.attempt", AttemptSettings{}};
  return settings;
}

// Whether the attempt's time limit has run out: a cancellation that arrives then is the limit's,
// which lets the conversation hand on its output first, not the host's.
inline bool attempt_time_is_up() {
  const auto deadline = attempt_settings().get().deadline;
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// The input event that ends the conversation: the send loop answers it with CancelledError.
inline bool is_termination(const RealtimeEvent& event) {
  return is_activity(event, RealtimeActivityType::TERMINATION);
}

// Logged once per process by each session class as it is constructed.
inline void log_beta_notice(const zintra_core::Logger& logger, std::string_view class_name) {
  logger.info_once("The '" + std::string(class_name) +
                   "' class is currently in beta and may be subject to changes in the future.\n"
                   "It is intended only for quick prototyping in local environments.\n"
                   "Please avoid using it in production environments.");
}

// Opens a websocket on the session's own executor.
inline Task<std::unique_ptr<transport::WebSocket>> open_websocket(std::string url,
                                                                 transport::WebSocketOptions options) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto connecting = transport::WebSocket::connect(executor, std::move(url), std::move(options));
  co_return co_await std::move(connecting);
}

// Awaits `task`: the error it raised, none when it returned.
inline Task<std::exception_ptr> error_of(Task<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// A step a helper takes only when its caller has one.
struct NoStep {
  void operator()() const noexcept {}
};

// The end of a message that asks for nothing more (a skipped one), for handlers that give a task.
inline Task<void> no_task() { co_return; }

// The conversation over one connection: a task-group scope whose body runs `make(group)` (which
// sends what must go first, when anything does, and makes the orchestrator in `orchestrator`: a
// task or not), then the orchestrator's `start`, then `leaving()` however `start` ended. `start`
// never returns; if it did, the conversation would be over (CancelledError). `orchestrator` lives
// in the session's frame: the loops are the scope's children and run until the scope has joined
// them.
template <class Orchestrator, class Make, class Leaving = NoStep>
Task<void> run_orchestrator(std::optional<Orchestrator>& orchestrator, Make make, Leaving leaving = {}) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto running = zc::task_group_scope(executor, [&](zc::TaskGroupScope& group) -> Task<void> {
    if constexpr (std::is_void_v<std::invoke_result_t<Make&, zc::TaskGroupScope&>>) {
      make(group);
    } else {
      auto making = make(group);
      co_await std::move(making);
    }
    auto starting = error_of(orchestrator->start());
    const std::exception_ptr ended = co_await std::move(starting);
    leaving();
    if (ended) std::rethrow_exception(ended);
    throw zintra_core::CancelledError();
  });
  co_await std::move(running);
}

// How a conversation was left: its error (none only if it returned), and whether a cancellation
// had been delivered to the session's coroutine from outside (the host, the attempt's time
// limit), as opposed to the send loop's own answer to TERMINATION.
struct ConversationEnd {
  std::exception_ptr outcome;
  bool cancelled_from_outside = false;
};

// Awaits `conversation` and tells how it ended. The cancellation state is left as it is: the
// caller resets it before it awaits anything more.
Task<ConversationEnd> await_conversation(Task<void> conversation);

// One conversation to its end as `end_conversation` has it (orchestrator.hpp): `conversation`
// (what follows the connection, the scope included), the cancellation state reset, then `close()`
// (the connection's close) and the rule of the normal end.
template <class Orchestrator, class Close>
Task<void> converse(Task<void> conversation, const std::optional<Orchestrator>& orchestrator, Close close,
                    zintra_core::Logger logger) {
  auto awaiting = await_conversation(std::move(conversation));
  const ConversationEnd end = co_await std::move(awaiting);
  co_await zc::reset_cancellation();
  auto ending = end_conversation(end.outcome, end.cancelled_from_outside, orchestrator ? &*orchestrator : nullptr,
                                 close(), std::move(logger));
  co_await std::move(ending);
}

// The receive loop over a connection whose messages come one at a time: `next()` gives the next
// message (none at the connection's normal end, after which `ended()` runs), and `handle` has
// each, a task or not, before the next is read. However the loop ends it puts one TERMINATION
// activity on `input_queue` first: the conversation ends with the connection's stream.
template <class Next, class Handle, class Ended = NoStep>
Task<void> receive_messages(std::shared_ptr<RealtimeEventQueue> input_queue, Next next, Handle handle,
                            Ended ended = {}) {
  try {
    for (;;) {
      auto reading = next();
      auto message = co_await std::move(reading);
      if (!message) break;
      if constexpr (std::is_void_v<std::invoke_result_t<Handle&, decltype(std::move(*message))>>) {
        handle(std::move(*message));
      } else {
        auto handling = handle(std::move(*message));
        co_await std::move(handling);
      }
    }
  } catch (...) {
    input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    throw;
  }
  ended();
  input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
}

}  // namespace zintra_ridizirad::realtime_session::detail
