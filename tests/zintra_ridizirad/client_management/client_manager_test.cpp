/*
 * Checks which client ClientManager hands out for a configuration object, a provider and an
 * identity, and what happens to tracked clients on release. The fixture gives each test its own
 * manager, a close log and numbered fake clients, so the build count shows whether a client was
 * reused and the logged names show which ones were closed and in what order. A release that fails
 * leaves the manager open with the failed clients still tracked, while a successful one closes it
 * for good and later requests get untracked clients.
 */
#include "zintra_ridizirad/client_management/client_manager.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::client_management {
namespace {

using schema::ClientConfig;
using schema::ClientLifecycle;
using testing::CloseLog;
using testing::FakeClient;
using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

class ClientManagerTest : public ::testing::Test {
 protected:
  // Each call makes a new configuration object. Tests that expect sharing must keep one and reuse
  // it, because the manager tells configurations apart by object and not by their fields.
  schema::ClientConfigPtr make_config() {
    return ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  }
  // The factory captures the fixture by pointer, so it must not outlive the test. All factories
  // share one counter, raised before the name is built: calls through "a", "b" and "a" give a1, b2
  // and a3.
  ClientFactory factory(std::string name) {
    return [this, name] {
      ++built;
      return std::make_shared<FakeClient>(name + std::to_string(built), log);
    };
  }
  std::shared_ptr<ClientManager> manager = std::make_shared<ClientManager>();
  std::shared_ptr<CloseLog> log = std::make_shared<CloseLog>();
  // Counts factory runs. An unchanged number after a request proves that a tracked client was
  // returned.
  int built = 0;
  Json identity{{"api_key", "k1"}, {"base_url", "https://api.example.com"}};
};

TEST_F(ClientManagerTest, SameConfigProviderAndIdentityShareOneClient) {
  auto config = make_config();
  auto [a, tracked_a] = manager->get_or_create(*config, factory("c"), identity, "openai/gpt-4o-mini");
  // The same two pairs in another order must count as the same identity.
  Json reordered{{"base_url", "https://api.example.com"}, {"api_key", "k1"}};
  auto [b, tracked_b] = manager->get_or_create(*config, factory("c"), reordered, "openai/gpt-4o-mini");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(tracked_a && tracked_b);
  EXPECT_EQ(built, 1);

  // Another provider on the same configuration gets its own client.
  auto [c, tracked_c] = manager->get_or_create(*config, factory("c"), identity, "x", "voyage");
  EXPECT_NE(c, a);
  EXPECT_EQ(built, 2);

  // Another configuration object with equal fields is another key.
  auto twin = make_config();
  auto [d, tracked_d] = manager->get_or_create(*twin, factory("c"), identity, "openai/gpt-4o-mini");
  EXPECT_NE(d, a);
}

// The identity is not part of what selects the entry: the same configuration and provider with
// another api_key finds the existing entry and is refused, rather than getting a second client.
TEST_F(ClientManagerTest, IdentityMismatchIsRefusedEvenForAClosedEntry) {
  auto config = make_config();
  auto [client, tracked] = manager->get_or_create(*config, factory("c"), identity, "cohere/x");
  Json other = identity;
  other["api_key"] = "k2";
  try {
    manager->get_or_create(*config, factory("c"), other, "cohere/x");
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), IDENTITY_MISMATCH_MESSAGE);
  }
  // Marks the client closed without going through close(). A closed entry is otherwise rebuilt, so
  // the throw below shows that the identity is compared even then, and the entry stays in place.
  std::static_pointer_cast<FakeClient>(client)->mark_closed();
  EXPECT_THROW(manager->get_or_create(*config, factory("c"), other, "cohere/x"), exceptions::RidiziradValueError);
  EXPECT_EQ(manager->tracked_count(), 1u);
}

// The build count traces the provider taken from the text: "openai/..." builds client 1, an
// explicit "openai" reuses it, "azure:deployment" builds client 2, which an explicit "azure"
// reuses, and "plain" builds client 3. "plain2" then shares client 3, since both have no provider
// and the rest of the text does not matter.
TEST_F(ClientManagerTest, ProviderIsInferredFromTheLogText) {
  auto config = make_config();
  manager->get_or_create(*config, factory("c"), identity, "openai/gpt-4o-mini");
  // Explicit "openai" finds the same entry; "azure:x" is provider "azure", "plain" has none.
  manager->get_or_create(*config, factory("c"), identity, "whatever", "openai");
  EXPECT_EQ(built, 1);
  manager->get_or_create(*config, factory("c"), identity, "azure:deployment");
  manager->get_or_create(*config, factory("c"), identity, "x", "azure");
  EXPECT_EQ(built, 2);
  manager->get_or_create(*config, factory("c"), identity, "plain");
  manager->get_or_create(*config, factory("c"), identity, "plain2");
  EXPECT_EQ(built, 3);
}

TEST_F(ClientManagerTest, ClosedClientIsRebuilt) {
  // The level is set through a static call and outlives this test, so it is put back to info once
  // the requests are done.
  zintra_core::LoggerManager::set_level(Level::debug);
  LogCapture capture;
  auto config = make_config();
  auto [first, t1] = manager->get_or_create(*config, factory("c"), identity, "openai/m");
  std::static_pointer_cast<FakeClient>(first)->mark_closed();
  auto [second, t2] = manager->get_or_create(*config, factory("c"), identity, "openai/m");
  zintra_core::LoggerManager::set_level(Level::info);
  EXPECT_NE(first, second);
  EXPECT_TRUE(t2);
  // The rebuilt client replaces the closed one in its entry; a second entry would make this 2.
  EXPECT_EQ(manager->tracked_count(), 1u);
  EXPECT_TRUE(capture.contains("Rebuilding closed manager-tracked client for openai/m."));
}

TEST_F(ClientManagerTest, EntryOfADeadConfigIsStaleButStillClosed) {
  auto config = make_config();
  manager->get_or_create(*config, factory("old"), identity, "openai/m");
  // Drops the only reference this test holds, so the entry made above belongs to a configuration
  // that is gone.
  config.reset();
  // Whatever the next configuration's address, the stale entry is never returned.
  auto fresh = make_config();
  auto [client, tracked] = manager->get_or_create(*fresh, factory("new"), identity, "openai/m");
  // The counter stood at 1, so the name new2 proves that the second factory ran instead of old1
  // being returned for a reused address.
  EXPECT_EQ(std::static_pointer_cast<FakeClient>(client)->name(), "new2");
  EXPECT_EQ(manager->tracked_count(), 2u);
  syncify(manager->release_resources());
  EXPECT_EQ(log->closed, (std::vector<std::string>{"old1", "new2"}));
}

TEST_F(ClientManagerTest, ReleaseClosesInOrderAndFallsBackAfterwards) {
  auto a = make_config();
  auto b = make_config();
  manager->get_or_create(*a, factory("a"), identity, "openai/m");
  manager->get_or_create(*b, factory("b"), identity, "openai/m");
  manager->get_or_create(*a, factory("a"), identity, "cohere/m");
  syncify(manager->release_resources());
  // Clients were built as a1, b2, a3 but close grouped by configuration: both of a's clients
  // first, then b's.
  EXPECT_EQ(log->closed, (std::vector<std::string>{"a1", "a3", "b2"}));
  EXPECT_TRUE(manager->is_closed());
  EXPECT_FALSE(manager->is_closing());
  EXPECT_EQ(manager->tracked_count(), 0u);

  LogCapture capture;
  auto [fallback, tracked] = manager->get_or_create(*a, factory("f"), identity, "openai/m");
  // An untracked client is the caller's to close. The second release below leaves it alone, so the
  // log stays at three names.
  EXPECT_FALSE(tracked);
  EXPECT_EQ(manager->tracked_count(), 0u);
  EXPECT_TRUE(capture.contains(
      "ClientManager is closed or closing; falling back to unmanaged client for openai/m. This client will not be "
      "tracked; call release_resources() on its invoker directly."));
  syncify(manager->release_resources());  // closed: nothing happens
  EXPECT_EQ(log->closed.size(), 3u);
}

TEST_F(ClientManagerTest, OneFailedCloseIsRaisedAsItselfAndRetried) {
  auto config = make_config();
  auto [a, t1] = manager->get_or_create(*config, factory("a"), identity, "openai/m");
  manager->get_or_create(*config, factory("b"), identity, "cohere/m");
  // Makes just the next close throw; the one after it succeeds, which is what the second release
  // relies on.
  std::static_pointer_cast<FakeClient>(a)->fail_closes = 1;
  LogCapture capture;
  try {
    syncify(manager->release_resources());
    FAIL();
  } catch (const zintra_core::RuntimeError& e) {
    EXPECT_EQ(e.message(), "close of a1 failed");
  }
  EXPECT_TRUE(capture.contains("Failed to close a client tracked by ClientManager (RuntimeError: close of a1 failed)."));
  EXPECT_FALSE(manager->is_closed());
  EXPECT_FALSE(manager->is_closing());
  // The failure of a1 did not stop the release: b2 was closed and dropped, and only a1 is kept for
  // another attempt.
  EXPECT_EQ(manager->tracked_count(), 1u);
  // The failed client is still handed out while open.
  auto [again, tracked] = manager->get_or_create(*config, factory("x"), identity, "openai/m");
  EXPECT_EQ(again, a);
  syncify(manager->release_resources());
  EXPECT_TRUE(manager->is_closed());
  // The retry closes a1 alone, after b2 from the first round; b2 is not closed a second time.
  EXPECT_EQ(log->closed, (std::vector<std::string>{"b2", "a1"}));
}

TEST_F(ClientManagerTest, SeveralFailedClosesAreGrouped) {
  auto config = make_config();
  auto [a, t1] = manager->get_or_create(*config, factory("a"), identity, "openai/m");
  auto [b, t2] = manager->get_or_create(*config, factory("b"), identity, "cohere/m");
  std::static_pointer_cast<FakeClient>(a)->fail_closes = 1;
  std::static_pointer_cast<FakeClient>(b)->fail_closes = 1;
  try {
    syncify(manager->release_resources());
    FAIL();
  } catch (const zintra_core::ErrorGroup& e) {
    EXPECT_EQ(e.message(), RELEASE_FAILED_MESSAGE);
    // With more than one failure the errors arrive together, in the order of the entries, so a1's
    // comes before b2's.
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(zintra_core::exceptions::describe(e.errors()[0]).message, "close of a1 failed");
    EXPECT_EQ(zintra_core::exceptions::describe(e.errors()[1]).message, "close of b2 failed");
  }
  EXPECT_EQ(manager->tracked_count(), 2u);
}

TEST_F(ClientManagerTest, LeavingTheContextReleasesAndKeepsTheBlockError) {
  auto config = make_config();
  manager->get_or_create(*config, factory("a"), identity, "openai/m");
  auto error = std::make_exception_ptr(zintra_core::ValueError("block failed"));
  syncify(manager->aenter());
  // The block's error is handed to the exit, which must still release the clients and return
  // normally.
  syncify(manager->aexit(error));
  EXPECT_TRUE(manager->is_closed());
  EXPECT_EQ(log->closed, std::vector<std::string>{"a1"});
}

TEST_F(ClientManagerTest, FactoryErrorsPassThroughAndNothingIsTracked) {
  auto config = make_config();
  // The explicit return type is needed because the body only throws, which would otherwise make
  // the lambda return void.
  ClientFactory failing = []() -> std::shared_ptr<ManagedClient> { throw zintra_core::ValueError("no client"); };
  EXPECT_THROW(manager->get_or_create(*config, failing, identity, "openai/m"), zintra_core::ValueError);
  EXPECT_EQ(manager->tracked_count(), 0u);
}

}  // namespace
}  // namespace zintra_ridizirad::client_management
