#include "zintra_core/concurrency/runtime.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <thread>

namespace zintra_core::concurrency {

namespace asio = boost::asio;

Executor make_task_executor(const Executor& ex, std::shared_ptr<ContextState> state) {
  if (const auto* task_ex = ex.target<TaskExecutor>()) return TaskExecutor(task_ex->inner(), std::move(state));
  return TaskExecutor(ex, std::move(state));
}

Executor make_task_executor(const Executor& ex) { return make_task_executor(ex, current_context_ptr()->copy()); }

std::exception_ptr as_cancelled_error(std::exception_ptr error) {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error&) {
    if (exceptions::is_cancellation(error)) return std::make_exception_ptr(CancelledError());
  } catch (...) {
  }
  return error;
}

namespace detail {

namespace {

bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Python's repr of a float, for messages.
std::string seconds_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler handler)
      : handler_(std::move(handler)),
        // Keeps the loop of the waiting coroutine running while it waits (a waker may be another thread).
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void resume(bool ok) override {
    asio::post(work_, [handler = std::move(handler_), ok]() mutable { std::move(handler)(ok); });
    work_ = Executor();
  }

 private:
  Handler handler_;
  Executor work_;
};

class CancelWaiter {
 public:
  CancelWaiter(std::weak_ptr<WaitSite> site, const Waiter* waiter) : site_(std::move(site)), waiter_(waiter) {}
  void operator()(asio::cancellation_type) const {
    if (auto site = site_.lock()) site->cancel(waiter_);
  }

 private:
  std::weak_ptr<WaitSite> site_;
  const Waiter* waiter_;
};

}  // namespace

WaitSite::~WaitSite() = default;

bool WaitSite::wake_one_locked(const std::function<void(void*)>& deliver) {
  if (entries_.empty()) return false;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  if (deliver) deliver(entry.dest);
  entry.waiter->resume(true);
  return true;
}

void WaitSite::wake_all_locked() {
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& entry : entries) entry.waiter->resume(true);
}

void WaitSite::cancel(const Waiter* waiter) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.waiter.get() == waiter; });
  if (it == entries_.end()) return;  // already woken: the coroutine keeps what it was given
  auto entry = std::move(*it);
  entries_.erase(it);
  entry.waiter->resume(false);
}

Task<bool> park(std::shared_ptr<WaitSite> site, void* dest, std::function<bool()> ready) {
  {
    std::lock_guard lock(site->mutex);
    if (ready()) co_return true;
  }
  try {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [&](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::lock_guard lock(site->mutex);
          if (ready()) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(true); });
            return;
          }
          auto waiter = std::make_unique<WaiterImpl<Handler>>(std::move(handler));
          const Waiter* id = waiter.get();
          site->entries_.push_back({std::move(waiter), dest});
          if (slot.is_connected()) slot.template emplace<CancelWaiter>(site, id);
        },
        asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Asio refuses to suspend a coroutine whose cancellation was already requested.
    if (!is_aborted(e)) throw;
  }
  co_return false;
}

// ---- Blocking pool ----

namespace {
asio::thread_pool& blocking_pool() {
  // The size of Python's default executor: min(32, cpu + 4).
  static asio::thread_pool pool(std::min(32U, std::max(1U, std::thread::hardware_concurrency()) + 4U));
  return pool;
}
}  // namespace

Task<void> run_blocking(UniqueFunction work) {
  auto state = current_context_ptr()->copy();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work_ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [&work, state, handler = std::move(handler), work_ex]() mutable {
          {
            ContextGuard guard(state);
            work();  // catches its own errors
          }
          asio::post(work_ex, std::move(handler));
        });
      },
      asio::use_awaitable);
}

// ---- Task groups ----

class TaskGroupState : public WaitSite {
 public:
  TaskGroupState(Executor ex, bool first_error_only) : ex(std::move(ex)), first_error_only(first_error_only) {}

  struct Child {
    asio::cancellation_signal signal;
    bool done = false;
  };

  void child_done(Child* child, std::exception_ptr error) {
    bool cancel_others = false;
    {
      std::lock_guard lock(mutex);
      child->done = true;
      --pending;
      if (error && !exceptions::is_cancellation(error)) {
        errors.push_back(error);
        if (!aborting) aborting = cancel_others = true;
      }
      if (pending == 0) wake_all_locked();
    }
    if (cancel_others) cancel_children();
  }

  void cancel_children() {
    std::vector<asio::cancellation_signal*> signals;
    {
      std::lock_guard lock(mutex);
      for (auto& child : children)
        if (!child.done) signals.push_back(&child.signal);
    }
    for (auto* signal : signals) signal->emit(asio::cancellation_type::all);
  }

  Executor ex;
  bool first_error_only;
  std::list<Child> children;
  std::size_t pending = 0;
  std::vector<std::exception_ptr> errors;
  bool aborting = false;
  bool finished = false;
};

}  // namespace detail

TaskGroup::TaskGroup(const Executor& ex) : state_(std::make_shared<detail::TaskGroupState>(ex, false)) {}

TaskGroup::TaskGroup(const Executor& ex, detail::FirstErrorOnly)
    : state_(std::make_shared<detail::TaskGroupState>(ex, true)) {}

TaskGroup::~TaskGroup() {
  if (pending() > 0) state_->cancel_children();
}

void TaskGroup::spawn(Task<void> child) { spawn_with_state(std::move(child), current_context_ptr()->copy()); }

void TaskGroup::spawn_with_state(Task<void> child, std::shared_ptr<ContextState> state) {
  detail::TaskGroupState::Child* slot = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) throw RuntimeError("TaskGroup is finished");
    if (state_->aborting) throw RuntimeError("TaskGroup is shutting down");
    slot = &state_->children.emplace_back();
    ++state_->pending;
  }
  asio::co_spawn(make_task_executor(state_->ex, std::move(state)), std::move(child),
                 asio::bind_cancellation_slot(slot->signal.slot(), [state = state_, slot](std::exception_ptr error) {
                   state->child_done(slot, std::move(error));
                 }));
}

void TaskGroup::cancel() { state_->cancel_children(); }

std::size_t TaskGroup::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

Task<void> TaskGroup::wait() {
  auto state = state_;
  // The children must be joined even when this coroutine is cancelled, so waiting here must not
  // throw at the first cancelled suspension.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (cancelled) state->cancel_children();
  for (;;) {
    const bool joined = co_await detail::park(state, nullptr, [&] { return state->pending == 0; });
    if (joined) break;
    cancelled = true;
    state->cancel_children();
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);

  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    errors = state->errors;
  }
  if (errors.empty()) {
    if (cancelled) throw CancelledError();
    co_return;
  }
  if (errors.size() == 1 || state->first_error_only) std::rethrow_exception(errors.front());
  throw ErrorGroup("unhandled errors in a TaskGroup", std::move(errors));
}

namespace detail {

Task<void> gather(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  TaskGroup group(co_await asio::this_coro::executor, FirstErrorOnly{});
  for (auto& task : tasks) group.spawn(std::move(task));
  co_await group.wait();
}

void run_sync(Task<void> task) {
  if (running_task_on_this_thread())
    throw RuntimeError(
        "syncify() cannot be called from a running event loop. Await the coroutine instead and retry.");
  asio::io_context io(1);
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(make_task_executor(io.get_executor()), std::move(task), [&](std::exception_ptr e) {
    error = std::move(e);
    done = true;
  });
  io.run();
  if (!done) throw RuntimeError("The coroutine was abandoned before it completed.");
  if (error) std::rethrow_exception(as_cancelled_error(std::move(error)));
}

namespace {
struct TimedOut {};
// A cancellation that the timed task raised, carried past the group as an ordinary failure: the
// group takes a child's cancellation for its own doing and would drop it, and the caller would
// then resume as if the task had finished, without its result.
struct TaskCancelled {
  std::exception_ptr error;
};

Task<void> timed_task(Task<void> task, std::shared_ptr<asio::steady_timer> timer) {
  struct StopTimer {
    asio::steady_timer& timer;
    ~StopTimer() { timer.cancel(); }
  } stop{*timer};
  std::exception_ptr cancelled;
  try {
    co_await std::move(task);
  } catch (...) {
    cancelled = std::current_exception();
    if (!exceptions::is_cancellation(cancelled)) throw;
  }
  if (cancelled) throw TaskCancelled{cancelled};
}

Task<void> timer_task(std::shared_ptr<asio::steady_timer> timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) throw TimedOut{};
}
}  // namespace

std::string timeout_message(double seconds) {
  return "The operation timed out after " + seconds_text(seconds) + " seconds.";
}

Task<void> timeout_void(Task<void> task, double seconds) {
  const bool finished = co_await run_within(std::move(task), seconds);
  if (!finished) throw TimeoutError(timeout_message(seconds));
}

Task<bool> run_within(Task<void> task, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
  TaskGroup group(ex, FirstErrorOnly{});
  // The timer first: a task that finishes without suspending cancels a wait already started.
  auto alarm = timer_task(timer);
  group.spawn(std::move(alarm));
  // The task runs in the caller's own context, as if awaited directly: the caller is suspended
  // meanwhile, and what the task sets stays visible to it.
  auto guarded = timed_task(std::move(task), timer);
  group.spawn_with_state(std::move(guarded), current_context_ptr());
  try {
    co_await group.wait();
  } catch (const TimedOut&) {
    co_return false;
  } catch (const TaskCancelled& cancelled) {
    std::rethrow_exception(cancelled.error);
  }
  co_return true;
}

}  // namespace detail

Task<void> with_timeout(Task<void> task, double seconds) { return detail::timeout_void(std::move(task), seconds); }

Task<void> parallel_gather(std::vector<Task<void>> tasks) { return detail::gather(std::move(tasks)); }

// ---- Time ----

Task<void> sleep(std::chrono::steady_clock::duration duration) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw CancelledError();
  } catch (const boost::system::system_error& e) {
    if (detail::is_aborted(e)) throw CancelledError();
    throw;
  }
}

Task<void> sleep(double seconds) {
  return sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
}

// ---- Primitives ----

namespace {
struct MutexState : detail::WaitSite {
  bool locked = false;
};
struct EventState : detail::WaitSite {
  bool set = false;
};

void unlock_mutex(detail::WaitSite& site) {
  auto& state = static_cast<MutexState&>(site);
  std::lock_guard lock(state.mutex);
  // Ownership passes straight to the oldest waiter, so nobody can barge in between.
  if (!state.wake_one_locked(nullptr)) state.locked = false;
}
}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto state = std::exchange(state_, nullptr)) unlock_mutex(*state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<MutexState>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = std::static_pointer_cast<MutexState>(state_);
  bool ok = co_await detail::park(state, nullptr, [&] {
    if (state->locked || state->has_waiters_locked()) return false;
    state->locked = true;
    return true;
  });
  if (!ok) throw CancelledError();
  co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto& state = static_cast<MutexState&>(*state_);
  std::lock_guard lock(state.mutex);
  if (state.locked) return std::nullopt;
  state.locked = true;
  return Guard(state_);
}

bool AsyncMutex::locked() const {
  auto& state = static_cast<MutexState&>(*state_);
  std::lock_guard lock(state.mutex);
  return state.locked;
}

AsyncEvent::AsyncEvent() : state_(std::make_shared<EventState>()) {}

void AsyncEvent::set() {
  auto& state = static_cast<EventState&>(*state_);
  std::lock_guard lock(state.mutex);
  state.set = true;
  state.wake_all_locked();
}

bool AsyncEvent::is_set() const {
  auto& state = static_cast<EventState&>(*state_);
  std::lock_guard lock(state.mutex);
  return state.set;
}

Task<void> AsyncEvent::wait() {
  auto state = std::static_pointer_cast<EventState>(state_);
  const bool ok = co_await detail::park(state, nullptr, [&] { return state->set; });
  if (!ok) throw CancelledError();
}

}  // namespace zintra_core::concurrency
