/*
 * Keeps a client in a state block behind a shared pointer and decides when to build, reuse,
 * release or bypass it. In the persistent mode run_with_client() uses the stored client, going
 * through ensure_client() when it is missing, closed or tied to a manager that is shutting down.
 * In the ephemeral mode each call creates a client, enters it, runs and exits it. The block's
 * mutex keeps a rebuild in ensure_client() and a release_resources() from overlapping.
 * register_client() needs the configuration to be set first and throws otherwise.
 */
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/str_enum.hpp"
#include "zintra_ridizirad/client_management/client_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::client_management {

using zintra_core::Task;

namespace {

const zintra_core::Logger& logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.client_management.persistent_client_mixin");
  return instance;
}

// Not [[noreturn]]: a coroutine that ends in a [[noreturn]] call is miscompiled by GCC 12.
void rethrow_if_set(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

// The client and its is_managed flag belong together: the flag decides whether release_resources()
// may close the client and whether rebuild_needed() consults the manager.
struct PersistentClientMixin::ClientState {
  std::shared_ptr<ManagedClient> client;
  bool is_managed = false;
  zintra_core::concurrency::AsyncMutex mutex;
};

PersistentClientMixin::PersistentClientMixin() : state_(std::make_shared<ClientState>()) {}
PersistentClientMixin::~PersistentClientMixin() = default;

bool PersistentClientMixin::client_is_managed() const noexcept { return state_->is_managed; }

std::shared_ptr<ManagedClient> PersistentClientMixin::live_client() const {
  // The caller gets null instead of a stale client; nothing is built here.
  if (is_ephemeral() || rebuild_needed()) return nullptr;
  return state_->client;
}

bool PersistentClientMixin::is_ephemeral() const {
  return client_config()->lifecycle() == schema::ClientLifecycle::EPHEMERAL;
}

std::shared_ptr<ManagedClient> PersistentClientMixin::client() const {
  if (is_ephemeral()) throw exceptions::RidiziradRuntimeError(EPHEMERAL_CLIENT_READ_MESSAGE);
  return state_->client;
}

void PersistentClientMixin::check_client_writable() const {
  if (is_ephemeral()) throw exceptions::RidiziradRuntimeError(EPHEMERAL_CLIENT_WRITE_MESSAGE);
}

void PersistentClientMixin::install_client(std::shared_ptr<ManagedClient> client) {
  state_->client = std::move(client);
  state_->is_managed = false;
}

Task<void> PersistentClientMixin::release_resources() {
  if (is_ephemeral()) co_return;
  ClientState* state = state_.get();
  auto locking = state->mutex.lock();
  auto guard = co_await std::move(locking);
  if (state->is_managed) {
    logger().debug("Skipping release_resources for " + client_model_id().to_log_string() +
                   ": client is tracked by a ClientManager.");
    co_return;
  }
  // With an HTTP client set in the configuration, close() is skipped and only the reference is
  // dropped. Either way the empty slot makes the next ensure_client() build a new client.
  const bool externally_managed = client_config()->http_client() != nullptr;
  if (state->client && !externally_managed && !state->client->is_closed()) {
    auto closing = state->client->close();
    co_await std::move(closing);
  }
  state->client.reset();
}

void PersistentClientMixin::register_client() {
  if (!client_config()) throw exceptions::RidiziradRuntimeError(REGISTER_BEFORE_CONFIG_MESSAGE);
  if (is_ephemeral()) {
    state_->client.reset();
    state_->is_managed = false;
    return;
  }
  std::tie(state_->client, state_->is_managed) = build_client();
}

std::pair<std::shared_ptr<ManagedClient>, bool> PersistentClientMixin::build_client() {
  auto config = client_config();
  if (const auto& manager = config->manager()) {
    const schema::ModelId& model_id = client_model_id();
    std::optional<std::string> provider = std::string(zintra_core::enums::value(model_id.provider));
    // The manager's pair is returned as it is, so the manager decides the managed flag; without a
    // manager the client is always unmanaged.
    return manager->get_or_create(
        *config, [this] { return create_client(); }, client_kwargs(), model_id.to_log_string(), std::move(provider));
  }
  return {create_client(), false};
}

bool PersistentClientMixin::rebuild_needed() const {
  // The manager matters only for a managed client; an unmanaged one is judged by its own state
  // alone.
  ClientManager* manager = state_->is_managed ? client_config()->manager().get() : nullptr;
  const bool manager_shutting_down = manager && (manager->is_closing() || manager->is_closed());
  return !state_->client || state_->client->is_closed() || manager_shutting_down;
}

Task<std::shared_ptr<ManagedClient>> PersistentClientMixin::ensure_client() {
  if (is_ephemeral()) throw exceptions::RidiziradRuntimeError(ENSURE_IN_EPHEMERAL_MESSAGE);
  if (rebuild_needed()) {
    auto locking = state_->mutex.lock();
    auto guard = co_await std::move(locking);
    // Another task (through this owner or a copy) may have rebuilt while this one waited.
    if (rebuild_needed()) std::tie(state_->client, state_->is_managed) = build_client();
  }
  co_return state_->client;
}

Task<void> PersistentClientMixin::run_with_client(
    std::function<Task<void>(std::shared_ptr<ManagedClient>)> call) {
  if (!is_ephemeral()) {
    // A live client is taken as it is: only a rebuild needs ensure_client's lock (and its frame).
    std::shared_ptr<ManagedClient> client;
    if (rebuild_needed()) {
      auto ensuring = ensure_client();
      client = co_await std::move(ensuring);
    } else {
      client = state_->client;
    }
    auto running = call(std::move(client));
    co_await std::move(running);
    co_return;
  }
  auto client = create_client();
  // If aenter() throws, the exception leaves at once and aexit() isn't run.
  auto entering = client->aenter();
  co_await std::move(entering);
  // The error is stored and dealt with after the catch block because co_await is not allowed
  // inside a handler, and the exit has to be awaited.
  std::exception_ptr error;
  try {
    // A copy of the pointer is passed, because client is still needed for aexit() below.
    auto running = call(client);
    co_await std::move(running);
  } catch (...) {
    error = std::current_exception();
  }
  if (zintra_core::exceptions::is_cancellation(error)) {
    // The exit must still run after a cancelled call; the cancellation is raised again below.
    // Cleared, not reset: a reset would replace a cancellation filter the caller installed.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    state.clear();
  }
  // The exit's answer is discarded, so it can't suppress the call's error; an exception thrown by
  // the exit itself replaces that error.
  auto exiting = client->aexit(error);
  (void)co_await std::move(exiting);
  rethrow_if_set(error);
}

}  // namespace zintra_ridizirad::client_management
