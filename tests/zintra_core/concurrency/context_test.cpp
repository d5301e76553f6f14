/*
 * Checks that a context variable's value follows the task or thread it was set in. One shared
 * variable is set through scopes and direct assignment, then read back across nested scopes, a
 * second thread, interleaved tasks, executor handoffs, spawned children and a synchronous run. The
 * coroutine helpers report what they read through reference parameters, so those strings and
 * vectors must outlive the loop run that fills them. Several tests finish by reading the variable
 * outside the tasks, where a leaked value would show.
 */
#include "zintra_core/concurrency/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"

namespace zc = zintra_core::concurrency;
using zintra_core::Task;

namespace {

// The second argument is what get() returns while nothing is set, so "none" in an expectation
// means that no scope reached the reader.
const zc::ContextVar<std::string> request_id{"request_id", "none"};

TEST(ContextVar, ScopeRestoresThePreviousValue) {
  EXPECT_EQ(request_id.get(), "none");
  EXPECT_FALSE(request_id.is_set());
  {
    auto outer = request_id.scoped("a");
    {
      auto inner = request_id.scoped("b");
      EXPECT_EQ(request_id.get(), "b");
    }
    EXPECT_EQ(request_id.get(), "a");
    EXPECT_TRUE(request_id.is_set());
  }
  EXPECT_FALSE(request_id.is_set());
  EXPECT_EQ(zc::current_invoker_name().get(), "");
}

TEST(ContextVar, EachThreadHasItsOwnDefaultState) {
  auto scope = request_id.scoped("main");
  std::string seen;
  // Joining the temporary thread before the next line makes it fine to read seen without a lock.
  std::thread([&] { seen = request_id.get(); }).join();
  EXPECT_EQ(seen, "none");
  EXPECT_EQ(request_id.get(), "main");
}

// Two tasks on one thread hold different scopes across many suspensions, interleaving at every
// step: a thread-local without the executor adapter would leak one task's value into the other.
Task<void> hold_scope(std::string value, std::vector<std::string>& seen) {
  // The value parameter is a copy kept in the coroutine frame, so it survives the suspensions
  // below; seen is a reference to the test's vector.
  auto scope = request_id.scoped(value);
  for (int i = 0; i < 5; ++i) {
    co_await zc::sleep(std::chrono::milliseconds(1));
    seen.push_back(value + "=" + request_id.get());
  }
  {
    // A second variable is nested inside the first. Once this scope has ended, the invoker name
    // adds nothing to the last entry, which therefore reads "A=A" for task A.
    auto nested = zc::current_invoker_name().scoped(value + "Invoker");
    co_await zc::sleep(std::chrono::milliseconds(1));
    seen.push_back(value + "=" + zc::current_invoker_name().get());
  }
  co_await zc::sleep(std::chrono::milliseconds(1));
  seen.push_back(value + "=" + zc::current_invoker_name().get() + request_id.get());
}

TEST(ContextVar, InterleavedTasksOnOneThreadSeeOnlyTheirOwnValues) {
  boost::asio::io_context io;
  std::vector<std::string> seen_a, seen_b;
  zc::spawn(io.get_executor(), hold_scope("A", seen_a));
  zc::spawn(io.get_executor(), hold_scope("B", seen_b));
  io.run();
  // Five entries from the loop, one from inside the nested scope and one after it make seven.
  EXPECT_EQ(seen_a, (std::vector<std::string>{"A=A", "A=A", "A=A", "A=A", "A=A", "A=AInvoker", "A=A"}));
  EXPECT_EQ(seen_b, (std::vector<std::string>{"B=B", "B=B", "B=B", "B=B", "B=B", "B=BInvoker", "B=B"}));
  EXPECT_EQ(request_id.get(), "none");  // nothing leaked to the thread's default state
}

// A function handed to a task's executor runs under that task's context, whether the executor
// runs it at once (dispatched from a function of the same task, or of another) or later, and the
// handing function's own context is back once it returns.
TEST(ContextVar, AFunctionHandedToATasksExecutorSeesThatTasksContext) {
  boost::asio::io_context io;
  zc::Executor a, b;
  {
    auto scope = request_id.scoped("A");
    // The executor keeps the context that is current when it is made. The scope ends right after,
    // so a later "A" can come only from the executor and not from the thread.
    a = zc::make_task_executor(io.get_executor());
  }
  {
    auto scope = request_id.scoped("B");
    b = zc::make_task_executor(io.get_executor());
  }
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) { seen.push_back(what + "=" + request_id.get()); };
  boost::asio::post(a, [&] {
    note("a");
    // Dispatching from a function already running on the loop runs inline, so "a at once" and all
    // it nests is noted before "b at once".
    boost::asio::dispatch(a, [&] {
      note("a at once");
      boost::asio::dispatch(b, [&] { note("b at once, from a"); });
      note("a again");
    });
    boost::asio::dispatch(b, [&] {
      note("b at once");
      boost::asio::dispatch(a, [&] { note("a at once, from b"); });
      note("b again");
    });
    // Posting queues behind the running function, so both of these notes come after "a at the
    // end".
    boost::asio::post(a, [&] { note("a later"); });
    boost::asio::post(b, [&] { note("b later"); });
    // The plain loop executor carries no task context of its own, so the function sees whatever is
    // current, here A.
    boost::asio::dispatch(io.get_executor(), [&] { note("the loop's own, at once"); });
    note("a at the end");
    EXPECT_TRUE(zc::detail::running_task_on_this_thread());
  });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a=A", "a at once=A", "b at once, from a=B", "a again=A", "b at once=B",
                                            "a at once, from b=A", "b again=B", "the loop's own, at once=A",
                                            "a at the end=A", "a later=A", "b later=B"}));
  EXPECT_EQ(request_id.get(), "none");
  EXPECT_FALSE(zc::detail::running_task_on_this_thread());
}

Task<void> child(std::string& seen_at_start, std::string& seen_later) {
  seen_at_start = request_id.get();
  request_id.set("changed by child");
  co_await zc::sleep(std::chrono::milliseconds(5));
  seen_later = request_id.get();
}

Task<void> parent(std::string& at_start, std::string& later, std::string& parent_after) {
  auto scope = request_id.scoped("parent");
  // The child gets its copy at the spawn, so the set on the next line does not reach it, and the
  // child's own set does not reach the parent.
  zc::spawn(co_await boost::asio::this_coro::executor, child(at_start, later));
  request_id.set("changed by parent after spawn");
  // Ten milliseconds outlast the child's five, so the child has made its second read before the
  // parent ends.
  co_await zc::sleep(std::chrono::milliseconds(10));
  parent_after = request_id.get();
}

TEST(ContextVar, SpawnedTaskStartsWithACopyOfItsParentsContext) {
  std::string at_start, later, parent_after;
  zc::syncify(parent(at_start, later, parent_after));
  EXPECT_EQ(at_start, "parent");
  EXPECT_EQ(later, "changed by child");
  EXPECT_EQ(parent_after, "changed by parent after spawn");
}

TEST(ContextVar, SyncifyRunsWithACopyOfTheCallersContext) {
  auto scope = request_id.scoped("caller");
  auto value = zc::syncify([]() -> Task<std::string> {
    auto v = request_id.get();
    request_id.set("inside");
    co_return v;
  }());
  EXPECT_EQ(value, "caller");
  EXPECT_EQ(request_id.get(), "caller");
}

}  // namespace
