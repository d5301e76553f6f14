/*
 * Shares clients between callers that pass the same configuration object and provider, and closes
 * them together on release. Lookups go through buckets keyed by the configuration's address, and a
 * client is built only when no open match is tracked. A release closes the clients one after
 * another under an async lock, keeps those that failed for another attempt, and marks the manager
 * closed once none is left. During and after that, callers get untracked clients that they must
 * release themselves.
 */
#include "zintra_ridizirad/client_management/client_manager.hpp"

#include <cstdint>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::client_management {

using zintra_core::Json;
using zintra_core::Task;

namespace {

const zintra_core::Logger& logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.client_management.client_manager");
  return instance;
}

// Mapping comparison: the same keys with equal values, key order ignored at every depth.
bool same_identity(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus each key of a found in b make the key sets equal, so no second pass from b
    // is needed.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_identity(value, *it)) return false;
    }
    return true;
  }
  // Element order counts in arrays, but the walk recurses so that objects inside them still
  // compare without regard to key order.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_identity(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Not [[noreturn]]: a coroutine that ends in a [[noreturn]] call is miscompiled by GCC 12.
void rethrow_if_set(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

// Takes the text before the first PROVIDER_SEPARATOR, or failing that before the first colon, so
// "a:b" gives "a". The separator wins even when a colon comes earlier.
std::optional<std::string> infer_provider(std::string_view model_id_log) {
  if (auto slash = model_id_log.find(PROVIDER_SEPARATOR); slash != std::string_view::npos)
    return std::string(model_id_log.substr(0, slash));
  if (auto colon = model_id_log.find(':'); colon != std::string_view::npos)
    return std::string(model_id_log.substr(0, colon));
  return std::nullopt;
}

}  // namespace

// The client is held by shared ownership, so it lives at least as long as its entry; the
// configuration is held weakly, so tracking does not prolong its life.
struct TrackedClient {
  std::shared_ptr<ManagedClient> client;
  Json identity;
  std::weak_ptr<const schema::ClientConfig> config_ref;
  std::optional<std::string> provider;
};

using Bucket = std::vector<TrackedClient>;
// Buckets keyed by the configuration's address, in the order their keys were first used. The key
// keeps nothing alive; the weak reference tells a live entry from a stale one.
using Buckets = std::vector<std::pair<std::uintptr_t, Bucket>>;

// closing is set only while a release runs, whereas closed stays set once a release has succeeded.
// release_lock makes releases take turns.
struct ClientManager::State {
  Buckets tracked;
  bool closed = false;
  bool closing = false;
  zintra_core::concurrency::AsyncMutex release_lock;
};

ClientManager::ClientManager() : state_(std::make_unique<State>()) {}
// Calls close on no client; that takes an awaited release_resources.
ClientManager::~ClientManager() = default;

bool ClientManager::is_closing() const noexcept { return state_->closing; }
bool ClientManager::is_closed() const noexcept { return state_->closed; }

// Entries whose configuration is gone count as well, since they stay tracked until a release
// closes them.
std::size_t ClientManager::tracked_count() const {
  std::size_t n = 0;
  for (const auto& [key, bucket] : state_->tracked) n += bucket.size();
  return n;
}

// The returned flag tells whether the manager tracks the client. A match on configuration and
// provider with another identity throws instead of building a second client.
std::pair<std::shared_ptr<ManagedClient>, bool> ClientManager::get_or_create(const schema::ClientConfig& config,
                                                                             const ClientFactory& factory,
                                                                             const Json& identity,
                                                                             std::string_view model_id_log,
                                                                             std::optional<std::string> provider) {
  if (state_->closed || state_->closing) {
    logger().warning("ClientManager is closed or closing; falling back to unmanaged client for " +
                     std::string(model_id_log) +
                     ". This client will not be tracked; call release_resources() on its invoker directly.");
    return {factory(), false};
  }
  // Inferred before the search, so an explicit "a" and an "a" inferred from the model id match the
  // same entry.
  if (!provider) provider = infer_provider(model_id_log);

  const auto key = reinterpret_cast<std::uintptr_t>(&config);
  Bucket* bucket = nullptr;
  for (auto& [k, b] : state_->tracked)
    if (k == key) bucket = &b;
  if (!bucket) bucket = &state_->tracked.emplace_back(key, Bucket{}).second;

  for (auto it = bucket->begin(); it != bucket->end(); ++it) {
    // A later configuration may reuse the address, but the old weak reference stays expired, so
    // the newcomer is not handed the old one's client.
    auto alive = it->config_ref.lock();
    if (alive.get() != &config) continue;  // stale: the configuration it was built for is gone
    if (it->provider != provider) continue;
    // Tested before is_closed, so a mismatch throws even if the tracked client is already closed.
    if (!same_identity(it->identity, identity)) throw exceptions::RidiziradValueError(IDENTITY_MISMATCH_MESSAGE);
    if (!it->client->is_closed()) return {it->client, true};
    // Erasing invalidates the iterator, so the loop has to end here; the replacement is appended
    // below.
    bucket->erase(it);
    logger().debug("Rebuilding closed manager-tracked client for " + std::string(model_id_log) + ".");
    break;
  }

  // Runs before the entry is added, so a factory that throws leaves no half-made entry behind.
  auto client = factory();
  if (!client)
    zintra_core::types::raise_validation_error("_TrackedClient", "client", "is_instance_of",
                                               "Input should be an instance of ManagedClient", nullptr);
  // weak_from_this needs a configuration owned by a shared_ptr; otherwise the reference is empty
  // and later calls cannot match this entry.
  bucket->push_back(TrackedClient{client, identity, config.weak_from_this(), provider});
  return {std::move(client), true};
}

namespace {

// Closes the entries in order; returns the entries whose close failed and their errors.
Task<std::pair<Bucket, std::vector<std::exception_ptr>>> close_bucket(const Bucket& bucket) {
  Bucket remaining;
  std::vector<std::exception_ptr> errors;
  for (const auto& entry : bucket) {
    std::exception_ptr error;
    try {
      auto closing = entry.client->close();
      co_await std::move(closing);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    // Cancellation is not a failed close: it leaves at once, the remaining clients are not tried,
    // and release_resources keeps its whole tracked list.
    zintra_core::exceptions::rethrow_if_cancelled(error);
    auto description = zintra_core::exceptions::describe(error);
    logger().warning("Failed to close a client tracked by ClientManager (" + description.class_name + ": " +
                     description.message + ").");
    remaining.push_back(entry);
    errors.push_back(error);
  }
  co_return std::pair{std::move(remaining), std::move(errors)};
}

}  // namespace

Task<void> ClientManager::release_resources() {
  State& state = *state_;
  auto locking = state.release_lock.lock();
  // Held until the coroutine ends. closed is read only after the wait, because the release that
  // held the lock may have finished the work.
  auto guard = co_await std::move(locking);
  if (state.closed) co_return;
  state.closing = true;
  std::exception_ptr failure;
  try {
    std::vector<std::exception_ptr> errors;
    Buckets kept;
    // get_or_create does not touch the buckets while closing is set, so they are walked in place.
    for (const auto& [key, bucket] : state.tracked) {
      auto closing = close_bucket(bucket);
      auto [remaining, bucket_errors] = co_await std::move(closing);
      errors.insert(errors.end(), bucket_errors.begin(), bucket_errors.end());
      if (!remaining.empty()) kept.emplace_back(key, std::move(remaining));
    }
    // Stored before the throws below, so a retry meets only the failures. If one of three clients
    // fails, it alone stays tracked, its own error is rethrown and closed stays false; two
    // failures would arrive as one ErrorGroup.
    state.tracked = std::move(kept);
    if (errors.size() == 1) std::rethrow_exception(errors.front());
    if (errors.size() > 1) throw zintra_core::ErrorGroup(RELEASE_FAILED_MESSAGE, std::move(errors));
    state.closed = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success and failure alike, as the error was carried out of the handler; after a
  // failure get_or_create tracks clients again.
  state.closing = false;
  rethrow_if_set(failure);
}

Task<void> ClientManager::aenter() { co_return; }

// Ignores the exception passed in, so leaving the scope releases the clients either way, and an
// error from the release reaches the caller.
Task<void> ClientManager::aexit(std::exception_ptr) {
  auto releasing = release_resources();
  co_await std::move(releasing);
}

}  // namespace zintra_ridizirad::client_management
