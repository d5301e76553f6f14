/*
 * Follows a client's life in an owner built on PersistentClientMixin. An ephemeral owner creates,
 * enters and exits a client around each call, while a persistent one registers a client on
 * construction, shares it between calls, and builds a new one after a release or an outside close.
 * Who closes the persistent client depends on the configuration: the owner by default, the manager
 * while it tracks the client, and the caller when it supplied the HTTP client. The Owner class
 * keeps every client it created, so the tests can count builds, entries and closes.
 */
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes.hpp"
#include "support/cancellation_filter.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/client_management/client_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::client_management {
namespace {

using schema::ClientConfig;
using schema::ClientLifecycle;
using testing::CloseLog;
using testing::FakeClient;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;

// Records entry and exit; its exit claims to have handled the error.
class ContextClient : public FakeClient {
 public:
  using FakeClient::FakeClient;
  Task<void> aenter() override {
    ++entered;
    co_return;
  }
  Task<std::optional<bool>> aexit(std::exception_ptr error) override {
    ++exited;
    saw_error = static_cast<bool>(error);
    auto closing = close();
    co_await std::move(closing);
    co_return true;
  }
  int entered = 0;
  int exited = 0;
  bool saw_error = false;
};

class Owner : public PersistentClientMixin {
 public:
  // Registration may call create_client and the configuration getters, so it runs in this
  // constructor's body, where the members are set and the overrides are in force. In a base class
  // constructor neither would hold yet.
  explicit Owner(schema::ClientConfigPtr config, Json kwargs = Json{{"api_key", "k"}})
      : config_(std::move(config)), kwargs_(std::move(kwargs)), model_id_(schema::ModelId::from_string("openai/gpt-4o")) {
    register_client();
  }
  schema::ClientConfigPtr client_config() const override { return config_; }
  const Json& client_kwargs() const override { return kwargs_; }
  const schema::ModelId& client_model_id() const override { return model_id_; }
  std::shared_ptr<ManagedClient> create_client() override {
    // The counter is raised first, so the first client is c1 and sits at index 0 of the list.
    auto client = std::make_shared<ContextClient>("c" + std::to_string(++created), log);
    clients.push_back(client);
    return client;
  }

  using PersistentClientMixin::client_is_managed;
  using PersistentClientMixin::ensure_client;
  using PersistentClientMixin::get_client;

  std::shared_ptr<CloseLog> log = std::make_shared<CloseLog>();
  std::vector<std::shared_ptr<ContextClient>> clients;
  int created = 0;

 private:
  schema::ClientConfigPtr config_;
  Json kwargs_;
  schema::ModelId model_id_;
};

// Without a manager the owner is responsible for its client; without an HTTP client nothing in it
// belongs to the caller.
schema::ClientConfigPtr persistent(std::shared_ptr<ClientManager> manager = nullptr,
                                   std::shared_ptr<zintra_clients::transport::HttpClient> http = nullptr) {
  return ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .http_client = http, .manager = manager});
}

// Runs `n` concurrent calls and returns the clients they got.
std::vector<ManagedClient*> concurrent_calls(Owner& owner, int n) {
  std::vector<ManagedClient*> seen;
  syncify([&]() -> Task<void> {
    std::vector<Task<void>> calls;
    for (int i = 0; i < n; ++i)
      calls.push_back(owner.get_client([&](std::shared_ptr<ManagedClient> client) -> Task<void> {
        // Raw pointers serve only for comparison; the owner's list keeps the clients alive.
        seen.push_back(client.get());
        // Holds each call open for a moment so that the calls overlap.
        co_await zintra_core::concurrency::sleep(0.001);
      }));
    co_await zintra_core::concurrency::parallel_gather(std::move(calls));
  }());
  return seen;
}

TEST(PersistentClientMixin, EphemeralCallsGetFreshClientsClosedAlsoOnFailure) {
  Owner owner(ClientConfig::create());
  // An ephemeral owner builds nothing on construction; clients appear only with calls.
  EXPECT_EQ(owner.created, 0);
  int answer = syncify(owner.get_client([](std::shared_ptr<ManagedClient>) -> Task<int> { co_return 7; }));
  EXPECT_EQ(answer, 7);
  EXPECT_THROW(syncify(owner.get_client([](std::shared_ptr<ManagedClient>) -> Task<void> {
                 throw zintra_core::ValueError("call failed");
                 // Never reached, but it makes the lambda a coroutine, so the error is raised
                 // inside the awaited task and not while the lambda is being called.
                 co_return;
               })),
               zintra_core::ValueError);  // the exit's "handled" answer never swallows it
  ASSERT_EQ(owner.created, 2);
  for (const auto& client : owner.clients) {
    EXPECT_EQ(client->entered, 1);
    EXPECT_EQ(client->exited, 1);
    EXPECT_TRUE(client->is_closed());
  }
  // The second client belongs to the failing call, and its exit must have been given that call's
  // error.
  EXPECT_TRUE(owner.clients[1]->saw_error);
  // There is no lasting client to release, so this must simply succeed. Reading, setting or
  // ensuring one is refused instead.
  syncify(owner.release_resources());
  try {
    owner.client();
    FAIL();
  } catch (const exceptions::RidiziradRuntimeError& e) {
    EXPECT_EQ(e.message(), EPHEMERAL_CLIENT_READ_MESSAGE);
  }
  EXPECT_THROW(owner.set_client(std::make_shared<FakeClient>("x")), exceptions::RidiziradRuntimeError);
  EXPECT_THROW(syncify(owner.ensure_client()), exceptions::RidiziradRuntimeError);
}

TEST(PersistentClientMixin, PersistentClientIsSharedReleasedAndRebuiltOnce) {
  Owner owner(persistent());
  ASSERT_EQ(owner.created, 1);
  auto seen = concurrent_calls(owner, 4);
  for (auto* client : seen) EXPECT_EQ(client, owner.clients[0].get());
  EXPECT_EQ(owner.clients[0]->entered, 0);  // outlives the calls

  syncify(owner.release_resources());
  EXPECT_EQ(owner.clients[0]->close_calls, 1);
  // A release empties the owner's slot, so a second release finds nothing and close_calls stays at
  // 1.
  EXPECT_EQ(owner.client(), nullptr);
  syncify(owner.release_resources());
  EXPECT_EQ(owner.clients[0]->close_calls, 1);

  seen = concurrent_calls(owner, 4);
  // Four overlapping calls found the slot empty, yet only one client was added to the first; the
  // others waited for it or found it ready.
  EXPECT_EQ(owner.created, 2);
  for (auto* client : seen) EXPECT_EQ(client, owner.clients[1].get());

  // The slot is still filled here, so the owner must ask the client whether it is closed. The
  // three calls then share one new client, c3.
  owner.clients[1]->mark_closed();  // closed behind the owner's back
  concurrent_calls(owner, 3);
  EXPECT_EQ(owner.created, 3);
}

TEST(PersistentClientMixin, CallerHttpClientIsNeverClosedByTheOwner) {
  // Only supplies an executor and is never run. It is declared before the HTTP client so that it
  // is destroyed after it.
  boost::asio::io_context io;
  auto http = std::make_shared<zintra_clients::transport::HttpClient>(io.get_executor());
  Owner owner(persistent(nullptr, http));
  syncify(owner.release_resources());
  // The owner lets go of the client without calling close, since that could shut down the caller's
  // HTTP client. The next call builds another.
  EXPECT_EQ(owner.clients[0]->close_calls, 0);
  EXPECT_EQ(owner.client(), nullptr);
  concurrent_calls(owner, 1);
  EXPECT_EQ(owner.created, 2);
}

TEST(PersistentClientMixin, ManagedClientIsLeftToTheManagerUntilItCloses) {
  auto manager = std::make_shared<ClientManager>();
  auto config = persistent(manager);
  Owner owner(config);
  // The same configuration object, model and arguments lead the manager to the same entry, so this
  // owner's create_client is not called.
  Owner sibling(config);
  EXPECT_TRUE(owner.client_is_managed());
  EXPECT_EQ(sibling.created, 0);  // the manager handed out the owner's client
  EXPECT_EQ(sibling.client(), owner.client());

  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::debug);
  zintra_core::logging::LogCapture capture;
  syncify(owner.release_resources());
  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::info);
  EXPECT_TRUE(capture.contains("Skipping release_resources for openai/gpt-4o: client is tracked by a ClientManager."));
  // Closing here would break the sibling, which uses the same client; only the manager's release
  // below may do it.
  EXPECT_EQ(owner.clients[0]->close_calls, 0);

  syncify(manager->release_resources());
  EXPECT_EQ(owner.clients[0]->close_calls, 1);
  // The owner still holds the client that the manager closed, and the closed manager tracks no new
  // ones. The replacement is therefore unmanaged, and the owner's next release must close it.
  concurrent_calls(owner, 2);  // a fallback client, owned by the owner from now on
  EXPECT_EQ(owner.created, 2);
  EXPECT_FALSE(owner.client_is_managed());
  syncify(owner.release_resources());
  EXPECT_EQ(owner.clients[1]->close_calls, 1);
}

TEST(PersistentClientMixin, SetterWrapsPlainObjectsAndTheGetterUnwraps) {
  struct Raw {
    int closed = 0;
    void close() { ++closed; }
  };
  Owner owner(persistent());
  auto raw = std::make_shared<Raw>();
  // Raw is not a ManagedClient, so the setter puts it in a HookedClient; its plain close method
  // becomes the teardown that the release runs.
  owner.set_client(raw);
  EXPECT_EQ(owner.client_as<Raw>(), raw);
  EXPECT_NE(std::dynamic_pointer_cast<HookedClient<Raw>>(owner.client()), nullptr);
  syncify(owner.release_resources());
  EXPECT_EQ(raw->closed, 1);

  auto hooked = std::make_shared<HookedClient<Raw>>(std::make_shared<Raw>());
  owner.set_client(hooked);
  // An object that is already a ManagedClient is stored as it is, without a second wrapper.
  EXPECT_EQ(owner.client(), hooked);
}

TEST(PersistentClientMixin, RegisterNeedsTheConfiguration) {
  try {
    // The error comes out of the constructor, where registration finds a null configuration.
    Owner owner(nullptr);
    FAIL();
  } catch (const exceptions::RidiziradRuntimeError& e) {
    EXPECT_EQ(e.message(), REGISTER_BEFORE_CONFIG_MESSAGE);
  }
}


// A cancelled call still exits its ephemeral client, and the cancellation is cleared for the exit
// rather than reset: the caller's cancellation filter stays in place.
TEST(PersistentClientMixin, CancelledEphemeralCallExitsItsClientAndKeepsTheCallersFilter) {
  Owner owner(ClientConfig::create());
  auto run = std::make_shared<zintra_test_support::FilteredRun>();
  run->passes = true;
  auto call = owner.get_client([](std::shared_ptr<ManagedClient>) -> Task<void> {
    // An hour is far longer than the test runs, so the call can end only through its cancellation.
    co_await zintra_core::concurrency::sleep(3600.0);
  });
  const auto outcome = zintra_test_support::cancel_during_and_after(std::move(call), run);
  ASSERT_EQ(owner.created, 1);
  EXPECT_EQ(owner.clients[0]->exited, 1);
  // The exit receives the cancellation as the call's error, just as it would any other failure.
  EXPECT_TRUE(owner.clients[0]->saw_error);
  EXPECT_TRUE(run->inner_cancelled);
  EXPECT_EQ(run->seen, 2);
  // ContextClient's exit answers true, yet the cancellation must still reach the caller.
  EXPECT_THROW(std::rethrow_exception(outcome), zintra_core::CancelledError);
}

}  // namespace
}  // namespace zintra_ridizirad::client_management
