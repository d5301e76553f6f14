// AsyncSemaphore: permits handed straight to the oldest waiter, as AsyncMutex hands its lock.
#include "zintra_core/concurrency/semaphore.hpp"

#include <mutex>
#include <utility>

namespace zintra_core::concurrency {

namespace {

// The mutex inherited from WaitSite guards the count, which excludes permits held by callers.
struct SemaphoreState : detail::WaitSite {
  std::size_t available = 0;
};

// With one permit out and a caller waiting, available stays 0 here; it rises to 1 only when nobody
// waits.
void release_permit(detail::WaitSite& site) {
  auto& state = static_cast<SemaphoreState&>(site);
  std::lock_guard lock(state.mutex);
  // The permit passes straight to the oldest waiter, so nobody can barge in between.
  if (!state.wake_one_locked(nullptr)) ++state.available;
}

}  // namespace

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  // Without this check, a self-move would give the permit back.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  // Emptying state_ first makes a second release, or the destructor after one, do nothing.
  if (auto state = std::exchange(state_, nullptr)) release_permit(*state);
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>()) {
  if (permits == 0) throw ValueError("A semaphore needs at least one permit.");
  static_cast<SemaphoreState&>(*state_).available = permits;
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  // This copy sits in the coroutine frame, so the state outlasts a semaphore destroyed during the
  // wait.
  auto state = std::static_pointer_cast<SemaphoreState>(state_);
  bool ok = co_await detail::park(state, nullptr, [&] {
    if (state->available == 0 || state->has_waiters_locked()) return false;
    --state->available;
    return true;
  });
  // No Permit exists yet on this path, so nothing is handed back.
  if (!ok) throw CancelledError();
  co_return Permit(state);
}

std::size_t AsyncSemaphore::available() const {
  auto& state = static_cast<SemaphoreState&>(*state_);
  std::lock_guard lock(state.mutex);
  return state.available;
}

}  // namespace zintra_core::concurrency
