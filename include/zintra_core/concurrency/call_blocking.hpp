#pragma once
// A blocking call that may be made anywhere, a thread running one of our tasks included.
#include <optional>
#include <type_traits>

#include "zintra_core/concurrency/run.hpp"

namespace zintra_core::concurrency {

namespace detail {
void call_blocking_void(void (*run)(void*), void* work);
}  // namespace detail

// Calls `work` (a callable taking nothing) for a blocking call that may be made anywhere, and
// returns its result or rethrows its error: on this thread, or, on a thread that runs one of our
// tasks (where syncify refuses), on a private thread with a copy of the caller's context while
// this one waits. `call_blocking([&] { return syncify(load()); })` blocks its caller as a
// blocking call does, wherever it is called.
template <class F>
auto call_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  struct Call {
    F& work;
    std::optional<detail::value_t<R>> out;
  } call{work, std::nullopt};
  detail::call_blocking_void(
      [](void* state) {
        auto& c = *static_cast<Call*>(state);
        if constexpr (std::is_void_v<R>) {
          c.work();
          c.out.emplace();
        } else {
          c.out.emplace(c.work());
        }
      },
      &call);
  if constexpr (!std::is_void_v<R>) return std::move(*call.out);
}

}  // namespace zintra_core::concurrency
