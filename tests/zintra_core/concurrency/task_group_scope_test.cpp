/*
 * Runs task group scopes on private event loops and checks what reaches the caller, how many waits
 * were cancelled and when children start or stop. Most tests go through run_scope, which spawns a
 * coroutine around one scope, can cancel it from outside, and returns the outcome as a short
 * string beside a cancellation count. The small coroutines at the top serve as children and bodies
 * that finish, fail or wait for cancellation. Tests that need a handle or context value beyond the
 * scope build their own loop. Each loop runs to completion before its results are read.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"

namespace zc = zintra_core::concurrency;
using zintra_core::CancelledError;
using zintra_core::ErrorGroup;
using zintra_core::RuntimeError;
using zintra_core::Task;
using zintra_core::ValueError;
using std::chrono::milliseconds;

namespace {

Task<void> sleep_ms(int ms) { co_await zc::sleep(milliseconds(ms)); }

// The message is taken by value, so it lives in the coroutine frame and survives the sleep even
// when the caller passed a temporary.
Task<void> fail_after(std::string message, int ms) {
  co_await zc::sleep(milliseconds(ms));
  throw ValueError(std::move(message));
}

// Waits to be cancelled, counting it, and then fails with `then` (empty: stays cancelled).
Task<void> until_cancelled(int& cancellations, std::string then = "") {
  try {
    // The hour is far longer than a test should take, so in practice this wait ends by
    // cancellation.
    co_await zc::sleep(std::chrono::hours(1));
  } catch (const CancelledError&) {
    ++cancellations;
    // Rethrowing lets the task itself end as cancelled. With a non-empty `then`, control leaves
    // the handler and the task ends with a ValueError instead, like a cleanup that fails.
    if (then.empty()) throw;
  }
  throw ValueError(then);
}

// What a scope raised: "ok", "cancelled", or "group:" with the messages of its errors.
std::string outcome_of(std::exception_ptr error) {
  // A null pointer is how the completion handler is told that the coroutine returned normally.
  if (!error) return "ok";
  try {
    std::rethrow_exception(error);
  } catch (const ErrorGroup& group) {
    std::string out = "group:";
    for (const auto& e : group.errors()) {
      try {
        std::rethrow_exception(e);
      } catch (const zintra_core::Exception& x) {
        // Messages are appended in the group's own order, which makes that order part of the
        // comparison: errors "child" then "body" give "group:[child][body]".
        out += "[" + x.message() + "]";
      }
    }
    return out;
  } catch (const CancelledError&) {
    return "cancelled";
  } catch (...) {
    return "other";
  }
}

// Result of one run_scope call. The outcome stays empty until the completion handler runs, so a
// scope that never completed cannot be mistaken for "ok".
struct ScopeRun {
  std::string outcome;
  int cancellations = 0;     // children and bodies that saw a cancellation
};

// Runs one scope on a fresh loop; `cancel_after_ms` >= 0 cancels the caller from outside.
ScopeRun run_scope(std::function<Task<void>(zc::TaskGroupScope&, int&)> body, int cancel_after_ms = -1) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  ScopeRun run;
  // The callable and the result are passed as parameters rather than captured, because the closure
  // is a temporary that dies with this statement while the coroutine runs later. The moved-in body
  // then lives in the coroutine frame.
  zc::spawn(io.get_executor(),
            [](std::function<Task<void>(zc::TaskGroupScope&, int&)> body, ScopeRun& run) -> Task<void> {
              auto ex = co_await boost::asio::this_coro::executor;
              // Capturing by reference is sound here because the enclosing frame, which holds
              // `body` and the reference to the result, stays suspended until the scope has ended.
              auto scoped = zc::task_group_scope(ex, [&](zc::TaskGroupScope& g) -> Task<void> {
                auto inner = body(g, run.cancellations);
                co_await std::move(inner);
              });
              co_await std::move(scoped);
            }(std::move(body), run),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
              run.outcome = outcome_of(e);
            }));
  // The canceller is a second coroutine on the same loop, so its emit runs between steps of the
  // scope and needs no locking.
  if (cancel_after_ms >= 0)
    zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s, int ms) -> Task<void> {
      co_await zc::sleep(milliseconds(ms));
      s.emit(boost::asio::cancellation_type::terminal);
    }(signal, cancel_after_ms));
  // Returns once no work is left, so scope and canceller have both finished before the locals they
  // refer to go away.
  io.run();
  return run;
}

TEST(TaskGroupScope, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<Task<void>(zc::TaskGroupScope&, int&)> body;
    int cancel_after_ms;
    std::string outcome;
    int cancellations;
  };
  // Each row gives the body, the delay before outside cancellation (-1 for none), the expected
  // outcome and the number of waits that saw a cancellation.
  const std::vector<Case> cases = {
      {"child error: body cancelled, group of the child's error",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(fail_after("child", 1));
         co_await until_cancelled(n);
       },
       -1, "group:[child]", 1},
      {"body cancelled with no child failure: CancelledError, children cancelled",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(until_cancelled(n));
         co_await zc::sleep(milliseconds(1));
         throw CancelledError();
       },
       -1, "cancelled", 1},
      {"body cancelled while a child fails during its cancellation: group",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(until_cancelled(n, "failed while cancelled"));
         co_await zc::sleep(milliseconds(1));
         throw CancelledError();
       },
       -1, "group:[failed while cancelled]", 1},
      {"two child errors, in finishing order",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         // This child is created first but fails second: it throws only after "first" has brought
         // the scope down. Child and body are both cancelled, hence a count of 2.
         g.create_task(until_cancelled(n, "second"));
         g.create_task(fail_after("first", 1));
         co_await until_cancelled(n);
       },
       -1, "group:[first][second]", 2},
      {"outside cancellation: CancelledError after the children are joined",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(until_cancelled(n));
         g.create_task(until_cancelled(n));
         co_await until_cancelled(n);
       },
       5, "cancelled", 3},
      {"outside cancellation while the body already waits at the exit",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         // The body has already returned when the signal fires at 5 ms, so only the child adds to
         // the count.
         g.create_task(until_cancelled(n));
         co_return;
       },
       5, "cancelled", 1},
      {"body error and child error: both, the body's last",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(fail_after("child", 1));
         try {
           co_await until_cancelled(n);
         } catch (const CancelledError&) {
         }
         // The body drops its cancellation and raises its own error. That error joins the child's
         // in the group instead of replacing it.
         throw ValueError("body");
       },
       -1, "group:[child][body]", 1},
      {"a single body error is a group too; children cancelled",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(until_cancelled(n));
         co_await zc::sleep(milliseconds(1));
         throw ValueError("body");
       },
       -1, "group:[body]", 1},
      {"body that returns: the exit waits for the children, which finish",
       [](zc::TaskGroupScope& g, int&) -> Task<void> {
         g.create_task(sleep_ms(5));
         g.create_task(sleep_ms(1));
         co_return;
       },
       -1, "ok", 0},
      {"a child that ends cancelled is not an error",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         auto h = g.create_task(until_cancelled(n));
         co_await zc::sleep(milliseconds(1));
         // Only the child is cancelled. The body returns normally and the exit waits for the
         // child, which counts 1 and adds no error.
         h.cancel();
       },
       -1, "ok", 1},
      {"body swallowing the cancellation a child failure caused still reports the group",
       [](zc::TaskGroupScope& g, int& n) -> Task<void> {
         g.create_task(fail_after("child", 1));
         try {
           co_await until_cancelled(n);
         } catch (const CancelledError&) {
         }
       },
       -1, "group:[child]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopeRun run = run_scope(c.body, c.cancel_after_ms);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.cancellations, c.cancellations);
  }
}

TEST(TaskGroupScope, HandlesJoinCancelAndReportDone) {
  // The initial values are the opposite of what is expected, so an assignment that is never
  // reached fails its check below.
  struct Seen {
    int value = 0;
    std::string cancelled_join;
    std::string failed_join;
    bool done_before = true;
    bool done_after = false;
    bool cancel_after_done = true;
  } seen;
  int n = 0;
  const ScopeRun run = run_scope([&](zc::TaskGroupScope& g, int&) -> Task<void> {
    auto value = g.create_task([]() -> Task<int> {
      co_await zc::sleep(milliseconds(1));
      co_return 42;
    }());
    auto waiting = g.create_task(until_cancelled(n));
    // The creator has not suspended since create_task, so the child cannot have finished yet.
    seen.done_before = value.done();
    seen.value = co_await value.join();
    seen.done_after = value.done();
    // Cancelling a finished child has no effect and reports it by returning false.
    seen.cancel_after_done = value.cancel();
    waiting.cancel();
    try {
      // Joining a cancelled child raises CancelledError in the joiner, although the body itself
      // was not cancelled.
      co_await waiting.join();
    } catch (const CancelledError&) {
      seen.cancelled_join = "CancelledError";
    }
    // The failure of a child also reaches whoever joins it.
    auto failing = g.create_task(fail_after("joined", 0));
    try {
      co_await failing.join();
    } catch (const ValueError& e) {
      seen.failed_join = e.message();
    }
  });
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.done_before);
  EXPECT_TRUE(seen.done_after);
  EXPECT_FALSE(seen.cancel_after_done);
  EXPECT_EQ(seen.cancelled_join, "CancelledError");
  EXPECT_EQ(seen.failed_join, "joined");
  // Catching the error at the join does not take it out of the group; the cancelled child adds
  // nothing.
  EXPECT_EQ(run.outcome, "group:[joined]");
}

TEST(TaskGroupScope, ChildrenStartInOrderOnceTheCreatorSuspends) {
  std::vector<int> started;
  std::vector<int> seen_at_creation;
  int ran_after_cancel = 0;
  const ScopeRun run = run_scope([&](zc::TaskGroupScope& g, int&) -> Task<void> {
    // The children reach `started` through this closure, so it has to stay alive until they have
    // run. It is a named local of the body, which suspends below to let them.
    const auto record = [&](int i) -> Task<void> {
      started.push_back(i);
      if (i == 1) throw ValueError("at once");
      co_return;
    };
    for (int i = 1; i <= 3; ++i) g.create_task(record(i));
    seen_at_creation = started;  // a child failing at its first step has not run yet
    auto never = g.create_task([](int& ran) -> Task<void> {
      ++ran;
      co_return;
    }(ran_after_cancel));
    // Cancelled before its first step, the child never enters its coroutine body, so the counter
    // stays 0.
    never.cancel();
    co_await zc::sleep(milliseconds(1));
  });
  EXPECT_TRUE(seen_at_creation.empty());
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ran_after_cancel, 0);
  EXPECT_EQ(run.outcome, "group:[at once]");
}

// The outside signal at 5 ms finds the body suspended in join. The child counts into the test's
// own `n`, as the scope's counter is left unnamed.
TEST(TaskGroupScope, ACancelledJoinerCancelsTheChildItWaitsFor) {
  int n = 0;
  const ScopeRun run = run_scope([&](zc::TaskGroupScope& g, int&) -> Task<void> {
    auto waiting = g.create_task(until_cancelled(n));
    co_await waiting.join();
  }, 5);
  EXPECT_EQ(run.outcome, "cancelled");
  EXPECT_EQ(n, 1);
}

TEST(TaskGroupScope, RefusesNewTasksOnceShuttingDownAndHandlesOutliveTheScope) {
  std::string refused_while_aborting;
  const ScopeRun run = run_scope([&](zc::TaskGroupScope& g, int& n) -> Task<void> {
    g.create_task(fail_after("child", 0));
    try {
      co_await until_cancelled(n);
    } catch (const CancelledError&) {
    }
    try {
      // The body is still running because it swallowed the cancellation, but the scope is already
      // aborting, so create_task throws. That error is caught here and leaves the group with
      // "child" alone.
      g.create_task(sleep_ms(0));
    } catch (const RuntimeError& e) {
      refused_while_aborting = e.message();
    }
  });
  EXPECT_EQ(run.outcome, "group:[child]");
  EXPECT_EQ(refused_while_aborting, "TaskGroup is shutting down");

  // A handle outlives its scope.
  std::optional<zc::TaskHandle<void>> handle;
  boost::asio::io_context io;
  // The coroutine reads its captures through the lambda: the lambda must outlive the loop's run.
  const auto run_scope_then_join = [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto scoped = zc::task_group_scope(ex, [&](zc::TaskGroupScope& g) -> Task<void> {
      handle = g.create_task(sleep_ms(0));
      co_return;
    });
    co_await std::move(scoped);
    // The body returned without waiting, so the child is done here only because the scope's exit
    // joined it.
    EXPECT_TRUE(handle->done());
    auto joining = handle->join();
    co_await std::move(joining);
  };
  zc::spawn(io.get_executor(), run_scope_then_join(), boost::asio::detached);
  io.run();
  EXPECT_TRUE(handle->done());
}

TEST(TaskGroupScope, BodyKeepsTheCallersContextAndChildrenGetACopy) {
  // Static storage lets the captureless child lambda below use the variable without capturing it.
  static const zc::ContextVar<int> var{"scope_var", 0};
  boost::asio::io_context io;
  // Starting at -1 tells a read that never happened from the variable's default of 0.
  int in_body = -1;
  int in_child = -1;
  int after = -1;
  const auto scope_in_context = [&]() -> Task<void> {
    auto outer = var.scoped(1);
    auto ex = co_await boost::asio::this_coro::executor;
    auto scoped = zc::task_group_scope(ex, [&](zc::TaskGroupScope& g) -> Task<void> {
      in_body = var.get();
      var.set(2);  // the caller sees what the body sets
      g.create_task([](int& out) -> Task<void> {
        out = var.get();
        var.set(3);  // a child's own copy
        co_return;
      }(in_child));
      co_return;
    });
    co_await std::move(scoped);
    // Reads 2: the body replaced the caller's 1, and the child's 3 stayed in its copy.
    after = var.get();
  };
  zc::spawn(io.get_executor(), scope_in_context(), boost::asio::detached);
  io.run();
  EXPECT_EQ(in_body, 1);
  EXPECT_EQ(in_child, 2);
  EXPECT_EQ(after, 2);
}

}  // namespace
