/*
 * Checks how HookedClient closes a raw client of any shape. The small structs below each offer a
 * different close, is_closed or context interface, and count calls so that the tests can see which
 * one the wrapper picked. With the default hook, entering and leaving the context is forwarded to
 * the raw client where it supports that; an explicit hook takes over the closing instead. The
 * wrapper runs a successful close just once, and a failed one may be tried again.
 */
#include "zintra_ridizirad/client_management/hooked_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::client_management {
namespace {

using zintra_core::Task;
using zintra_core::concurrency::syncify;

struct AcloseAndClose {
  int aclosed = 0;
  int closed = 0;
  Task<void> aclose() {
    ++aclosed;
    co_return;
  }
  void close() { ++closed; }
};
struct AsyncClose {
  int closed = 0;
  Task<void> close() {
    ++closed;
    co_await zintra_core::concurrency::sleep(0.001);  // lets concurrent closers pile up
  }
};
struct SyncClose {
  int closed = 0;
  void close() { ++closed; }
};
struct NoClose {
  int chats = 0;
  int chat() { return ++chats; }
};
// Here is_closed is a data member and not a method; the wrapper must read both forms.
struct ClosedProperty {
  bool is_closed = true;
  void close() {}
};
struct IntIsClosed {
  int is_closed() { return 1; }
  void close() {}
};
// Calling is_closed gives a task, not a bool, so the wrapper must not take it as an answer even
// though it would yield true.
struct AsyncIsClosed {
  Task<bool> is_closed() { co_return true; }
  void close() {}
};
struct ThrowingIsClosed {
  bool is_closed() { throw zintra_core::ValueError("broken"); }
  void close() {}
};
// Offers its own context protocol; its exit answers `answer`.
struct WithContext {
  int entered = 0;
  int exited = 0;
  int closed = 0;
  std::optional<bool> answer;
  Task<void> aenter() {
    ++entered;
    co_return;
  }
  Task<std::optional<bool>> aexit(std::exception_ptr) {
    ++exited;
    co_return answer;
  }
  Task<void> aclose() {
    ++closed;
    co_return;
  }
};

// The default hook depends on what the raw type offers: aclose wins over close when both exist,
// and close may be a coroutine or a plain function.
TEST(ResolveDefaultTeardownHook, FollowsTheCloseInterface) {
  auto both = std::make_shared<AcloseAndClose>();
  HookedClient<AcloseAndClose> a(both);
  syncify(a.close());
  EXPECT_EQ(both->aclosed, 1);
  EXPECT_EQ(both->closed, 0);

  auto async_close = std::make_shared<AsyncClose>();
  HookedClient<AsyncClose> b(async_close);
  syncify(b.close());
  EXPECT_EQ(async_close->closed, 1);

  auto sync_close = std::make_shared<SyncClose>();
  HookedClient<SyncClose> c(sync_close);
  syncify(c.close());  // on a worker thread
  EXPECT_EQ(sync_close->closed, 1);
  EXPECT_TRUE(c.is_closed());
}

TEST(HookedClient, ClientWithoutCloseNeedsAnExplicitHook) {
  try {
    // The constructor itself must throw, since no default hook can be chosen for a type without a
    // close.
    HookedClient<NoClose> wrapper(std::make_shared<NoClose>());
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), NO_CLOSE_METHOD_MESSAGE);
  }
  // With a hook given, the same type is accepted. The hook does nothing, so close() only changes
  // the wrapper's own state.
  HookedClient<NoClose> wrapper(std::make_shared<NoClose>(), noop_hook);
  EXPECT_FALSE(wrapper.is_closed());
  syncify(wrapper.close());
  EXPECT_TRUE(wrapper.is_closed());
  EXPECT_EQ(wrapper->chat(), 1);  // the raw client stays reachable
}

TEST(HookedClient, ClosesOnceUnderConcurrency) {
  auto raw = std::make_shared<AsyncClose>();
  HookedClient<AsyncClose> wrapper(raw);
  // The coroutine reads its captures from the lambda object, which lives until the end of this
  // full statement. That is long enough because syncify returns only when the task is done.
  syncify([&]() -> Task<void> {
    std::vector<Task<void>> closers;
    for (int i = 0; i < 5; ++i) closers.push_back(wrapper.close());
    co_await zintra_core::concurrency::parallel_gather(std::move(closers));
  }());
  // The raw close sleeps, so the other four closers arrive while the first is still running; they
  // must share its result instead of closing again.
  EXPECT_EQ(raw->closed, 1);
  syncify(wrapper.close());
  EXPECT_EQ(raw->closed, 1);
}

TEST(HookedClient, FailedCloseCanBeRetried) {
  int calls = 0;
  // Fails on the first call and succeeds on the second. The wrapper may count itself closed only
  // after the hook has finished, or the retry would be skipped and calls would stay at 1.
  TeardownHook<SyncClose> flaky = [&calls](SyncClose&) -> Task<void> {
    if (++calls == 1) throw zintra_core::RuntimeError("first close fails");
    co_return;
  };
  HookedClient<SyncClose> wrapper(std::make_shared<SyncClose>(), flaky);
  EXPECT_THROW(syncify(wrapper.close()), zintra_core::RuntimeError);
  EXPECT_FALSE(wrapper.is_closed());
  syncify(wrapper.close());
  EXPECT_TRUE(wrapper.is_closed());
  EXPECT_EQ(calls, 2);
}

TEST(HookedClient, OnlyAGenuineBoolCountsAsClosed) {
  HookedClient<ClosedProperty> property(std::make_shared<ClosedProperty>());
  EXPECT_TRUE(property.is_closed());
  HookedClient<IntIsClosed> integer(std::make_shared<IntIsClosed>());
  // The method returns 1, which converts to true, yet only a real bool is accepted.
  EXPECT_FALSE(integer.is_closed());
  HookedClient<AsyncIsClosed> coroutine(std::make_shared<AsyncIsClosed>());
  EXPECT_FALSE(coroutine.is_closed());
  HookedClient<ThrowingIsClosed> throwing(std::make_shared<ThrowingIsClosed>());
  // An error thrown by the raw check is not passed on; it reads as not closed.
  EXPECT_FALSE(throwing.is_closed());
}

TEST(HookedClient, DefaultHookForwardsTheContextToTheRawClient) {
  struct Case {
    std::optional<bool> raw_answer;
    std::optional<bool> expected;
  };
  // The raw exit's answer must come through unchanged, with "no answer" kept apart from false.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt}, {false, false}, {true, true}}) {
    auto raw = std::make_shared<WithContext>();
    raw->answer = c.raw_answer;
    HookedClient<WithContext> wrapper(raw);
    syncify(wrapper.aenter());
    auto answer = syncify(wrapper.aexit(nullptr));
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(raw->entered, 1);
    EXPECT_EQ(raw->exited, 1);
    EXPECT_TRUE(wrapper.is_closed());
    syncify(wrapper.close());  // already closed by the raw exit
    // The raw exit counts as the close, so the default hook must not run aclose on top of it.
    EXPECT_EQ(raw->closed, 0);
    EXPECT_EQ(syncify(wrapper.aexit(nullptr)), std::nullopt);  // closed: the raw exit is not called again
    EXPECT_EQ(raw->exited, 1);
  }
}

TEST(HookedClient, ExplicitHookIsNeverBypassedByTheRawExit) {
  auto raw = std::make_shared<WithContext>();
  HookedClient<WithContext> caller_owned(raw, noop_hook);
  syncify(caller_owned.aenter());
  EXPECT_EQ(syncify(caller_owned.aexit(nullptr)), std::nullopt);
  // A raw exit would close a client that the caller still owns, so with an explicit hook it is not
  // called; the wrapper alone becomes closed.
  EXPECT_EQ(raw->exited, 0);  // the caller's client is not closed
  EXPECT_EQ(raw->closed, 0);
  EXPECT_TRUE(caller_owned.is_closed());

  auto other = std::make_shared<WithContext>();
  HookedClient<WithContext> explicit_aclose(other, async_aclose_hook);
  syncify(explicit_aclose.aexit(nullptr));
  // Naming the aclose hook also turns off the forwarding: the exit runs the hook, which gives one
  // aclose and no raw exit.
  EXPECT_EQ(other->exited, 0);
  EXPECT_EQ(other->closed, 1);
}

TEST(HookedClient, ExitWithoutRawExitRunsTheHookAndKeepsTheError) {
  auto raw = std::make_shared<SyncClose>();
  HookedClient<SyncClose> wrapper(raw);
  auto error = std::make_exception_ptr(zintra_core::ValueError("block failed"));
  // No answer means that the exit does not claim to have handled the block's error.
  EXPECT_EQ(syncify(wrapper.aexit(error)), std::nullopt);
  EXPECT_EQ(raw->closed, 1);
}

}  // namespace
}  // namespace zintra_ridizirad::client_management
