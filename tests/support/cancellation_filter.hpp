#pragma once
// A task awaited under a cancellation filter of its caller's, as the realtime orchestrator's
// clean-up awaits the closes. Asio keeps one cancellation state per task, so code that a caller
// awaits must leave the caller's filter in place; a later cancellation shows whether it did.
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_test_support {

// The filter counts the cancellations it sees and holds them or passes them on.
struct FilteredRun {
  bool passes = false;
  int seen = 0;
  bool inner_cancelled = false;             // the awaited task raised CancelledError
  zintra_core::concurrency::AsyncEvent entered;   // the filter is in place and the task about to be awaited
  zintra_core::concurrency::AsyncEvent finished;  // the task has returned or raised
  zintra_core::concurrency::AsyncEvent resume;    // awaited next, under the same filter
};

// Installs `run`'s filter, awaits `inner` (noting a CancelledError from it) and then `resume`:
// a later cancellation shows whether the caller's filter is still the one in place.
inline zintra_core::Task<void> await_under_filter(zintra_core::Task<void> inner, std::shared_ptr<FilteredRun> run) {
  // Named, not a temporary of the co_await: GCC 12 destroys a lambda temporary in a co_await
  // operand twice, which releases its captures once too often. The filter is the incoming one
  // only: Asio runs a single filter on the outgoing signal as well.
  auto filter = [run](boost::asio::cancellation_type type) {
    if (type != boost::asio::cancellation_type::none) ++run->seen;
    return run->passes ? type : boost::asio::cancellation_type::none;
  };
  auto installing =
      boost::asio::this_coro::reset_cancellation_state(std::move(filter), boost::asio::enable_total_cancellation());
  co_await std::move(installing);
  run->entered.set();
  try {
    co_await std::move(inner);
  } catch (const zintra_core::CancelledError&) {
    run->inner_cancelled = true;  // what the test checks; a later cancellation ends this task
  }
  run->finished.set();
  auto waiting = run->resume.wait();
  co_await std::move(waiting);
  co_await boost::asio::this_coro::reset_cancellation_state();
}

}  // namespace zintra_test_support
