#include "zintra_core/concurrency/context.hpp"

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_core::concurrency {

namespace {
// The state installed by the innermost ContextGuard of this thread; null outside any task.
thread_local std::shared_ptr<ContextState> tls_current;
// Depth of task functions that a ContextExecutor is running on this thread.
thread_local int tls_task_depth = 0;

const std::shared_ptr<ContextState>& thread_default() {
  thread_local const std::shared_ptr<ContextState> state = std::make_shared<ContextState>();
  return state;
}
}  // namespace

std::shared_ptr<ContextState> ContextState::copy() const { return std::make_shared<ContextState>(*this); }

// A value that is not set is an empty std::any (a set value always holds one): an erased key keeps
// its node, so a variable scoped around every call of a task does not allocate one per call.
const std::any* ContextState::find(std::uint64_t key) const {
  auto it = values_.find(key);
  return it == values_.end() || !it->second.has_value() ? nullptr : &it->second;
}

void ContextState::set(std::uint64_t key, std::any value) { values_[key] = std::move(value); }

void ContextState::erase(std::uint64_t key) {
  if (auto it = values_.find(key); it != values_.end()) it->second.reset();
}

ContextState& current_context() { return tls_current ? *tls_current : *thread_default(); }

std::shared_ptr<ContextState> current_context_ptr() {
  return tls_current ? tls_current : thread_default();
}

ContextGuard::ContextGuard(std::shared_ptr<ContextState> state)
    : previous_(std::exchange(tls_current, std::move(state))) {}

ContextGuard::~ContextGuard() { tls_current = std::move(previous_); }

std::uint64_t next_context_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

const ContextVar<std::string>& current_invoker_name() {
  static const ContextVar<std::string> var{"current_invoker_name", ""};
  return var;
}

namespace detail {
TaskScope::TaskScope(std::shared_ptr<ContextState> state) : guard_(std::move(state)) {
  ++tls_task_depth;
}
TaskScope::~TaskScope() { --tls_task_depth; }
bool running_task_on_this_thread() noexcept { return tls_task_depth > 0; }
bool running_task_with(const ContextState* state) noexcept { return tls_task_depth > 0 && tls_current.get() == state; }
}  // namespace detail

}  // namespace zintra_core::concurrency
