#pragma once
// A task awaited under a cancellation filter of its caller's, as the realtime orchestrator's
// clean-up awaits the closes. Asio keeps one cancellation state per task, so code that a caller
// awaits must leave the caller's filter in place; a later cancellation shows whether it did.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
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

// Runs `inner` under `run`'s filter on a loop of its own and cancels the run twice: once while
// `inner` is under way, once after it has finished. Returns what ended the run (CancelledError
// when the second cancellation reached it). A caller filter left in place has seen both.
inline std::exception_ptr cancel_during_and_after(zintra_core::Task<void> inner, std::shared_ptr<FilteredRun> run) {
  namespace zc = zintra_core::concurrency;
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::exception_ptr outcome;
  zc::spawn(io.get_executor(), await_under_filter(std::move(inner), run),
            boost::asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e) { outcome = e; }));
  zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s, std::shared_ptr<FilteredRun> r) -> zintra_core::Task<void> {
    auto entered = r->entered.wait();
    co_await std::move(entered);
    co_await zc::sleep(0.001);  // `inner` is under way
    s.emit(boost::asio::cancellation_type::terminal);
    auto finished = r->finished.wait();
    co_await std::move(finished);
    s.emit(boost::asio::cancellation_type::terminal);  // must pass the caller's filter again
  }(signal, run));
  io.run();
  return outcome;
}

}  // namespace zintra_test_support
