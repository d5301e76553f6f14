#include "zintra_core/concurrency/runtime.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <utility>

namespace zintra_core::concurrency {

namespace asio = boost::asio;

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

// ---- Task-group scopes ----

namespace detail {

class ScopeState : public WaitSite {
 public:
  explicit ScopeState(Executor ex) : ex(std::move(ex)) {}

  void child_done(const std::shared_ptr<ScopeChild>& child, std::exception_ptr error) {
    error = as_cancelled_error(std::move(error));
    {
      std::lock_guard lock(child->mutex);
      child->done = true;
      child->error = error;
      child->wake_all_locked();
    }
    bool abort_now = false;
    bool cancel_body = false;
    {
      std::lock_guard lock(mutex);
      std::erase(children, child);
      if (error && !exceptions::is_cancellation(error)) {
        errors.push_back(error);
        if (!aborting) {
          aborting = abort_now = true;
          // The body is interrupted only while it runs; a scope already waiting for its children
          // just stops them.
          if (body_running && !parent_cancel_requested) parent_cancel_requested = cancel_body = true;
        }
      }
      if (children.empty()) wake_all_locked();
    }
    if (abort_now) cancel_children();
    if (cancel_body) body_signal.emit(asio::cancellation_type::terminal);
  }

  void abort() {
    {
      std::lock_guard lock(mutex);
      aborting = true;
    }
    cancel_children();
  }

  void cancel_children() {
    std::vector<std::shared_ptr<ScopeChild>> running;
    {
      std::lock_guard lock(mutex);
      running = children;
    }
    for (auto& child : running) cancel_scope_child(*child);
  }

  Executor ex;
  std::vector<std::shared_ptr<ScopeChild>> children;  // the ones still running
  std::vector<std::exception_ptr> errors;
  asio::cancellation_signal body_signal;
  std::exception_ptr body_error;
  bool body_running = false;
  bool parent_cancel_requested = false;
  bool caller_cancelled = false;
  bool aborting = false;
  bool finished = false;
};

struct ScopeChild::Cancellation {
  asio::cancellation_signal signal;
};

ScopeChild::ScopeChild() : cancellation(std::make_unique<Cancellation>()) {}
ScopeChild::~ScopeChild() = default;

bool cancel_scope_child(ScopeChild& child) {
  {
    std::lock_guard lock(child.mutex);
    if (child.done) return false;
    child.cancel_requested = true;
  }
  child.cancellation->signal.emit(asio::cancellation_type::terminal);
  return true;
}

Task<void> join_scope_child(std::shared_ptr<ScopeChild> child) {
  const bool ok = co_await park(child, nullptr, [&] { return child->done; });
  if (!ok) {
    cancel_scope_child(*child);
    throw CancelledError();
  }
  if (child->error) std::rethrow_exception(child->error);
}

namespace {

// Installed in the caller's cancellation slot while the body runs: the caller's cancellation is
// the body's.
struct ForwardToBody {
  // Written out: the slot constructs it with parentheses, which clang 14 does not take for an aggregate.
  explicit ForwardToBody(std::shared_ptr<ScopeState> p) : state(std::move(p)) {}
  std::shared_ptr<ScopeState> state;
  void operator()(asio::cancellation_type type) const {
    if (!state->body_running) return;
    state->caller_cancelled = true;
    state->body_signal.emit(type);
  }
};

}  // namespace

}  // namespace detail

std::size_t TaskGroupScope::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

void TaskGroupScope::start(std::shared_ptr<detail::ScopeChild> child, Task<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) throw RuntimeError("TaskGroup is finished");
    if (state_->aborting) throw RuntimeError("TaskGroup is shutting down");
    state_->children.push_back(child);
  }
  // Started from a posted function, as asyncio schedules a new task: co_spawn alone would run the
  // child inline up to its first suspension, inside the caller's create_task.
  auto task_ex = make_task_executor(state_->ex);
  asio::post(task_ex, [state = state_, child = std::move(child), task = std::move(task), task_ex]() mutable {
    bool cancelled = false;
    {
      std::lock_guard lock(child->mutex);
      cancelled = child->cancel_requested;
    }
    if (cancelled) {
      state->child_done(child, std::make_exception_ptr(CancelledError()));
      return;
    }
    auto& signal = child->cancellation->signal;
    asio::co_spawn(task_ex, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [state, child](std::exception_ptr error) {
                     state->child_done(child, std::move(error));
                   }));
  });
}

Task<void> task_group_scope(Executor ex, std::function<Task<void>(TaskGroupScope&)> body) {
  auto state = std::make_shared<detail::ScopeState>(std::move(ex));
  TaskGroupScope scope(state);
  const auto caller_ex = co_await asio::this_coro::executor;
  // The body stands in for the caller, as the code inside `async with`: it keeps the caller's own
  // context, and it is a task of its own only so that a failing child can cancel it.
  auto body_ex = make_task_executor(caller_ex, current_context_ptr());
  Task<void> body_task = body(scope);
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          auto caller_slot = asio::get_associated_cancellation_slot(handler);
          if (caller_slot.is_connected()) caller_slot.template emplace<detail::ForwardToBody>(state);
          state->body_running = true;
          asio::co_spawn(body_ex, std::move(body_task),
                         asio::bind_cancellation_slot(
                             state->body_signal.slot(),
                             [state, caller_slot, handler = std::move(handler)](std::exception_ptr error) mutable {
                               state->body_running = false;
                               state->body_error = as_cancelled_error(std::move(error));
                               if (caller_slot.is_connected()) caller_slot.clear();
                               std::move(handler)();
                             }));
        },
        asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Asio refuses to suspend a coroutine whose cancellation was already requested: the body
    // never started, and neither did any child.
    if (detail::is_aborted(e)) throw CancelledError();
    throw;
  }

  bool propagate_cancellation = false;
  if (state->body_error) {
    propagate_cancellation = exceptions::is_cancellation(state->body_error);
    state->abort();
  }
  // The children are joined even when the caller is cancelled meanwhile: waiting here must not
  // throw at the first cancelled suspension.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool cancelled_before = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (cancelled_before && !state->caller_cancelled) {
    // Cancelled after the body ended and before this wait began.
    propagate_cancellation = true;
    state->abort();
  }
  for (;;) {
    const bool joined = co_await detail::park(state, nullptr, [&] { return state->children.empty(); });
    if (joined) break;
    propagate_cancellation = true;
    state->abort();
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);

  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    errors = state->errors;
  }
  if (state->body_error && !exceptions::is_cancellation(state->body_error)) errors.push_back(state->body_error);
  if (!errors.empty()) throw ErrorGroup("unhandled errors in a TaskGroup", std::move(errors));
  if (propagate_cancellation) throw CancelledError();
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

std::string timeout_message(double seconds) {
  return "The operation timed out after " + seconds_text(seconds) + " seconds.";
}

Task<void> timeout_void(Task<void> task, double seconds) {
  const bool finished = co_await run_within(std::move(task), seconds);
  if (!finished) throw TimeoutError(timeout_message(seconds));
}

namespace {

using Clock = std::chrono::steady_clock;

// One running time limit: what run_within shares with the loop's timer, the caller's cancellation
// slot and the task's completion. The timer and the caller cancel the task through one signal
// bound to the task's cancellation slot.
struct Within {
  explicit Within(Executor caller) : caller(std::move(caller)) {}

  // Ready for another limit (a record no one else holds any more).
  void reuse(Executor new_caller) {
    caller = std::move(new_caller);
    done = false;
    timed_out = false;
    caller_cancelled = false;
  }

  // Runs on the caller's executor.
  void time_out() {
    if (done) return;
    timed_out = true;
    signal.emit(asio::cancellation_type::all);
  }

  Executor caller;
  asio::cancellation_signal signal;
  bool done = false;
  bool timed_out = false;
  bool caller_cancelled = false;
};

// The running time limits of one event loop, behind one timer. A limit costs an entry in a map: the
// timer is set again only for a limit that ends before every other, so a loop that runs limited
// calls one after another (every retried attempt, every model call) does not reset a kernel timer
// for each. Once no limit is left, an idle loop must be able to finish: on an io_context the timer
// stays set and its wait stops counting as the loop's work (IdleTimerWork) until the next limit
// comes; on other loops the timer is stopped from a posted check, so that the next limit of a call
// that follows at once finds it still set. An ended limit's record and
// map node are kept for the next one (a few of each), so such a loop does not allocate them anew
// either.
class TimeLimits final : public asio::execution_context::service {
 public:
  using key_type = TimeLimits;
  static asio::execution_context::id id;
  using Entries = std::multimap<Clock::time_point, std::shared_ptr<Within>>;

  explicit TimeLimits(asio::execution_context& context) : service(context) {}

  static TimeLimits& of(const Executor& ex) {
    return asio::use_service<TimeLimits>(asio::query(ex, asio::execution::context));
  }

  // A new limit, under one lock: its record (a kept one that nothing else holds any more, else a
  // new one) and its entry. (The task's completion handler, which resumes the caller, may still
  // hold the record of a limit just ended, and a time-out dispatched to an ended limit holds its
  // record until it has run.)
  std::pair<std::shared_ptr<Within>, Entries::iterator> start(const Executor& caller, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Within> within;
    for (auto& spare : spare_records_) {
      if (spare.use_count() != 1) continue;
      within = std::move(spare);
      spare = std::move(spare_records_.back());
      spare_records_.pop_back();
      within->reuse(caller);
      break;
    }
    if (!within) within = std::make_shared<Within>(caller);
    if (!timer_) {
      // The loop's own executor: the timer belongs to no task and carries no task's context.
      Executor loop = loop_executor_of(caller);
      idle_.emplace(loop);
      timer_.emplace(std::move(loop));
    }
    idle_->restore(generation_);
    Entries::iterator entry;
    if (!spare_nodes_.empty()) {
      Entries::node_type node = std::move(spare_nodes_.back());
      spare_nodes_.pop_back();
      node.key() = deadline;
      node.mapped() = within;
      entry = entries_.insert(std::move(node));
    } else {
      entry = entries_.emplace(deadline, within);
    }
    if (!armed_ || deadline < armed_for_) arm_locked(deadline);
    return {std::move(within), entry};
  }

  // Ends the limit of a task that has ended and whose caller has read its record, under one lock:
  // its entry goes, and its record is kept for another limit.
  void finish(Entries::iterator entry, std::shared_ptr<Within> within) {
    std::lock_guard lock(mutex_);
    if (spare_records_.size() < kSpares) spare_records_.push_back(std::move(within));
    remove_locked(entry);
  }

  void remove_locked(Entries::iterator entry) {
    Entries::node_type node = entries_.extract(entry);
    node.mapped().reset();
    if (spare_nodes_.size() < kSpares) spare_nodes_.push_back(std::move(node));
    if (!entries_.empty() || !armed_) return;
    if (idle_->possible()) {
      idle_->release(generation_);
      return;
    }
    if (!idle_check_pending_) {
      idle_check_pending_ = true;
      asio::post(timer_->get_executor(), [this] {
        std::lock_guard lock(mutex_);
        idle_check_pending_ = false;
        if (entries_.empty()) disarm_locked();
      });
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    entries_.clear();
    spare_nodes_.clear();
    spare_records_.clear();
    timer_.reset();
  }

  static constexpr std::size_t kSpares = 8;

  void arm_locked(Clock::time_point at) {
    armed_ = true;
    armed_for_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(at);  // a wait already set ends as aborted
    timer_->async_wait([this, generation](const boost::system::error_code& ec) {
      {
        std::lock_guard lock(mutex_);
        idle_->restore(generation);
      }
      if (!ec) fire(generation);
    });
  }

  void disarm_locked() {
    if (!armed_) return;
    armed_ = false;
    ++generation_;
    timer_->cancel();
  }

  void fire(std::uint64_t generation) {
    std::vector<std::shared_ptr<Within>> due;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;  // set again meanwhile
      armed_ = false;
      const auto now = Clock::now();
      auto it = entries_.begin();
      for (; it != entries_.end() && it->first <= now; ++it)
        if (!it->second->timed_out) due.push_back(it->second);
      // Limits that ran out stay until their tasks have ended; the timer waits for the next one.
      if (it != entries_.end()) arm_locked(it->first);
    }
    for (auto& within : due) asio::dispatch(within->caller, [within] { within->time_out(); });
  }

  std::mutex mutex_;
  std::optional<asio::steady_timer> timer_;
  Entries entries_;
  bool armed_ = false;
  Clock::time_point armed_for_;
  std::uint64_t generation_ = 0;
  bool idle_check_pending_ = false;
  std::optional<IdleTimerWork> idle_;  // made with the timer
  std::vector<Entries::node_type> spare_nodes_;
  std::vector<std::shared_ptr<Within>> spare_records_;
};

asio::execution_context::id TimeLimits::id;

// Installed in the caller's cancellation slot while the task runs: passes the cancellation on.
struct ForwardCancellation {
  // Written out: the slot constructs it with parentheses, which clang 14 does not take for an aggregate.
  explicit ForwardCancellation(std::shared_ptr<Within> p) : within(std::move(p)) {}
  std::shared_ptr<Within> within;
  void operator()(asio::cancellation_type type) const {
    if (within->done) return;
    within->caller_cancelled = true;
    within->signal.emit(type);
  }
};

}  // namespace

// Not a coroutine: the caller awaits the limit's own operation, whose completion hands it the
// outcome (a frame fewer on every limited call). Its initiation runs when the caller awaits it, in
// the caller's context.
Task<bool> run_within(Task<void> task, double seconds) {
  auto initiation = [seconds, task = std::move(task)](auto handler) mutable {
    const Executor ex = asio::get_associated_executor(handler);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
    auto& limits = TimeLimits::of(ex);
    // The task runs in the caller's own context, as if awaited directly: the caller is suspended
    // meanwhile, and what the task sets stays visible to it. It is a task of its own only so that
    // the time limit can cancel it without cancelling the caller.
    auto task_ex = make_task_executor(ex, current_context_ptr());
    auto caller_slot = asio::get_associated_cancellation_slot(handler);
    auto [within, entry] = limits.start(ex, deadline);
    if (caller_slot.is_connected()) caller_slot.template emplace<ForwardCancellation>(within);
    asio::co_spawn(
        task_ex, std::move(task),
        asio::bind_cancellation_slot(
            within->signal.slot(), [within = within, entry = entry, &limits, caller_slot, handler = std::move(handler)](
                                       std::exception_ptr error) mutable {
              within->done = true;
              if (caller_slot.is_connected()) caller_slot.clear();
              // A task cancelled by its time limit has timed out, however it ended: what it did
              // after the cancellation is dropped. The caller's own cancellation is never turned
              // into a timeout.
              const bool timed_out = within->timed_out && !within->caller_cancelled;
              const bool caller_cancelled = within->caller_cancelled;
              limits.finish(entry, std::move(within));
              if (timed_out) return std::move(handler)(nullptr, false);
              // The task's own failure or cancellation reaches the caller: never a result that was
              // not made.
              if (error) return std::move(handler)(std::move(error), false);
              if (caller_cancelled) return std::move(handler)(std::make_exception_ptr(CancelledError()), false);
              std::move(handler)(nullptr, true);
            }));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, bool)>(std::move(initiation),
                                                                                            asio::use_awaitable);
}

}  // namespace detail

namespace {

// The two racers of wait_first_completed: their signals, outcomes and the events the waiter parks on.
struct Race {
  asio::cancellation_signal signals[2];
  bool done[2] = {false, false};
  std::exception_ptr errors[2];
  AsyncEvent any_done;
  AsyncEvent both_done;
};

}  // namespace

Task<FirstCompleted> wait_first_completed(Task<void> first, Task<void> second) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  Task<void> tasks[2] = {std::move(first), std::move(second)};
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(make_task_executor(ex), std::move(tasks[i]),
                   asio::bind_cancellation_slot(race->signals[i].slot(), [race, i](std::exception_ptr error) {
                     race->done[i] = true;
                     race->errors[i] = as_cancelled_error(std::move(error));
                     race->any_done.set();
                     if (race->done[0] && race->done[1]) race->both_done.set();
                   }));
  }
  bool cancelled = false;
  try {
    auto waiting = race->any_done.wait();
    co_await std::move(waiting);
  } catch (const CancelledError&) {
    cancelled = true;
  }
  FirstCompleted outcome;
  outcome.first_done = race->done[0];
  outcome.second_done = race->done[1];
  // The caller's cancellation must not stop the join: neither task may outlive this frame. The
  // noted cancellation is cleared, not reset: the state is the whole task's, and a reset from
  // here would replace a filter the caller installed.
  if (cancelled) {
    auto state = co_await asio::this_coro::cancellation_state;
    state.clear();
  }
  for (int i = 0; i < 2; ++i)
    if (!race->done[i]) race->signals[i].emit(asio::cancellation_type::terminal);
  for (;;) {
    try {
      auto joining = race->both_done.wait();
      co_await std::move(joining);
      break;
    } catch (const CancelledError&) {
      cancelled = true;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    state.clear();
  }
  if (cancelled) throw CancelledError();
  outcome.first_error = race->errors[0];
  outcome.second_error = race->errors[1];
  co_return outcome;
}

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
