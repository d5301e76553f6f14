#pragma once
// A fair (FIFO) counting semaphore for coroutines (asyncio.Semaphore). Apart from runtime.hpp so
// that adding it cost no rebuild of everything that runs coroutines; like runtime.hpp it is for
// .cpp files only.
#include <cstddef>
#include <memory>

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_core::concurrency {

// At most `permits` holders at a time.
//
//   auto permit = co_await semaphore.acquire();   // given back when `permit` goes out of scope
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    bool owns_permit() const noexcept { return static_cast<bool>(state_); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::WaitSite> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WaitSite> state_;
  };

  // ValueError for 0 permits (nothing could ever acquire one).
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit; a freed permit goes to the oldest waiter. CancelledError when the waiting
  // coroutine is cancelled (it then holds no permit).
  Task<Permit> acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::WaitSite> state_;
};

}  // namespace zintra_core::concurrency
