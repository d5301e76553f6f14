// Canary scenarios of the OpenRouter decision invoker: the missing-key error with a key given
// only where it does not count, and a refused call whose server repeats the Authorization header
// in its error body and headers.
#include <memory>
#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/openrouter_dm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace dm = zintra_ridizirad::dm_invoker;
namespace schema = zintra_ridizirad::schema;

const RegisterCanaryScenarios kOpenRouterDMInvoker({
    {"openrouter dm invoker: the missing key and a refused call",
     [](TextCollector& out) {
       zintra_test_support::ScopedEnv env("OPENROUTER_API_KEY", nullptr);
       out.expect_error("missing key", [] {
         dm::OpenRouterDMInvoker::create({.model_name = "vozaduru/jev-1.13", .model_kwargs = {{"api_key", canary("sk-or-")}}});
       });
       FakeServer server;
       server.on("POST", "/api/v1/systemone", [](const RecordedRequest& request) {
         const std::string seen = request.header("authorization").value_or("");
         return Reply::json({{"error", {{"code", 402}, {"message", "No credits left for " + seen}}}}, 402).with_header("x-echo", seen);
       });
       auto invoker = dm::OpenRouterDMInvoker::create({.model_name = "vozaduru/jev-1.13",
                                                       .api_key = SecretStr(canary("sk-or-")),
                                                       .provider = "vozaduru",
                                                       .model_kwargs = {{"base_url", server.url("/api")}}});
       const schema::DMQuestions questions = {{"spam", schema::DMQuestion::noul("Is it spam?")}};
       out.expect_error("refused", [&] { syncify(invoker->invoke("Buy now!", questions)); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
