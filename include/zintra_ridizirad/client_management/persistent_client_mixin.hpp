#pragma once
// PersistentClientMixin: the one place where an invoker decides whether its provider client is
// created, reused, rebuilt or closed, as its ClientConfig says.
//
// EPHEMERAL (default): every provider call gets a fresh client, entered before and exited after
// the call, also when the call fails. PERSISTENT: one client, built at construction, shared by all
// calls and rebuilt once (under a lock) when it was released, closed, or its manager is closing or
// closed. With a ClientManager in the configuration every client comes from the manager.
//
// The owner derives from the mixin, implements the four accessors, and calls register_client() at
// the end of its own (most derived) constructor. Each provider call runs inside get_client():
//
//   auto reply = co_await get_client([&](std::shared_ptr<ManagedClient> client) -> Task<Json> {
//     auto& raw = *std::static_pointer_cast<HookedClient<RawClient>>(client)->raw_client();
//     co_return co_await raw.send(...);
//   });
//
// A PERSISTENT owner is shut down by awaiting release_resources(), which closes only a client the
// owner owns: a manager-tracked client is left to the manager, and one built around a caller's
// HTTP client to the caller.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::client_management {

inline constexpr const char* EPHEMERAL_CLIENT_READ_MESSAGE =
    "Client property is not accessible in ephemeral mode. Use a persistent client lifecycle and retry.";
inline constexpr const char* EPHEMERAL_CLIENT_WRITE_MESSAGE = "Client property cannot be set in ephemeral mode.";
inline constexpr const char* REGISTER_BEFORE_CONFIG_MESSAGE =
    "_register_client() must be called after super().__init__(), which sets self.client_config. Call it after "
    "the parent constructor and retry.";
inline constexpr const char* ENSURE_IN_EPHEMERAL_MESSAGE =
    "_ensure_client() must not be called in ephemeral mode; use _get_client() instead.";

class PersistentClientMixin {
 public:
  virtual ~PersistentClientMixin();
  PersistentClientMixin& operator=(const PersistentClientMixin&) = delete;

  // The retained client (PERSISTENT only; RidiziradRuntimeError in EPHEMERAL mode), null when
  // none is held. Never rebuilds.
  std::shared_ptr<ManagedClient> client() const;
  // The retained client as the provider library's type: the raw client of a HookedClient<T>, or
  // the client itself when it is a T; null otherwise.
  template <class T>
  std::shared_ptr<T> client_as() const {
    auto held = client();
    if (auto hooked = std::dynamic_pointer_cast<HookedClient<T>>(held)) return hooked->raw_client();
    return std::dynamic_pointer_cast<T>(held);
  }
  // Installs a client of the caller's choosing as the retained client, owned by the owner
  // (PERSISTENT only). A client that is not a ManagedClient is wrapped in a HookedClient with the
  // default teardown hook.
  template <class T>
  void set_client(std::shared_ptr<T> value) {
    check_client_writable();
    if constexpr (std::is_base_of_v<ManagedClient, T>) {
      install_client(std::move(value));
    } else {
      install_client(std::make_shared<HookedClient<T>>(std::move(value)));
    }
  }

  // Closes the retained client when the owner owns it and drops it. Safe in either mode and more
  // than once. An error of the close propagates and the client is kept for another try.
  zintra_core::Task<void> release_resources();

 protected:
  PersistentClientMixin();
  // A copy of an owner shares the original's client lifecycle: the retained client, its rebuilds
  // and its release are one for both (a client released through either is closed once).
  PersistentClientMixin(const PersistentClientMixin& other) = default;

  // What the owner provides.
  virtual schema::ClientConfigPtr client_config() const = 0;
  // The connection parameters the owner builds its client from; also its identity for a manager.
  virtual const zintra_core::Json& client_kwargs() const = 0;
  virtual const schema::ModelId& client_model_id() const = 0;
  // A fresh client from client_kwargs() and the configuration's HTTP client; knows nothing of
  // the manager.
  virtual std::shared_ptr<ManagedClient> create_client() = 0;

  bool is_ephemeral() const;
  // Call once at the end of the most derived constructor: in PERSISTENT mode builds the first
  // client (a failure fails the construction).
  void register_client();
  // A live client, through the manager when one is configured: (client, tracked by the manager).
  std::pair<std::shared_ptr<ManagedClient>, bool> build_client();
  // The retained live client, rebuilt once under the lock when needed (PERSISTENT only).
  zintra_core::Task<std::shared_ptr<ManagedClient>> ensure_client();

  // Runs `call` with the client for one provider call and returns its result. `call` takes a
  // std::shared_ptr<ManagedClient> and returns a zintra_core::Task<R>. In EPHEMERAL mode the
  // client is exited after the call, also on failure (cancellation included), and the call's own
  // error is raised again whatever the exit answered.
  template <class F>
  auto get_client(F call) -> std::invoke_result_t<F&, std::shared_ptr<ManagedClient>> {
    using TaskType = std::invoke_result_t<F&, std::shared_ptr<ManagedClient>>;
    using R = typename TaskType::value_type;
    // A live retained client runs the call directly: no type-erased call, no frames between.
    if (auto live = live_client()) {
      auto inner = call(std::move(live));
      co_return co_await std::move(inner);
    }
    if constexpr (std::is_void_v<R>) {
      auto running = run_with_client([&call](std::shared_ptr<ManagedClient> client) -> zintra_core::Task<void> {
        auto inner = call(std::move(client));
        co_await std::move(inner);
      });
      co_await std::move(running);
    } else {
      std::optional<R> result;
      auto running =
          run_with_client([&call, &result](std::shared_ptr<ManagedClient> client) -> zintra_core::Task<void> {
            auto inner = call(std::move(client));
            result.emplace(co_await std::move(inner));
          });
      co_await std::move(running);
      co_return std::move(*result);
    }
  }

  // Whether the retained client was handed out as tracked by the configuration's manager.
  bool client_is_managed() const noexcept;
  // The retained client when it can be used as it is (PERSISTENT, held, no rebuild needed), else null.
  std::shared_ptr<ManagedClient> live_client() const;

 private:
  zintra_core::Task<void> run_with_client(std::function<zintra_core::Task<void>(std::shared_ptr<ManagedClient>)> call);
  bool rebuild_needed() const;
  void check_client_writable() const;
  void install_client(std::shared_ptr<ManagedClient> client);

  // The retained client, whether the manager tracks it, and the lock that orders its rebuilds
  // and its release; shared by copies of the owner.
  struct ClientState;
  std::shared_ptr<ClientState> state_;
};

}  // namespace zintra_ridizirad::client_management
