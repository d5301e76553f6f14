// The EM invokers that hold one client for their whole life keep its connections alive across
// calls: fifty calls one after another on one loop ride one connection to the provider's fake.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/cohere_fake.hpp"
#include "support/fake_server.hpp"
#include "support/jina_fake.hpp"
#include "support/openai_fake.hpp"
#include "support/vllm_fake.hpp"
#include "support/voyage_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/cohere_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/jina_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/vllm_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/voyage_em_invoker.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_test_support::FakeServer;

// Runs the same connection count against several embedding providers. Each Family pairs a function
// that installs a provider's routes on a FakeServer with one that builds an invoker aimed at that
// server, so the test loop needs no provider-specific code. For every entry the loop makes a
// server, adds the routes, builds the invoker, sends fifty calls and then reads the server's
// counters. The routes go in before the invoker is built.
struct Family {
  const char* name;
  std::function<void(FakeServer&)> add_routes;
  std::function<std::shared_ptr<BaseEMInvoker>(const FakeServer&)> build;
};

TEST(EMKeptConnection, FiftyCallsRideOneConnection) {
  const std::vector<Family> families = {
      {"Cohere", [](FakeServer& s) { zintra_test_support::cohere_fake::add_routes(s); },
       [](const FakeServer& s) -> std::shared_ptr<BaseEMInvoker> {
         CohereEMInvoker::Options o;
         o.model_name = "embed-v4.0";
         o.api_key = SecretStr("co-kept-0123456789");
         // The bare server address is passed here, while the OpenAI, Jina and vLLM entries append
         // "/v1" to theirs.
         o.base_url = s.base_url();
         o.common.default_hyperparameters = Kwargs{{"truncate", "END"}};
         return CohereEMInvoker::create(std::move(o));
       }},
      {"Voyage", [](FakeServer& s) { zintra_test_support::voyage_fake::add_routes(s); },
       [](const FakeServer& s) -> std::shared_ptr<BaseEMInvoker> {
         VoyageEMInvoker::Options o;
         o.model_name = "voyage-4-lite";
         o.api_key = SecretStr("pa-kept-0123456789");
         // The address travels as a model keyword argument here, not as an option field of its
         // own.
         o.model_kwargs = Kwargs{{"base_url", s.base_url()}};
         return VoyageEMInvoker::create(std::move(o));
       }},
      // OpenAI's default lifecycle makes a client per call; a persistent one lives with the invoker.
      {"OpenAI, persistent client", [](FakeServer& s) { zintra_test_support::openai_fake::add_routes(s); },
       [](const FakeServer& s) -> std::shared_ptr<BaseEMInvoker> {
         OpenAIEMInvoker::Options o;
         o.model_name = "text-embedding-3-small";
         o.api_key = SecretStr("sk-kept-0123456789");
         o.base_url = s.base_url() + "/v1";
         o.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
         return OpenAIEMInvoker::create(std::move(o));
       }},
      {"Jina (plain JSON client)", [](FakeServer& s) { zintra_test_support::jina_fake::add_routes(s); },
       [](const FakeServer& s) -> std::shared_ptr<BaseEMInvoker> {
         return JinaEMInvoker::create({.model_name = "jina-embeddings-v3",
                                       .api_key = SecretStr("jina-kept-0123456789"),
                                       .base_url = s.base_url() + "/v1"});
       }},
      {"vLLM (plain JSON client)", [](FakeServer& s) { zintra_test_support::vllm_fake::add_routes(s); },
       [](const FakeServer& s) -> std::shared_ptr<BaseEMInvoker> {
         return VLLMEMInvoker::create({.model_name = "bge-m3", .base_url = s.base_url() + "/v1"});
       }},
  };
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    // A new server per family starts both counters at zero, so one provider's traffic cannot count
    // towards the next. It is declared before the invoker and therefore outlives it.
    FakeServer server;
    family.add_routes(server);
    auto invoker = family.build(server);
    // One syncify call wraps the whole loop, so all fifty awaits share a single run. The lambda's
    // closure lives until syncify returns, which keeps its captured references usable while the
    // coroutine runs.
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto invoking = invoker->invoke(std::string("text ") + std::to_string(i));
        // Awaiting inside the loop means call i has finished before call i + 1 is made, so no two
        // calls overlap and need a second connection.
        auto vector = co_await std::move(invoking);
        EXPECT_FALSE(vector.empty());
      }
    }());
    // The exact count gives the next check its meaning: one connection has to have carried fifty
    // requests, with none missing and none repeated.
    EXPECT_EQ(server.request_count(), 50u);
    EXPECT_EQ(server.connections_accepted(), 1);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
