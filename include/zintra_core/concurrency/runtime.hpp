#pragma once
// The async runtime's machinery: task spawning with task-local context, running blocking code off
// the event loop (asyncify) and coroutines from plain code (syncify), gathering, task groups,
// timeouts and the waiting primitives (mutex, event, queue, sleep).
//
// This header includes Asio's executors; include it only from .cpp files that run coroutines.
// Public headers include async.hpp (the awaitable type) and context.hpp instead, and programs that
// only run the library's tasks include run.hpp (syncify, with_timeout, sleep), which this one
// includes.
//
// Rules the helpers keep:
// - Every task (spawn, syncify, the children of parallel_gather/TaskGroup/with_timeout) runs on a
//   ContextExecutor carrying a *copy* of the context of the code that created it.
// - Cancellation of a waiting coroutine (its Asio cancellation slot: parallel_group, a bound
//   cancellation_signal, a sibling failure in a TaskGroup) raises CancelledError where it waits.
// - Groups join every child before they return, also when they fail or are cancelled, so a child
//   never outlives the frame that spawned it. Children are expected to share one thread (an
//   io_context run by one thread, as syncify and the library's loops do).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zintra_core::concurrency {

namespace detail {

// Move-only `void()` callable (std::function needs copyable targets; Asio handlers are not).
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction>)
  explicit UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { (*impl_)(); }
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void operator()() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void operator()() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Whether a function of a task runs on this thread with `state` as its context.
bool running_task_with(const ContextState* state) noexcept;

// A function of a task: runs with the task's context installed. Asio runs a function it was handed
// once, so the state moves into the scope: installing it costs no count of its own.
template <class F>
struct ContextBound {
  std::shared_ptr<ContextState> state;
  F f;
  void operator()() {
    TaskScope scope(std::move(state));
    f();
  }
};

}  // namespace detail

// Executor adapter that runs every function of a task under the task's ContextState. It forwards
// query/require/prefer to the inner executor, so it fits in any_io_executor.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<ContextState> state) noexcept
      : inner_(std::move(inner)), state_(std::move(state)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<ContextState>& state() const noexcept { return state_; }

  template <class Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), state_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), state_};
  }

  template <class F>
  void execute(F&& f) const {
    // A function the inner executor runs at once, here (it may block, and this thread runs it:
    // an executor with running_in_this_thread() then runs the function inline), inside a function
    // of this same task: its context is installed already, so the function goes as it is, with no
    // wrapper and no count of the state. Asio hands a task's steps over like this many times a call.
    if constexpr (requires { inner_.running_in_this_thread(); }) {
      if (boost::asio::query(inner_, boost::asio::execution::blocking) == boost::asio::execution::blocking.possibly &&
          detail::running_task_with(state_.get()) && inner_.running_in_this_thread()) {
        inner_.execute(std::forward<F>(f));
        return;
      }
    }
    inner_.execute(detail::ContextBound<std::decay_t<F>>{state_, std::forward<F>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.state_ == b.state_;
  }

 private:
  Inner inner_;
  std::shared_ptr<ContextState> state_;
};

using TaskExecutor = ContextExecutor<Executor>;

// The executor of a new task on `ex` (unwrapped first when it already is a task executor) with
// `state` as its context; without `state`, a copy of the current context. On an io_context's own
// executor the task's executor is a ContextExecutor of that executor type, not a TaskExecutor:
// ask loop_executor_of for what runs beneath a task rather than for a TaskExecutor target.
Executor make_task_executor(const Executor& ex, std::shared_ptr<ContextState> state);
Executor make_task_executor(const Executor& ex);
// The loop's own executor beneath a task's (`ex` itself when it is no task's): what may be kept
// beyond the task, since it carries no task's context.
Executor loop_executor_of(const Executor& ex);

// Starts `task` as a new task on `ex` with a copy of the current context (asyncio.create_task).
// `token` is any Asio completion token for `void(std::exception_ptr[, T])`.
template <class T, class Token>
auto spawn(const Executor& ex, Task<T> task, Token&& token) {
  return boost::asio::co_spawn(make_task_executor(ex), std::move(task), std::forward<Token>(token));
}
// Fire and forget: an error of the task is dropped, so use it only for tasks that handle their own.
template <class T>
void spawn(const Executor& ex, Task<T> task) {
  boost::asio::co_spawn(make_task_executor(ex), std::move(task), boost::asio::detached);
}
template <class T, class Token>
auto co_spawn_with_context(const Executor& ex, Task<T> task, Token&& token) {
  return spawn(ex, std::move(task), std::forward<Token>(token));
}

// Asio's operation_aborted becomes CancelledError; every other error is returned unchanged.
std::exception_ptr as_cancelled_error(std::exception_ptr error);

namespace detail {

template <class T>
Task<void> discard_result(Task<T> task) {
  co_await std::move(task);
}

Task<void> run_blocking(UniqueFunction work);
Task<void> gather(std::vector<Task<void>> tasks);
// Awaits `task` for at most `seconds`; false when the time ran out (the task was cancelled and joined).
Task<bool> run_within(Task<void> task, double seconds);
std::string timeout_message(double seconds);

// For a timer kept set while it waits for nothing (a time limit's, a connection's wait timer):
// its pending wait's share of the loop's work is given back, so that a loop with nothing else to
// do finishes as if the timer were stopped, and taken again before that wait completes or when
// a real wait begins on it. So the timer need not be stopped from a posted check when a wait
// ends and set again for the next one (a posted function costs the loop an extra trip through the
// reactor, a system call). Only on an io_context's own executor; elsewhere `possible()` is false
// and the owner stops its timer its own way. The owner calls it from the loop's functions, and
// names each setting of its timer (a number never 0) to say which wait it means.
class IdleTimerWork {
 public:
  explicit IdleTimerWork(const Executor& loop) noexcept;
  bool possible() const noexcept { return loop_ != nullptr; }
  // The wait of `setting`, still pending, waits for nothing from now on.
  void release(std::uint64_t setting) noexcept;
  // The wait of `setting` counts again: it completes (every completion calls this, aborted ones
  // too), or a wait begins on it.
  void restore(std::uint64_t setting) noexcept;

 private:
  boost::asio::io_context* loop_ = nullptr;
  std::uint64_t released_ = 0;
};

// A suspended coroutine, resumed once through its own executor.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void resume(bool ok) = 0;
};

// Where coroutines park until another party wakes them (the core of the primitives below).
// Derived states keep their own data under `mutex`.
class WaitSite : public std::enable_shared_from_this<WaitSite> {
 public:
  WaitSite() = default;
  virtual ~WaitSite();
  WaitSite(const WaitSite&) = delete;
  WaitSite& operator=(const WaitSite&) = delete;

  // Wakes the oldest parked coroutine, handing it `deliver(dest)` first; false when none waits.
  // The caller holds `mutex`.
  bool wake_one_locked(const std::function<void(void*)>& deliver);
  void wake_all_locked();
  bool has_waiters_locked() const noexcept { return !entries_.empty(); }
  // Removes a parked waiter (its coroutine was cancelled) and resumes it with false.
  void cancel(const Waiter* waiter);

  mutable std::mutex mutex;

 private:
  friend Task<bool> park(std::shared_ptr<WaitSite> site, void* dest, std::function<bool()> ready);
  struct Entry {
    std::unique_ptr<Waiter> waiter;
    void* dest;
  };
  std::list<Entry> entries_;
};

// Suspends the coroutine until the site wakes it (true) or it is cancelled (false). `ready` is
// called under the site's mutex before parking; when it returns true the coroutine goes on at once.
Task<bool> park(std::shared_ptr<WaitSite> site, void* dest, std::function<bool()> ready);

struct FirstErrorOnly {};
class TaskGroupState;

}  // namespace detail

// ---- Running blocking code ------------------------------------------------------------------

// syncify (running a task from plain code) is in run.hpp.

// A callable with the arguments of `f` whose awaitable runs `f` on the shared blocking pool, with a
// copy of the caller's context installed, and resumes on the caller's executor. Results and errors
// pass through unchanged. Arguments are copied (or moved) into the call. The wait is not
// interruptible: a cancelled caller sees the cancellation at its next suspension point, once the
// blocking call has returned (a thread cannot be stopped, and `f` may refer to the caller's frame).
template <class F>
class Asyncified {
 public:
  explicit Asyncified(F f) : f_(std::move(f)) {}

  template <class... Args>
  auto operator()(Args&&... args) const -> Task<std::invoke_result_t<const F&, std::decay_t<Args>&...>> {
    using R = std::invoke_result_t<const F&, std::decay_t<Args>&...>;
    return call<R>(f_, std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...));
  }

 private:
  template <class R, class Tuple>
  static Task<R> call(F f, Tuple args) {
    std::exception_ptr error;
    std::optional<detail::value_t<R>> result;
    auto job = detail::UniqueFunction([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          std::apply(f, args);
          result.emplace();
        } else {
          result.emplace(std::apply(f, args));
        }
      } catch (...) {
        error = std::current_exception();
      }
    });
    co_await detail::run_blocking(std::move(job));
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  F f_;
};

template <class F>
Asyncified<std::decay_t<F>> asyncify(F&& f) {
  return Asyncified<std::decay_t<F>>(std::forward<F>(f));
}
// `co_await asyncify(f, args...)`: the same as `asyncify(f)(args...)`.
template <class F, class Arg, class... Args>
auto asyncify(F&& f, Arg&& arg, Args&&... args) {
  return asyncify(std::forward<F>(f))(std::forward<Arg>(arg), std::forward<Args>(args)...);
}

// ---- Cancellation state --------------------------------------------------------------------

// After a cancellation reaches a coroutine, every later wait of that task fails at once until the
// task's cancellation state is reset, so a clean-up that awaits (a close, a child's join) would
// never run. A clean-up that must run after a cancellation awaits this first
// (`co_await reset_cancellation();`) and raises the cancellation again once it is done.
//
// A plain function handing back Asio's tag, not a coroutine: awaiting a nested coroutine of a
// cancelled task fails before its body could reset anything.
inline auto reset_cancellation() { return boost::asio::this_coro::reset_cancellation_state(); }

// ---- Time ------------------------------------------------------------------------------------

// sleep and with_timeout are in run.hpp.

// ---- Groups ----------------------------------------------------------------------------------

// Structured concurrency (asyncio.TaskGroup):
//
//   TaskGroup group(co_await boost::asio::this_coro::executor);
//   group.spawn(fetch(a));
//   group.spawn(fetch(b));
//   co_await group.wait();
//
// Each child is a new task with a copy of the context current at `spawn`. The first failure of a
// child cancels its siblings; `wait` returns once every child has finished and then raises: the
// one error as it is, several errors as ErrorGroup "unhandled errors in a TaskGroup", CancelledError
// when `wait` itself was cancelled (after cancelling and joining the children) and nothing failed.
// Children that end in cancellation are not errors. Always `co_await wait()`: a group destroyed
// with running children only cancels them.
class TaskGroup {
 public:
  explicit TaskGroup(const Executor& ex);
  TaskGroup(const Executor& ex, detail::FirstErrorOnly);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // RuntimeError when the group has finished or is shutting down after a failure.
  void spawn(Task<void> child);
  template <class T>
  void spawn(Task<T> child) {
    spawn(detail::discard_result(std::move(child)));
  }
  // Spawns a child running under `state` itself instead of a copy (for helpers whose child stands
  // in for the awaiting coroutine, such as with_timeout).
  void spawn_with_state(Task<void> child, std::shared_ptr<ContextState> state);
  // Cancels every running child.
  void cancel();
  Task<void> wait();
  std::size_t pending() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

// ---- Task-group scopes -----------------------------------------------------------------------

// asyncio.TaskGroup as CPython 3.12 has it, for code that needs its exact outcome rules (the
// realtime orchestrators: a session examines every error listed in the group, and every child is
// joined before the frame that owns the orchestrator goes away):
//
//   co_await task_group_scope(ex, [&](TaskGroupScope& g) -> Task<void> {
//     auto send = g.create_task(send_loop());
//     g.create_task(receive_loop());
//     co_await send.join();
//   });
//
// The body runs as a task of its own in the caller's context (so that the group can cancel it);
// each child is a new task on `ex` with a copy of the context current at `create_task`. Children
// start in the order they were created once the creating code suspends, never inside
// `create_task` (a child cancelled before it started ends cancelled without running).
// - The first child that fails with an error cancels every other child and, while it still runs,
//   the body. Children that end cancelled are not errors.
// - When the body ends by raising (also by cancellation), the children still running are cancelled.
// - The scope returns only once every child has finished. A cancellation of the caller reaches the
//   body while it runs and the children while the scope waits for them.
// - Outcome: the children's errors (in the order they finished) and then the body's own error when
//   it is not a cancellation, raised as ErrorGroup("unhandled errors in a TaskGroup", errors), also
//   for a single one; with no error, CancelledError when the body ended cancelled or the caller was
//   cancelled during the wait; otherwise the scope returns. So a body cancelled only because a
//   child failed reports the group.
class TaskGroupScope;

namespace detail {

class ScopeState;

// What a handle shares with its running child: the outcome once done, and the joiners parked on it.
class ScopeChild : public WaitSite {
 public:
  ScopeChild();
  ~ScopeChild() override;
  // The signal that cancels the running child (an Asio cancellation signal, kept in runtime.cpp).
  struct Cancellation;
  std::unique_ptr<Cancellation> cancellation;
  bool cancel_requested = false;  // also before the child has started: it then never runs
  bool done = false;
  std::exception_ptr error;  // a cancellation is stored as CancelledError
};

template <class T>
class ScopeChildOf final : public ScopeChild {
 public:
  std::optional<value_t<T>> value;
};

template <class T>
Task<void> store_child_result(Task<T> task, ScopeChildOf<T>* child) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    child->value.emplace();
  } else {
    child->value.emplace(co_await std::move(task));
  }
}

// Waits until the child is done and rethrows its error. A joiner that is cancelled cancels the
// child (awaiting an asyncio task does) and raises CancelledError without waiting for it.
Task<void> join_scope_child(std::shared_ptr<ScopeChild> child);
bool cancel_scope_child(ScopeChild& child);

}  // namespace detail

// The handle of a child of a TaskGroupScope (asyncio.Task). It may outlive the scope.
template <class T>
class TaskHandle {
 public:
  // The child's result; its error rethrown; CancelledError when it ended cancelled. May be awaited
  // more than once (a result is copied when it can be, else moved out by the first join).
  Task<T> join() const {
    auto child = child_;
    auto joining = detail::join_scope_child(child);
    co_await std::move(joining);
    if constexpr (!std::is_void_v<T>) {
      if constexpr (std::is_copy_constructible_v<T>)
        co_return *child->value;
      else
        co_return std::move(*child->value);
    }
  }
  // Requests cancellation; false when the child has already finished.
  bool cancel() const { return detail::cancel_scope_child(*child_); }
  bool done() const {
    std::lock_guard lock(child_->mutex);
    return child_->done;
  }

 private:
  friend class TaskGroupScope;
  explicit TaskHandle(std::shared_ptr<detail::ScopeChildOf<T>> child) : child_(std::move(child)) {}
  std::shared_ptr<detail::ScopeChildOf<T>> child_;
};

class TaskGroupScope {
 public:
  explicit TaskGroupScope(std::shared_ptr<detail::ScopeState> state) : state_(std::move(state)) {}
  TaskGroupScope(const TaskGroupScope&) = delete;
  TaskGroupScope& operator=(const TaskGroupScope&) = delete;

  // Starts `task` as a child. RuntimeError "TaskGroup is finished" once the scope has ended,
  // "TaskGroup is shutting down" once a child failed or the body raised (the task is not started).
  template <class T>
  TaskHandle<T> create_task(Task<T> task) {
    auto child = std::make_shared<detail::ScopeChildOf<T>>();
    start(child, detail::store_child_result(std::move(task), child.get()));
    return TaskHandle<T>(std::move(child));
  }
  // Children started and not yet finished.
  std::size_t pending() const;

 private:
  void start(std::shared_ptr<detail::ScopeChild> child, Task<void> task);
  std::shared_ptr<detail::ScopeState> state_;
};

Task<void> task_group_scope(Executor ex, std::function<Task<void>(TaskGroupScope&)> body);

// Runs the tasks concurrently (each a new task with a copy of the current context) and returns
// their results in argument order. On the first failure the others are cancelled and joined, and
// that failure is raised.
template <class T>
Task<std::vector<T>> parallel_gather(std::vector<Task<T>> tasks) {
  auto results = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  std::vector<Task<void>> wrapped;
  wrapped.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    wrapped.push_back(detail::store_result(std::move(tasks[i]), results, (*results)[i]));
  co_await detail::gather(std::move(wrapped));
  std::vector<T> out;
  out.reserve(results->size());
  for (auto& r : *results) out.push_back(std::move(*r));
  co_return out;
}
Task<void> parallel_gather(std::vector<Task<void>> tasks);

// Heterogeneous form: a tuple of the results (std::monostate for a Task<void>).
template <class... Ts>
  requires(sizeof...(Ts) > 0)
Task<std::tuple<detail::value_t<Ts>...>> parallel_gather(Task<Ts>... tasks) {
  auto results = std::make_shared<std::tuple<std::optional<detail::value_t<Ts>>...>>();
  std::vector<Task<void>> wrapped;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (wrapped.push_back(detail::store_result(std::move(tasks), results, std::get<I>(*results))), ...);
  }(std::index_sequence_for<Ts...>{});
  co_await detail::gather(std::move(wrapped));
  co_return std::apply(
      [](auto&... r) { return std::tuple<detail::value_t<Ts>...>(std::move(*r)...); }, *results);
}

// What `wait_first_completed` saw: which tasks had finished when the waiter woke (both may have,
// in the same turn of the loop), and each task's final outcome once joined (null: it returned).
struct FirstCompleted {
  bool first_done = false;
  bool second_done = false;
  std::exception_ptr first_error;
  std::exception_ptr second_error;
};

// asyncio.wait(..., return_when=FIRST_COMPLETED) followed by cancelling and joining the other:
// runs both as tasks (each with a copy of the current context), waits until one finishes, cancels
// the one still running and awaits it, and reports. Neither task outlives the call. When the
// caller itself is cancelled while it waits, both tasks are cancelled and joined (its cancellation
// state is reset for the join) before CancelledError is raised.
Task<FirstCompleted> wait_first_completed(Task<void> first, Task<void> second);

// ---- Waiting primitives ----------------------------------------------------------------------

// Fair (FIFO) mutex for coroutines.
//
//   auto lock = co_await mutex.lock();   // released when `lock` goes out of scope
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    bool owns_lock() const noexcept { return static_cast<bool>(state_); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::WaitSite> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WaitSite> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // CancelledError when the waiting coroutine is cancelled (it then never holds the lock).
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const;

 private:
  std::shared_ptr<detail::WaitSite> state_;
};

// One-shot event: `wait` returns once `set` has been called (at once if it already was).
class AsyncEvent {
 public:
  AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void set();
  bool is_set() const;
  Task<void> wait();  // CancelledError when the waiting coroutine is cancelled

 private:
  std::shared_ptr<detail::WaitSite> state_;
};

// Unbounded FIFO queue between coroutines (and other threads, for `put`). Items go to waiting
// getters in the order they started waiting; a getter that is cancelled leaves the queue with
// CancelledError and never takes an item.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue() : state_(std::make_shared<State>()) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  void put(T item) {
    std::lock_guard lock(state_->mutex);
    bool handed = state_->wake_one_locked(
        [&](void* dest) { static_cast<std::optional<T>*>(dest)->emplace(std::move(item)); });
    if (!handed) state_->items.push_back(std::move(item));
  }

  Task<T> get() {
    auto state = state_;
    std::optional<T> out;
    bool ok = co_await detail::park(state, &out, [&] {
      if (state->items.empty()) return false;
      out.emplace(std::move(state->items.front()));
      state->items.pop_front();
      return true;
    });
    if (!ok) throw CancelledError();
    co_return std::move(*out);
  }

  std::optional<T> try_get() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct State : detail::WaitSite {
    std::deque<T> items;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zintra_core::concurrency
