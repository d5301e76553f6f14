#pragma once
// Task-local context: Python's contextvars for Asio coroutines.
//
// Each task (a coroutine started with `spawn` or `syncify` of runtime.hpp, or a child of
// parallel_gather/TaskGroup) owns a `ContextState`. Coroutines run through an executor adapter
// that installs the task's state as "current" around every handler it runs, so a value set in
// one task follows it across `co_await` and is never seen by another task interleaved on the same
// thread. A child task starts with a copy of its parent's state (asyncio copies the context when
// it creates a task). Code outside any task sees a per-thread default state.
//
//   inline ContextVar<int> depth{"depth", 0};
//   {
//     auto scope = depth.scoped(3);  // restores the previous value on destruction
//     co_await something();          // still 3 here, whatever ran meanwhile
//   }
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zintra_core::concurrency {

class ContextState {
 public:
  // Out of line: inline, every unit that includes this header compiled the copy of the map.
  std::shared_ptr<ContextState> copy() const;
  const std::any* find(std::uint64_t key) const;
  void set(std::uint64_t key, std::any value);
  void erase(std::uint64_t key);

 private:
  std::map<std::uint64_t, std::any> values_;
};

// The state of the running task, or the thread's default state.
ContextState& current_context();
std::shared_ptr<ContextState> current_context_ptr();

// Installs `state` as current for the lifetime of the guard (used by the executor adapter and by
// code that hands work to another thread).
class ContextGuard {
 public:
  explicit ContextGuard(std::shared_ptr<ContextState> state);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  std::shared_ptr<ContextState> previous_;
};

std::uint64_t next_context_key();

namespace detail {
// What the executor adapter wraps around every function of a task: the task's state is current
// and the thread counts as running a task (syncify refuses to block such a thread).
class TaskScope {
 public:
  explicit TaskScope(std::shared_ptr<ContextState> state);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  ContextGuard guard_;
};
bool running_task_on_this_thread() noexcept;
}  // namespace detail

template <class T>
class ContextVar {
 public:
  ContextVar(std::string name, T fallback)
      : name_(std::move(name)), fallback_(std::move(fallback)), key_(next_context_key()) {}

  const std::string& name() const noexcept { return name_; }

  T get() const {
    if (const std::any* v = current_context().find(key_)) return std::any_cast<const T&>(*v);
    return fallback_;
  }
  bool is_set() const { return current_context().find(key_) != nullptr; }

  // Sets the value in the current task until the returned scope ends.
  class Scope {
   public:
    Scope(const ContextVar& var, T value) : var_(var), state_(current_context_ptr()) {
      if (const std::any* v = state_->find(var_.key_)) previous_ = *v;
      state_->set(var_.key_, std::any(std::move(value)));
    }
    ~Scope() {
      if (previous_.has_value())
        state_->set(var_.key_, std::move(previous_));
      else
        state_->erase(var_.key_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const ContextVar& var_;
    std::shared_ptr<ContextState> state_;
    std::any previous_;
  };

  [[nodiscard]] Scope scoped(T value) const { return Scope(*this, std::move(value)); }
  // Sets the value for the rest of the current task (ContextVar.set without reset).
  void set(T value) const { current_context().set(key_, std::any(std::move(value))); }

 private:
  std::string name_;
  T fallback_;
  std::uint64_t key_;
};

// The invoker class name used when an error is built without one.
const ContextVar<std::string>& current_invoker_name();

}  // namespace zintra_core::concurrency
