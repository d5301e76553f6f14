// Task executors: a task's executor over its loop's, and the loop's beneath a task's. Apart from
// the rest of the runtime, as the transport needs only these.
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_core::concurrency {

namespace asio = boost::asio;

namespace {

// A task on an io_context's own executor (the loops of syncify and of the library's threads). Its
// executor is small enough for any_io_executor's small-object buffer, so making one, copying it
// and preferring or requiring a property of it (every co_spawn's two work guards, every I/O
// operation's handler work) allocates nothing, and it hands functions to the loop without a second
// polymorphic executor between. The loop's executor that counts as work is a type of its own.
using LoopExecutor = asio::io_context::executor_type;
using TrackedLoopExecutor =
    std::decay_t<decltype(asio::prefer(std::declval<LoopExecutor>(), asio::execution::outstanding_work.tracked))>;
static_assert(sizeof(ContextExecutor<LoopExecutor>) <= sizeof(std::shared_ptr<void>) + sizeof(void*));
static_assert(sizeof(ContextExecutor<TrackedLoopExecutor>) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

// Calls `visit` with the task executor that `ex` holds; false when it holds none.
template <class Visit>
bool visit_task_executor(const Executor& ex, Visit&& visit) {
  if (const auto* task = ex.target<ContextExecutor<LoopExecutor>>()) {
    visit(*task);
    return true;
  }
  if (const auto* task = ex.target<TaskExecutor>()) {
    visit(*task);
    return true;
  }
  if (const auto* task = ex.target<ContextExecutor<TrackedLoopExecutor>>()) {
    visit(*task);
    return true;
  }
  return false;
}

template <class Inner>
Executor task_executor_on(const Inner& inner, std::shared_ptr<ContextState> state) {
  return ContextExecutor<Inner>(inner, std::move(state));
}

Executor task_executor_on(const Executor& inner, std::shared_ptr<ContextState> state) {
  if (const auto* loop = inner.target<LoopExecutor>()) return task_executor_on(*loop, std::move(state));
  return TaskExecutor(inner, std::move(state));
}

}  // namespace

Executor make_task_executor(const Executor& ex, std::shared_ptr<ContextState> state) {
  std::optional<Executor> made;
  const bool is_task = visit_task_executor(ex, [&](const auto& task_ex) {
    // Already that task's executor (a time limit's attempt, a scope's body): shared, not made anew.
    if (task_ex.state() == state) {
      made = ex;
      return;
    }
    made = task_executor_on(task_ex.inner(), std::move(state));
  });
  if (is_task) return std::move(*made);
  return task_executor_on(ex, std::move(state));
}

Executor loop_executor_of(const Executor& ex) {
  std::optional<Executor> inner;
  if (visit_task_executor(ex, [&](const auto& task_ex) { inner.emplace(task_ex.inner()); })) return std::move(*inner);
  return ex;
}

namespace detail {

IdleTimerWork::IdleTimerWork(const Executor& ex) noexcept {
  const Executor loop = loop_executor_of(ex);
  if (const auto* io = loop.target<asio::io_context::executor_type>()) loop_ = &io->context();
}

void IdleTimerWork::release(std::uint64_t setting) noexcept {
  if (!loop_ || released_ == setting) return;
  restore(released_);
  // Called from a function the loop runs, which counts as its work itself until it returns: the
  // count cannot drop to nothing here.
  loop_->get_executor().on_work_finished();
  released_ = setting;
}

void IdleTimerWork::restore(std::uint64_t setting) noexcept {
  if (released_ == 0 || released_ != setting) return;
  released_ = 0;
  loop_->get_executor().on_work_started();
}

}  // namespace detail

}  // namespace zintra_core::concurrency
