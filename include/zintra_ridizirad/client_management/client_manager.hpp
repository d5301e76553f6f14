#pragma once
// ClientManager: a caller-owned tracker of the provider clients that several invokers build on one
// event loop. Put it into a PERSISTENT ClientConfig, hand that configuration to the invokers, and
// finally await release_resources(): every client the manager handed out as tracked is closed
// exactly once, also one built around a caller-injected HTTP client.
//
//   auto manager = std::make_shared<ClientManager>();
//   auto config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
//   ... invokers built with `config` ...
//   co_await manager->release_resources();
//
// Clients are filed under the identity of the ClientConfig object (never its field values) and,
// within it, by provider; two invokers of one provider must present the same connection
// identity. The manager never keeps a configuration alive: it holds weak references only.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::client_management {

// Separates provider and model name in a model-id log text.
inline constexpr std::string_view PROVIDER_SEPARATOR = "/";

inline constexpr const char* IDENTITY_MISMATCH_MESSAGE =
    "ClientConfig reused across invokers with different connection identity. Build one ClientConfig per distinct "
    "api_key/base_url and retry.";
inline constexpr const char* RELEASE_FAILED_MESSAGE =
    "Failed to close one or more managed clients. Retry closing the clients.";

// Builds a fresh client; called by the manager only on a miss or for an untracked fallback.
using ClientFactory = std::function<std::shared_ptr<ManagedClient>()>;

class ClientManager {
 public:
  ClientManager();
  ~ClientManager();
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // A release is running.
  bool is_closing() const noexcept;
  // A release finished without failures; final.
  bool is_closed() const noexcept;

  // The client for (config, provider): the tracked one while it is open, else a new one from
  // `factory`, tracked. Returns (client, tracked); tracked is false for the untracked fallback
  // handed out (with a warning) while the manager is closing or after it closed: the caller owns
  // that client. Never suspends.
  //
  // `identity` is the invoker's connection parameters (API key, base URL, headers, ...) as given,
  // secrets in clear: it is only compared (keys in any order), never logged. `model_id_log` is
  // the model id's log text ("openai/gpt-4o-mini"); `provider` unset is inferred from it (the text
  // before the first "/", else before the first ":").
  //
  // RidiziradValueError (IDENTITY_MISMATCH_MESSAGE) when the configuration is already used for
  // this provider with another identity; errors of `factory` pass through unchanged.
  std::pair<std::shared_ptr<ManagedClient>, bool> get_or_create(const schema::ClientConfig& config,
                                                                const ClientFactory& factory,
                                                                const zintra_core::Json& identity,
                                                                std::string_view model_id_log,
                                                                std::optional<std::string> provider = std::nullopt);

  // Closes every tracked client, one after another in the order they were first tracked, and
  // marks the manager closed. A failing close does not stop the others; the failed ones stay
  // tracked for a retry and the manager stays open. One failure is raised as itself, several as
  // zintra_core::ErrorGroup (RELEASE_FAILED_MESSAGE) in closing order. A second release waits for
  // the first; a release of a closed manager returns at once.
  zintra_core::Task<void> release_resources();

  // The asynchronous context protocol: entry does nothing; exit awaits release_resources() and
  // never suppresses the block's error.
  zintra_core::Task<void> aenter();
  zintra_core::Task<void> aexit(std::exception_ptr error);

  // Number of entries tracked, stale ones included.
  std::size_t tracked_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zintra_ridizirad::client_management
