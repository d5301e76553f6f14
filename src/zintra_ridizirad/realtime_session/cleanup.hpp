#pragma once
// Clean-up that runs to its end when a cancellation reaches it: the device streamers' `close`.
// Once a cancellation has reached a task, every later wait of it fails at once, so such a close
// notes the cancellation, clears it from the task's cancellation state, carries on with its
// clean-up and raises CancelledError after it.
//
// Cleared, not reset: Asio keeps one cancellation state per task, so resetting it from a nested
// coroutine would replace the filter that a caller installed (a filter that lets cancellations
// through, counts them, ...) with Asio's default for the rest of the caller's run. Clearing
// leaves the state, and the caller's filter, in place.
//
// A close cannot help a caller that awaits it in a task already cancelled: Asio refuses to enter
// a nested coroutine then. Such a caller resets first, as the orchestrator's clean-up does.
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::detail {

// Awaits `make()`'s task: true when it finished. A cancellation of the current task on the way
// is noted in `cancelled` and cleared from the cancellation state: false. Any other error
// propagates, and so does a CancelledError that no cancellation of this task caused. To be
// entered with a clear cancellation state.
template <class Make>
zintra_core::Task<bool> await_unless_cancelled(Make& make, bool& cancelled) {
  std::exception_ptr error;
  try {
    auto step = make();
    co_await std::move(step);
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (!zintra_core::exceptions::is_cancellation(error) || state.cancelled() == boost::asio::cancellation_type::none)
    std::rethrow_exception(error);
  cancelled = true;
  state.clear();
  co_return false;
}

// Awaits `make()`'s task to its end: after a cancellation of the current task (noted in
// `cancelled`) a new task is made and awaited. To be entered with a clear cancellation state.
template <class Make>
zintra_core::Task<void> finish_despite_cancellation(Make make, bool& cancelled) {
  for (;;) {
    auto awaiting = await_unless_cancelled(make, cancelled);
    if (co_await std::move(awaiting)) co_return;
  }
}

}  // namespace zintra_ridizirad::realtime_session::detail
