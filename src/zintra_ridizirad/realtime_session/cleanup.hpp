#pragma once
// Clean-up that runs to its end when a cancellation reaches it: the device streamers' `close`.
// (streamer_kit.hpp has the rest of what the streamers share.)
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
#include <boost/asio/cancellation_state.hpp>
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

// Notes in `cancelled`, and clears, a cancellation that reached the current task since its last
// wait: the waits that follow would fail at once. `state` is what `co_await
// boost::asio::this_coro::cancellation_state` hands back (a coroutine could not be entered then).
inline void note_cancellation(boost::asio::cancellation_state state, bool& cancelled) {
  if (state.cancelled() == boost::asio::cancellation_type::none) return;
  cancelled = true;
  state.clear();
}

// The end of a device streamer's close: `base_close()` (its base class's close) awaited to its end
// despite a cancellation, then CancelledError when a cancellation was noted on the way, else
// `failure` when there is one. To be entered with a clear cancellation state.
template <class Make>
zintra_core::Task<void> finish_close(Make base_close, bool cancelled, std::exception_ptr failure) {
  auto base = finish_despite_cancellation(std::move(base_close), cancelled);
  co_await std::move(base);
  if (cancelled) throw zintra_core::CancelledError();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zintra_ridizirad::realtime_session::detail
