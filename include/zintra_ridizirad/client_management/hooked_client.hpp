#pragma once
// HookedClient gives any provider client object the ManagedClient shape: a once-only close that
// is safe when several tasks close together, a closed test, the asynchronous context protocol,
// and access to the wrapped client through `->`.
//
//   auto client = std::make_shared<HookedClient<RawClient>>(std::make_shared<RawClient>(...));
//   co_await client->close();                  // runs the close hook once
//   client->raw_client()->chat(...);           // or (*client)->chat(...)
//
// How the raw client is closed is decided at compile time from what it offers, unless a teardown
// hook is given: an `aclose()` (async_aclose_hook), a `close()` that returns a task
// (async_close_hook), a plain `close()` run on a worker thread (sync_close_hook). A client without
// any of them needs an explicit hook; `noop_hook` states that the caller keeps the duty to close.
//
// The raw client may also offer `aenter()` and `aexit(std::exception_ptr)` (tasks or plain calls):
// entry is forwarded to it, and so is exit when the hook was chosen by default, the raw exit then
// being its close. With an explicit hook, leaving the context runs that hook instead, so a client
// whose caller passed noop_hook is never closed by the wrapper.
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"

namespace zintra_core::concurrency {
class AsyncMutex;
}

namespace zintra_ridizirad::client_management {

// Closes a raw client of type T.
template <class T>
using TeardownHook = std::function<zintra_core::Task<void>(T&)>;

inline constexpr const char* NO_CLOSE_METHOD_MESSAGE =
    "The client does not expose a standard close method (aclose, coroutine close, or sync close). Provide an "
    "explicit teardown hook or pass noop_hook for unmanaged clients.";

namespace detail {

template <class R>
struct is_task : std::false_type {};
template <class R>
struct is_task<zintra_core::Task<R>> : std::true_type {};
template <class R>
inline constexpr bool is_task_v = is_task<std::remove_cvref_t<R>>::value;

template <class T>
concept HasAclose = requires(T& t) { t.aclose(); };
template <class T>
concept HasClose = requires(T& t) { t.close(); };
template <class T>
concept HasAsyncClose = HasClose<T> && requires(T& t) {
  { t.close() } -> std::convertible_to<zintra_core::Task<void>>;
};

// Runs `work` on the shared blocking pool and resumes on the caller's executor.
zintra_core::Task<void> run_blocking(std::function<void()> work);

[[noreturn]] void throw_no_close_method();

// A raw exit's answer: nullopt for an empty optional, else its truth value.
template <class A>
std::optional<bool> to_answer(const A& answer) {
  if constexpr (requires { answer.has_value(); *answer; }) {
    if (!answer.has_value()) return std::nullopt;
    return static_cast<bool>(*answer);
  } else {
    return static_cast<bool>(answer);
  }
}

}  // namespace detail

// Awaits the client's aclose().
struct AsyncACloseHook {
  template <class T>
  zintra_core::Task<void> operator()(T& client) const {
    if constexpr (detail::is_task_v<decltype(client.aclose())>) {
      auto closing = client.aclose();
      co_await std::move(closing);
    } else {
      client.aclose();
    }
    co_return;
  }
};
// Awaits the client's close().
struct AsyncCloseHook {
  template <class T>
  zintra_core::Task<void> operator()(T& client) const {
    if constexpr (detail::is_task_v<decltype(client.close())>) {
      auto closing = client.close();
      co_await std::move(closing);
    } else {
      client.close();
    }
    co_return;
  }
};
// Runs the client's blocking close() on a worker thread, so the event loop is not stalled.
struct SyncCloseHook {
  template <class T>
  zintra_core::Task<void> operator()(T& client) const {
    T* raw = &client;
    auto closing = detail::run_blocking([raw] { raw->close(); });
    co_await std::move(closing);
  }
};
// Leaves the client alone: for caller-owned or stateless clients. Must be passed explicitly.
struct NoopHook {
  template <class T>
  zintra_core::Task<void> operator()(T&) const {
    co_return;
  }
};

inline constexpr AsyncACloseHook async_aclose_hook{};
inline constexpr AsyncCloseHook async_close_hook{};
inline constexpr SyncCloseHook sync_close_hook{};
inline constexpr NoopHook noop_hook{};

// The hook matching T's close interface: aclose() first, then a task-returning close(), then a
// plain close(). Never noop_hook. RidiziradValueError (NO_CLOSE_METHOD_MESSAGE) when T has none.
template <class T>
TeardownHook<T> resolve_default_teardown_hook();

// The type-independent half of HookedClient.
class HookedClientBase : public ManagedClient {
 public:
  ~HookedClientBase() override;
  HookedClientBase(const HookedClientBase&) = delete;
  HookedClientBase& operator=(const HookedClientBase&) = delete;

  // Runs the teardown hook until it has once succeeded; later calls return at once. A failed hook
  // leaves the wrapper open, so the close can be retried.
  zintra_core::Task<void> close() override;
  // True once closed through the wrapper; otherwise the raw client's own answer when it gives a
  // genuine bool (a failing check reads as open). Never marks the wrapper closed itself.
  bool is_closed() override;
  // Forwards entry to the raw client when it has one.
  zintra_core::Task<void> aenter() override;
  // Forwards to the raw exit (under the close lock, once) when the hook was chosen by default and
  // the raw client has an exit; otherwise runs close() and returns nullopt.
  zintra_core::Task<std::optional<bool>> aexit(std::exception_ptr error) override;

 protected:
  struct Binding {
    std::function<zintra_core::Task<void>()> teardown;
    bool explicit_teardown = false;
    std::function<bool()> raw_is_closed;                                           // empty: none
    std::function<zintra_core::Task<void>()> raw_enter;                            // empty: none
    std::function<zintra_core::Task<std::optional<bool>>(std::exception_ptr)> raw_exit;  // empty: none
  };
  explicit HookedClientBase(Binding binding);

 private:
  Binding binding_;
  bool closed_ = false;
  std::unique_ptr<zintra_core::concurrency::AsyncMutex> close_lock_;
};

template <class T>
class HookedClient final : public HookedClientBase {
 public:
  // `teardown` unset: resolve_default_teardown_hook<T>(), whose error fails the construction.
  explicit HookedClient(std::shared_ptr<T> raw_client, TeardownHook<T> teardown = nullptr)
      : HookedClientBase(bind(raw_client, std::move(teardown))), raw_client_(std::move(raw_client)) {}

  const std::shared_ptr<T>& raw_client() const noexcept { return raw_client_; }
  T* operator->() const noexcept { return raw_client_.get(); }
  T& operator*() const noexcept { return *raw_client_; }

 private:
  static Binding bind(const std::shared_ptr<T>& raw, TeardownHook<T> teardown);
  std::shared_ptr<T> raw_client_;
};

// ---- implementation ----

template <class T>
TeardownHook<T> resolve_default_teardown_hook() {
  if constexpr (detail::HasAclose<T>) {
    return async_aclose_hook;
  } else if constexpr (detail::HasAsyncClose<T>) {
    return async_close_hook;
  } else if constexpr (detail::HasClose<T>) {
    return sync_close_hook;
  } else {
    detail::throw_no_close_method();
  }
}

template <class T>
HookedClientBase::Binding HookedClient<T>::bind(const std::shared_ptr<T>& raw, TeardownHook<T> teardown) {
  Binding b;
  b.explicit_teardown = static_cast<bool>(teardown);
  if (!teardown) teardown = resolve_default_teardown_hook<T>();
  b.teardown = [raw, hook = std::move(teardown)]() { return hook(*raw); };

  if constexpr (requires(T& t) { requires std::is_same_v<decltype(T::is_closed), bool>; }) {
    b.raw_is_closed = [raw] { return static_cast<bool>(raw->is_closed); };
  } else if constexpr (requires(T& t) { t.is_closed(); }) {
    using R = decltype(std::declval<T&>().is_closed());
    if constexpr (!detail::is_task_v<R>) {
      b.raw_is_closed = [raw]() -> bool {
        try {
          if constexpr (std::is_same_v<std::remove_cvref_t<R>, bool>) {
            return raw->is_closed();
          } else {
            (void)raw->is_closed();  // only a genuine bool counts
            return false;
          }
        } catch (...) {
          zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
          return false;
        }
      };
    }
  }

  if constexpr (requires(T& t) { t.aenter(); }) {
    b.raw_enter = [raw]() -> zintra_core::Task<void> {
      if constexpr (detail::is_task_v<decltype(raw->aenter())>) {
        auto entering = raw->aenter();
        co_await std::move(entering);
      } else {
        raw->aenter();
      }
      co_return;
    };
  }
  if constexpr (requires(T& t, std::exception_ptr e) { t.aexit(e); }) {
    b.raw_exit = [raw](std::exception_ptr error) -> zintra_core::Task<std::optional<bool>> {
      using R = decltype(raw->aexit(error));
      if constexpr (detail::is_task_v<R>) {
        auto exiting = raw->aexit(error);
        if constexpr (std::is_same_v<std::remove_cvref_t<R>, zintra_core::Task<void>>) {
          co_await std::move(exiting);
          co_return std::nullopt;
        } else {
          auto answer = co_await std::move(exiting);
          co_return detail::to_answer(answer);
        }
      } else if constexpr (std::is_void_v<R>) {
        raw->aexit(error);
        co_return std::nullopt;
      } else {
        co_return detail::to_answer(raw->aexit(error));
      }
    };
  }
  return b;
}

}  // namespace zintra_ridizirad::client_management
