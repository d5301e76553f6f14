#pragma once
// Running the library's tasks from plain code: `syncify` runs one to completion from `main` (or
// any thread that is not running one of our tasks), `with_timeout` bounds one, `sleep` waits.
//
//   #include "zintra_core/concurrency/run.hpp"
//
//   auto output = zintra_core::concurrency::syncify(
//       zintra_core::concurrency::with_timeout(invoker->invoke("Hello"), 30.0));
//
// The light header for programs that call the library: besides the awaitable type it needs none
// of Asio's executors, timers or spawning (the event loop and the timers live in the library's
// own units). runtime.hpp, for code that spawns and groups tasks, includes this one.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/utils/clocks.hpp"

namespace zintra_core::concurrency {

namespace detail {

template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Awaits `task` and stores its result in `out`: the one piece of a typed task the non-template
// cores below cannot do themselves. `keep` holds what `out` lives in, when it is shared.
template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<void> keep, std::optional<value_t<T>>& out) {
  (void)keep;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}

void run_sync(Task<void> task);
Task<void> timeout_void(Task<void> task, double seconds);

}  // namespace detail

// Runs `task` to completion on a private io_context on this thread (as a new task with a copy of
// the current context) and returns its result or rethrows its error. Refuses with RuntimeError on
// a thread that is running one of our tasks: blocking it would deadlock the loop.
template <class T>
T syncify(Task<T> task) {
  std::optional<detail::value_t<T>> out;
  auto stored = detail::store_result(std::move(task), nullptr, out);
  detail::run_sync(std::move(stored));
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Awaits `task` for at most `seconds`; when the time runs out the task is cancelled, joined, and
// TimeoutError ("The operation timed out after <seconds> seconds.") is raised.
template <class T>
Task<T> with_timeout(Task<T> task, double seconds) {
  std::optional<detail::value_t<T>> out;
  auto stored = detail::store_result(std::move(task), nullptr, out);
  auto bounded = detail::timeout_void(std::move(stored), seconds);
  co_await std::move(bounded);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}
Task<void> with_timeout(Task<void> task, double seconds);

// Suspends the calling task for the duration (CancelledError when it is cancelled meanwhile).
Task<void> sleep(std::chrono::steady_clock::duration duration);
Task<void> sleep(double seconds);

}  // namespace zintra_core::concurrency
