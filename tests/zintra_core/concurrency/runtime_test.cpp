/*
 * Checks the runtime that runs, combines, limits and cancels coroutine tasks, mostly by building a
 * small coroutine and driving it to its end with syncify. Shared helpers supply the children: one
 * returns a value after a delay, one throws after a delay, and one sleeps until cancelled and
 * records that. Tests that cancel a caller from outside run their own io_context, bind a
 * cancellation signal to the spawned task's completion handler, and let a second task emit it. The
 * flags and outcomes written by the tasks live outside them and must outlive the loop run. A
 * recurring check is that a cancelled child has ended before its waiter resumes.
 */
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/concurrency/semaphore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/cancellation_filter.hpp"

namespace zc = zintra_core::concurrency;
using zintra_core::CancelledError;
using zintra_core::ErrorGroup;
using zintra_core::RuntimeError;
using zintra_core::Task;
using zintra_core::TimeoutError;
using zintra_core::ValueError;
using std::chrono::milliseconds;

namespace {

const zc::ContextVar<int> depth{"depth", 0};

Task<int> value_after(int value, int ms) {
  co_await zc::sleep(milliseconds(ms));
  co_return value;
}

Task<int> fail_after(std::string message, int ms) {
  // The error is thrown after a sleep, so it leaves a coroutine that was resumed by the loop and
  // not the code that created it.
  co_await zc::sleep(milliseconds(ms));
  throw ValueError(std::move(message));
}

// Waits until cancelled and records that it saw the cancellation.
Task<int> wait_for_cancel(bool& cancelled) {
  try {
    // An hour stands for "until cancelled": if the cancellation were lost, the test would hang
    // instead of passing by accident.
    co_await zc::sleep(std::chrono::hours(1));
  } catch (const CancelledError&) {
    cancelled = true;
    // Rethrowing makes the waiter see a cancelled task and not one that returned 0.
    throw;
  }
  co_return 0;
}

// ---- syncify / asyncify ----

TEST(Syncify, ReturnsTheResultAndRethrowsTheErrorWithItsType) {
  EXPECT_EQ(zc::syncify(value_after(7, 0)), 7);
  EXPECT_THROW(zc::syncify(fail_after("bad", 0)), ValueError);
}

TEST(Syncify, RefusesOnAThreadThatRunsATask) {
  std::string message;
  zc::syncify([](std::string& out) -> Task<void> {
    try {
      // This call is made on the thread where the outer syncify is running this very task.
      // Blocking here would stall that loop, so the call is refused with a RuntimeError.
      zc::syncify(value_after(1, 0));
    } catch (const RuntimeError& e) {
      out = e.message();
    }
    co_return;
  }(message));
  EXPECT_EQ(message, "syncify() cannot be called from a running event loop. Await the coroutine instead and retry.");
}

TEST(Asyncify, RunsOffTheLoopWithTheCallersContextAndResumesOnTheLoop) {
  struct Seen {
    std::thread::id loop, worker, resumed;
    // -1 differs from both the variable's default 0 and the expected 3, so a callable that did not
    // run cannot be mistaken for one that read a context.
    int depth_on_worker = -1;
    int result = 0;
  } seen;
  zc::syncify([](Seen& seen) -> Task<void> {
    auto scope = depth.scoped(3);
    seen.loop = std::this_thread::get_id();
    auto blocking = [&seen](int a, int b) {
      seen.worker = std::this_thread::get_id();
      seen.depth_on_worker = depth.get();
      depth.set(99);  // a copy: never reaches the caller
      return a + b;
    };
    // The extra arguments go to the callable, which gives 2 + 5 = 7. The callable may capture seen
    // by reference because this coroutine waits here until it has finished.
    seen.result = co_await zc::asyncify(blocking, 2, 5);
    seen.resumed = std::this_thread::get_id();
    EXPECT_EQ(depth.get(), 3);
  }(seen));
  EXPECT_EQ(seen.result, 7);
  EXPECT_EQ(seen.depth_on_worker, 3);
  EXPECT_NE(seen.worker, seen.loop);
  EXPECT_EQ(seen.resumed, seen.loop);
}

TEST(Asyncify, PassesErrorsThroughAndAllowsSyncifyOnTheWorker) {
  // Wrapping alone runs nothing: the result is called to get a task, and syncify drives that task.
  auto failing = zc::asyncify([] { throw ValueError("from the worker"); });
  try {
    zc::syncify(failing());
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "from the worker");
  }
  // Blocking code may itself run a coroutine synchronously (its thread runs no task).
  EXPECT_EQ(zc::syncify(zc::asyncify([] { return zc::syncify(value_after(4, 0)); })()), 4);
}

// ---- parallel_gather ----

TEST(ParallelGather, ReturnsResultsInArgumentOrder) {
  std::vector<Task<int>> tasks;
  // The delays of 30, 0 and 10 ms make the tasks finish in the order second, third, first, while
  // the results must still come back as 1, 2, 3.
  tasks.push_back(value_after(1, 30));
  tasks.push_back(value_after(2, 0));
  tasks.push_back(value_after(3, 10));
  EXPECT_EQ(zc::syncify(zc::parallel_gather(std::move(tasks))), (std::vector<int>{1, 2, 3}));
  // An empty list gives an empty result instead of waiting for a completion that cannot come.
  EXPECT_TRUE(zc::syncify(zc::parallel_gather(std::vector<Task<int>>{})).empty());

  // This form takes tasks of different result types. A void task still fills a place in the
  // result, which is why a third name is needed.
  auto [number, text, nothing] = zc::syncify(zc::parallel_gather(
      value_after(5, 10), []() -> Task<std::string> { co_return "text"; }(), zc::sleep(milliseconds(1))));
  EXPECT_EQ(number, 5);
  EXPECT_EQ(text, "text");
  (void)nothing;
}

TEST(ParallelGather, FirstFailureCancelsAndJoinsTheSiblings) {
  bool sibling_cancelled = false;
  std::vector<Task<int>> tasks;
  tasks.push_back(wait_for_cancel(sibling_cancelled));
  tasks.push_back(fail_after("first", 5));
  // This would fail at 50 ms, but the failure at 5 ms cancels it during its sleep, so the caller
  // sees "first".
  tasks.push_back(fail_after("second", 50));
  try {
    zc::syncify(zc::parallel_gather(std::move(tasks)));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "first");
  }
  EXPECT_TRUE(sibling_cancelled);  // joined before the failure was raised
}

TEST(ParallelGather, ChildrenStartWithACopyOfTheCallersContext) {
  auto values = zc::syncify([]() -> Task<std::vector<int>> {
    // Both children start from 8, set their own copy to 9 and read 9 after sleeping, while the
    // caller still reads 8, hence {9, 9, 8}. With one shared context the second child would start
    // from 9 and the results would be {10, 10, 10}.
    auto scope = depth.scoped(8);
    auto read = []() -> Task<int> {
      int v = depth.get();
      depth.set(v + 1);
      co_await zc::sleep(milliseconds(1));
      co_return depth.get();
    };
    std::vector<Task<int>> tasks;
    tasks.push_back(read());
    tasks.push_back(read());
    auto out = co_await zc::parallel_gather(std::move(tasks));
    out.push_back(depth.get());
    co_return out;
  }());
  EXPECT_EQ(values, (std::vector<int>{9, 9, 8}));
}

// ---- TaskGroup ----

TEST(TaskGroup, OneFailureIsRaisedAsItIsAfterTheSiblingsAreCancelled) {
  bool sibling_cancelled = false;
  bool finished = false;
  EXPECT_THROW(zc::syncify([](bool& cancelled, bool& finished) -> Task<void> {
    zc::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn(wait_for_cancel(cancelled));
    // A child that simply succeeds does not end the group or cancel the others; its value is not
    // collected.
    group.spawn(value_after(1, 0));
    group.spawn(fail_after("only", 5));
    try {
      co_await group.wait();
    } catch (...) {
      // Read while the group still exists and at the moment wait() raises, so zero pending
      // children shows that they were joined first.
      finished = group.pending() == 0;
      throw;
    }
  }(sibling_cancelled, finished)),
               ValueError);
  EXPECT_TRUE(sibling_cancelled);
  EXPECT_TRUE(finished);
}

TEST(TaskGroup, SeveralFailuresAreRaisedTogether) {
  try {
    zc::syncify([]() -> Task<void> {
      zc::TaskGroup group(co_await boost::asio::this_coro::executor);
      // Both fail before either can be cancelled.
      group.spawn(fail_after("a", 0));
      group.spawn([]() -> Task<void> {
        co_await zc::sleep(milliseconds(0));
        throw RuntimeError("b");
      }());
      co_await group.wait();
    }());
    FAIL() << "no error";
  } catch (const ErrorGroup& e) {
    EXPECT_EQ(e.message(), "unhandled errors in a TaskGroup");
    // Two failures are wrapped in an ErrorGroup, whereas a single one is raised with its own type.
    // The errors are expected in the order the children were spawned.
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(zintra_core::exceptions::class_name_of(e.errors()[0]), "ValueError");
    EXPECT_EQ(zintra_core::exceptions::class_name_of(e.errors()[1]), "RuntimeError");
  }
}

TEST(TaskGroup, CancellingTheWaiterCancelsAndJoinsTheChildren) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  bool child_cancelled = false;
  std::exception_ptr outcome;
  bool done = false;
  // The flag is passed as a parameter and not captured: captures live in the lambda object, which
  // is gone at the end of this statement, before io.run() resumes the coroutine.
  zc::spawn(io.get_executor(),
            [](bool& cancelled) -> Task<void> {
              zc::TaskGroup group(co_await boost::asio::this_coro::executor);
              group.spawn(wait_for_cancel(cancelled));
              co_await group.wait();
            }(child_cancelled),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
              outcome = e;
              done = true;
            }));
  zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s) -> Task<void> {
    // The delay lets the first task spawn its child and reach wait() before the cancellation
    // arrives.
    co_await zc::sleep(milliseconds(5));
    // Emitting from a task on the same loop keeps it on the thread that runs the target, which
    // matters because a cancellation signal is not thread-safe.
    s.emit(boost::asio::cancellation_type::terminal);
  }(signal));
  io.run();
  // A fatal check, because rethrowing below needs the exception that the handler stored.
  ASSERT_TRUE(done);
  EXPECT_TRUE(child_cancelled);
  EXPECT_THROW(std::rethrow_exception(outcome), CancelledError);
}

// ---- with_timeout ----

TEST(WithTimeout, ReturnsTheResultOrRaisesTimeoutErrorAfterCancellingTheTask) {
  // Limits are given in seconds, while the helper's delay is in milliseconds.
  EXPECT_EQ(zc::syncify(zc::with_timeout(value_after(3, 0), 5.0)), 3);
  bool cancelled = false;
  try {
    zc::syncify(zc::with_timeout(wait_for_cancel(cancelled), 0.01));
    FAIL() << "no timeout";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.message(), "The operation timed out after 0.01 seconds.");
  }
  // The task recorded its cancellation before the call returned, so the timeout did not abandon it
  // while still running.
  EXPECT_TRUE(cancelled);
  // A task that fails within its limit passes its own error through, not a TimeoutError.
  EXPECT_THROW(zc::syncify(zc::with_timeout(fail_after("inner", 0), 5.0)), ValueError);
}

TEST(WithTimeout, ACancellationRaisedByTheTaskReachesTheCaller) {
  // Never a result that was not made: the caller sees the task's own cancellation.
  auto cancels = []() -> Task<int> {
    // The sleep makes this variant throw after a suspension; the one below throws before its first
    // suspension.
    co_await zc::sleep(0.0);
    throw CancelledError();
  };
  EXPECT_THROW(zc::syncify(zc::with_timeout(cancels(), 5.0)), CancelledError);
  auto cancels_at_once = []() -> Task<void> {
    throw CancelledError();
    // Not reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // plain call, before with_timeout received a task.
    co_return;
  };
  EXPECT_THROW(zc::syncify(zc::with_timeout(cancels_at_once(), 5.0)), CancelledError);
}

TEST(WithTimeout, TheTaskRunsInTheCallersContext) {
  auto seen = zc::syncify([]() -> Task<std::vector<int>> {
    auto scope = depth.scoped(1);
    auto bump = []() -> Task<int> {
      int before = depth.get();
      // Unlike the children of parallel_gather, this task shares the caller's context instead of
      // copying it, so the set is visible afterwards: before is 1 and the caller then reads 2.
      depth.set(before + 1);
      co_return before;
    };
    int before = co_await zc::with_timeout(bump(), 5.0);
    co_return std::vector<int>{before, depth.get()};
  }());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(WithTimeout, AFinishedTaskLeavesNoTimerBehind) {
  // The loop of syncify runs until no work is left: a timer still armed for an hour would hold it.
  EXPECT_EQ(zc::syncify(zc::with_timeout(value_after(4, 0), 3600.0)), 4);
  EXPECT_THROW(zc::syncify(zc::with_timeout(fail_after("inner", 1), 3600.0)), ValueError);
}

TEST(WithTimeout, ALoopThatFinishedWithItsTimerSetStillTimesOutItsNextLimits) {
  // The loop's timer is left set for the first limit when the loop runs out of work; the limits of
  // its next run, ending before that time or after it, must still run out.
  struct Case {
    double first, second;
  };
  // In the first case the next limit ends long before the hour the timer was set for. In the
  // second it ends later than the first limit, and in the third both limits have the same length.
  for (const Case& c : {Case{3600.0, 0.02}, Case{0.02, 0.05}, Case{0.02, 0.02}}) {
    // Names the second limit in the output of a failed check.
    SCOPED_TRACE(c.second);
    boost::asio::io_context io;
    int value = 0;
    zc::spawn(io.get_executor(), [](int& value, double seconds) -> Task<void> {
      value = co_await zc::with_timeout(value_after(5, 0), seconds);
    }(value, c.first));
    io.run();
    EXPECT_EQ(value, 5);
    bool cancelled = false;
    std::exception_ptr outcome;
    // The handler also takes the result; the int carries nothing useful when the task failed, so
    // it is ignored.
    zc::spawn(io.get_executor(), zc::with_timeout(wait_for_cancel(cancelled), c.second),
              [&](std::exception_ptr e, int) { outcome = e; });
    // A loop that ran out of work stays stopped, and without the restart the next run would return
    // at once without running the queued task.
    io.restart();
    const auto started = std::chrono::steady_clock::now();
    // Twenty seconds is a cap against hanging. A stopped loop afterwards means that it ran out of
    // work and not out of time.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped());
    // Ten seconds is far above the limits of 0.02 and 0.05 seconds, which leaves room for a slow
    // machine, yet below the cap.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(cancelled);
    EXPECT_THROW(std::rethrow_exception(outcome), TimeoutError);
  }
}

TEST(WithTimeout, WhatATimedOutTaskDoesAfterItsCancellationIsDropped) {
  // Whether it swallows the cancellation and returns or fails otherwise, the caller sees the timeout.
  auto returns_anyway = []() -> Task<int> {
    try {
      co_await zc::sleep(std::chrono::hours(1));
    } catch (const CancelledError&) {
    }
    co_return 1;
  };
  EXPECT_THROW(zc::syncify(zc::with_timeout(returns_anyway(), 0.01)), TimeoutError);
  auto fails_instead = []() -> Task<int> {
    try {
      co_await zc::sleep(std::chrono::hours(1));
    } catch (const CancelledError&) {
      // The replacement error is raised after the limit has already run out, so it must not take
      // the place of the TimeoutError.
      throw ValueError("late");
    }
    co_return 1;
  };
  EXPECT_THROW(zc::syncify(zc::with_timeout(fails_instead(), 0.01)), TimeoutError);
}

TEST(WithTimeout, CancellingTheCallerCancelsAndJoinsTheTask) {
  // The caller's cancellation reaches the task, and the caller resumes only once the task has ended.
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  bool task_cancelled = false, task_ended_first = false;
  std::exception_ptr outcome;
  bool done = false;
  zc::spawn(io.get_executor(),
            [](bool& cancelled, bool& ended_first) -> Task<void> {
              try {
                co_await zc::with_timeout(wait_for_cancel(cancelled), 3600.0);
              } catch (...) {
                // Copies the task's flag at the moment the caller resumes. Checking the flag only
                // after io.run() would show that the task was cancelled, but not that it ended
                // first.
                ended_first = cancelled;
                throw;
              }
            }(task_cancelled, task_ended_first),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
              outcome = e;
              done = true;
            }));
  zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s) -> Task<void> {
    co_await zc::sleep(milliseconds(5));
    s.emit(boost::asio::cancellation_type::terminal);
  }(signal));
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(task_cancelled);
  EXPECT_TRUE(task_ended_first);
  EXPECT_THROW(std::rethrow_exception(outcome), CancelledError);
}

TEST(WithTimeout, ACallerCancelledBeforehandNeverStartsTheTask) {
  // The caller went on after a cancellation it caught: its next limited call raises at once.
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false, started = false;
  zc::spawn(io.get_executor(),
            [](bool& started) -> Task<void> {
              try {
                // Takes the one cancellation that is emitted. Catching it does not make the caller
                // uncancelled, so the limited call below raises before its task begins.
                co_await zc::sleep(std::chrono::hours(1));
              } catch (const CancelledError&) {
              }
              co_await zc::with_timeout(
                  [](bool& started) -> Task<void> {
                    // Set by the first statement of the task, so even a start without any
                    // suspension would be noticed.
                    started = true;
                    co_return;
                  }(started),
                  3600.0);
            }(started),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
              outcome = e;
              done = true;
            }));
  zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s) -> Task<void> {
    co_await zc::sleep(milliseconds(5));
    s.emit(boost::asio::cancellation_type::terminal);
  }(signal));
  io.run();
  ASSERT_TRUE(done);
  EXPECT_FALSE(started);
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(outcome));
}

// ---- AsyncQueue / AsyncMutex / AsyncEvent ----

TEST(AsyncQueue, CancelledGetLeavesTheQueueWithoutTakingAnItem) {
  zc::syncify([]() -> Task<void> {
    zc::AsyncQueue<std::string> queue;
    // A getter cancelled by a timeout leaves, and the item put afterwards stays for the next one.
    EXPECT_THROW(co_await zc::with_timeout(queue.get(), 0.01), TimeoutError);
    queue.put("first");
    // The item is still there, so the getter that timed out was no longer waiting to take it.
    EXPECT_EQ(queue.size(), 1u);

    // Two getters wait; the first is cancelled; the item goes to the second.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::cancellation_signal signal;
    std::exception_ptr cancelled_outcome;
    std::string second_got;
    EXPECT_EQ(co_await queue.get(), "first");
    // Spawned before the other getter so that it waits at the front of the queue. The handler
    // takes a string because get() produces one, and drops it.
    zc::spawn(ex, queue.get(), boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string) {
                cancelled_outcome = e;
              }));
    zc::AsyncEvent second_done;
    zc::spawn(ex, [](zc::AsyncQueue<std::string>& q, std::string& out, zc::AsyncEvent& done) -> Task<void> {
      out = co_await q.get();
      done.set();
    }(queue, second_got, second_done));
    // Lets both getters start and wait; the queue is empty because "first" was taken above.
    co_await zc::sleep(milliseconds(2));
    signal.emit(boost::asio::cancellation_type::terminal);
    // Lets the cancelled getter leave before anything is put, so "second" must go to the remaining
    // one.
    co_await zc::sleep(milliseconds(2));
    queue.put("second");
    queue.put("third");
    co_await second_done.wait();
    EXPECT_EQ(second_got, "second");
    EXPECT_TRUE(cancelled_outcome);
    // A fatal assertion uses a plain return, which a coroutine does not allow, so the null case is
    // left by hand before the rethrow.
    if (!cancelled_outcome) co_return;
    EXPECT_THROW(std::rethrow_exception(cancelled_outcome), CancelledError);
    // The third item has no getter and stays, which shows that the cancelled getter consumed
    // nothing.
    EXPECT_EQ(queue.try_get(), std::optional<std::string>("third"));
    EXPECT_TRUE(queue.empty());
  }());
}

TEST(AsyncQueue, PutFromAnotherThreadWakesTheGetter) {
  zc::AsyncQueue<int> queue;
  std::thread producer([&] {
    // Gives the getter time to start waiting, so that the put has to wake a loop on another
    // thread.
    std::this_thread::sleep_for(milliseconds(10));
    queue.put(42);
  });
  EXPECT_EQ(zc::syncify(queue.get()), 42);
  // The thread uses the queue by reference and must end before the queue does; destroying a thread
  // that is still joinable would terminate the program.
  producer.join();
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  auto order = zc::syncify([]() -> Task<std::vector<int>> {
    zc::AsyncMutex mutex;
    std::vector<int> order;
    auto worker = [](zc::AsyncMutex& m, std::vector<int>& out, int id) -> Task<void> {
      // The lock object lives to the end of the coroutine, so it also covers the sleep.
      auto lock = co_await m.lock();
      out.push_back(id);
      co_await zc::sleep(milliseconds(1));
      // The id is written on both sides of a suspension. If two workers held the lock together,
      // their ids would mix, as in 1, 2, 1, 2, instead of forming pairs.
      out.push_back(id);
    };
    zc::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (int id = 1; id <= 3; ++id) group.spawn(worker(mutex, order, id));
    co_await group.wait();
    EXPECT_FALSE(mutex.locked());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 2, 3, 3}));
}

TEST(AsyncSemaphore, BoundsHoldersAndACancelledWaiterTakesNoPermit) {
  // A semaphore without permits is refused at construction.
  EXPECT_THROW(zc::AsyncSemaphore(0), ValueError);
  zc::syncify([]() -> Task<void> {
    zc::AsyncSemaphore semaphore(2);
    int holding = 0;
    int peak = 0;
    auto worker = [](zc::AsyncSemaphore& s, int& now, int& most) -> Task<void> {
      auto permit = co_await s.acquire();
      // Counts this worker in before recording the peak, so the peak includes it.
      most = std::max(most, ++now);
      co_await zc::sleep(milliseconds(2));
      // Counted out before the permit is given back at the end of the coroutine, so the next
      // holder cannot push the count above the number of permits.
      --now;
    };
    zc::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) group.spawn(worker(semaphore, holding, peak));
    co_await group.wait();
    // Exactly 2 checks both sides: five workers did not exceed the two permits, and both permits
    // were in use at once.
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(semaphore.available(), 2u);

    // A waiter cancelled while every permit is held leaves with CancelledError and no permit.
    auto first = co_await semaphore.acquire();
    auto second = co_await semaphore.acquire();
    auto waiting = zc::with_timeout(semaphore.acquire(), 0.005);
    EXPECT_THROW(co_await std::move(waiting), TimeoutError);
    // One permit comes back while second still holds the other, so one is available. A cancelled
    // waiter left in line would have taken it and made the count 0.
    first.release();
    EXPECT_EQ(semaphore.available(), 1u);
  }());
}

TEST(AsyncEvent, WakesEveryWaiterAndStaysSet) {
  auto woken = zc::syncify([]() -> Task<int> {
    zc::AsyncEvent event;
    int woken = 0;
    zc::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i)
      group.spawn([](zc::AsyncEvent& e, int& n) -> Task<void> {
        co_await e.wait();
        ++n;
      }(event, woken));
    // Gives the waiters time to start and block, so the zero below means that they are held by the
    // event.
    co_await zc::sleep(milliseconds(1));
    EXPECT_EQ(woken, 0);
    event.set();
    co_await group.wait();
    co_await event.wait();  // already set: returns at once
    co_return woken;
  }());
  EXPECT_EQ(woken, 3);
}

// ---- wait_first_completed ----

TEST(WaitFirstCompleted, ReportsTheWinnerAndJoinsTheLoser) {
  zc::syncify([]() -> Task<void> {
    // The second finishes first; the first is cancelled and joined before the call returns.
    bool loser_cancelled = false;
    // Drops the int result, because the race here is between void tasks.
    auto waiting = [](bool& cancelled) -> Task<void> { (void)co_await wait_for_cancel(cancelled); };
    auto quick = []() -> Task<void> { co_return; };
    auto outcome = co_await zc::wait_first_completed(waiting(loser_cancelled), quick());
    // The loser has ended too, but through cancellation, so it is not reported as done; its error
    // tells how it ended.
    EXPECT_FALSE(outcome.first_done);
    EXPECT_TRUE(outcome.second_done);
    EXPECT_FALSE(outcome.second_error);
    EXPECT_TRUE(loser_cancelled);
    EXPECT_TRUE(zintra_core::exceptions::is_cancellation(outcome.first_error));

    // Both finish in the same turn: both are reported done (the caller decides who wins a tie).
    auto both = co_await zc::wait_first_completed(quick(), quick());
    EXPECT_TRUE(both.first_done);
    EXPECT_TRUE(both.second_done);

    // A failure is an outcome, not an exception of the call.
    auto failing = []() -> Task<void> {
      throw ValueError("boom");
      co_return;
    };
    bool other_cancelled = false;
    auto failed = co_await zc::wait_first_completed(failing(), waiting(other_cancelled));
    // Failing counts as finishing first: the task is reported done, with its exception kept beside
    // the flag, and the other task is cancelled as for a normal winner.
    EXPECT_TRUE(failed.first_done);
    EXPECT_THROW(std::rethrow_exception(failed.first_error), ValueError);
    EXPECT_TRUE(other_cancelled);
  }());
}

TEST(WaitFirstCompleted, ACancelledCallerJoinsBothTasksBeforeRaising) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  bool first_cancelled = false;
  bool second_cancelled = false;
  std::exception_ptr outcome;
  bool done = false;
  auto waiting = [](bool& cancelled) -> Task<void> { (void)co_await wait_for_cancel(cancelled); };
  zc::spawn(io.get_executor(),
            [](auto waiting, bool& a, bool& b, bool& done_flag) -> Task<void> {
              (void)co_await zc::wait_first_completed(waiting(a), waiting(b));
              // Reached only if the race returns normally, so the flag staying false shows that
              // the cancellation was raised out of the call.
              done_flag = true;
            }(waiting, first_cancelled, second_cancelled, done),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
  zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s) -> Task<void> {
    // Leaves time for both tasks to be waiting, so the cancellation has two children to stop and
    // join.
    co_await zc::sleep(milliseconds(5));
    s.emit(boost::asio::cancellation_type::terminal);
  }(signal));
  io.run();
  EXPECT_FALSE(done);
  EXPECT_TRUE(first_cancelled);
  EXPECT_TRUE(second_cancelled);
  EXPECT_THROW(std::rethrow_exception(outcome), CancelledError);
}


// A cancellation that reaches the waiter clears the noted cancellation for the join instead of
// resetting the task's state, which would replace the caller's filter for the rest of its run.
TEST(WaitFirstCompleted, ACancelledWaiterLeavesTheCallersFilterInPlace) {
  auto run = std::make_shared<zintra_test_support::FilteredRun>();
  run->passes = true;
  bool first_cancelled = false;
  bool second_cancelled = false;
  auto waiting = [](bool& cancelled) -> Task<void> { (void)co_await wait_for_cancel(cancelled); };
  // Awaits the race and drops its result. The race is moved into the parameter, so the coroutine
  // frame owns it while it runs.
  auto racing = [](Task<zc::FirstCompleted> race) -> Task<void> { (void)co_await std::move(race); };
  auto race = zc::wait_first_completed(waiting(first_cancelled), waiting(second_cancelled));
  const auto outcome = zintra_test_support::cancel_during_and_after(racing(std::move(race)), run);
  // Both children must have recorded their cancellation, so the join still takes place when a
  // filter is installed.
  EXPECT_TRUE(first_cancelled);
  EXPECT_TRUE(second_cancelled);
  EXPECT_TRUE(run->inner_cancelled);
  EXPECT_EQ(run->seen, 2);
  EXPECT_THROW(std::rethrow_exception(outcome), CancelledError);
}

}  // namespace
