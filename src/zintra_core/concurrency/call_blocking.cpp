/*
 * Runs a blocking call in place or, when a task is running on this thread, on a short-lived worker
 * thread that is joined before returning.
 */
#include <exception>
#include <thread>

#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/call_blocking.hpp"

namespace zintra_core::concurrency::detail {

void call_blocking_void(void (*run)(void*), void* work) {
  if (!running_task_on_this_thread()) {
    run(work);
    return;
  }
  std::exception_ptr error;
  // Copied on the calling thread, since the worker has its own thread-local context.
  std::thread worker([&, context = current_context_ptr()->copy()]() mutable {
    ContextGuard guard(std::move(context));
    try {
      run(work);
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace zintra_core::concurrency::detail
