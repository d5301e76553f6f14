// Canary scenarios of the Perplexity decision invoker: the key through an answered call and a
// refused one whose server repeats the Authorization header in its error body and headers.
#include <memory>
#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/perplexity_dm_invoker.hpp"
#include "zintra_ridizirad/testing/perplexity_endpoint_override.hpp"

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

const RegisterCanaryScenarios kPerplexityDMInvoker({
    {"perplexity dm invoker: the key through an answered and a refused call",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/ok/v1/decisions", [](const RecordedRequest&) {
         return Reply::json({{"answers", {{"spam", {{"type", "noul"}, {"noul", 0.8}}}}}});
       });
       server.on("POST", "/refused/v1/decisions", [](const RecordedRequest& request) {
         const std::string seen = request.header("authorization").value_or("");
         return Reply::json({{"error", {{"message", "Invalid key: " + seen}, {"type", "unauthorized"}}}}, 401)
             .with_header("x-echo", seen);
       });
       const schema::DMQuestions questions = {{"spam", schema::DMQuestion::noul("Is it spam?")}};
       auto invoker = dm::PerplexityDMInvoker::create({.model_name = "pplx-decider", .api_key = SecretStr(canary("pplx-"))});
       {
         dm::PerplexityEndpointOverrideForTests endpoint(server.url("/ok/v1/decisions"));
         out.call("answered", [&] { out.text("answered", syncify(invoker->invoke("Buy now!", questions)).repr()); });
       }
       {
         dm::PerplexityEndpointOverrideForTests endpoint(server.url("/refused/v1/decisions"));
         out.expect_error("refused", [&] { syncify(invoker->invoke("Buy now!", questions)); });
       }
       // The key repeated in the reason phrase, and as an answer's type.
       server.on("POST", "/reason/v1/decisions", [](const RecordedRequest& request) {
         Reply reply = Reply::json({{"error", "unauthorized"}}, 401);
         reply.reason = "Unauthorized " + request.header("authorization").value_or("");
         return reply;
       });
       server.on("POST", "/typed/v1/decisions", [](const RecordedRequest& request) {
         const std::string seen = request.header("authorization").value_or("");
         return Reply::json({{"answers", {{"spam", {{"type", seen}}}, {"ham", {{"type", Json::array({seen})}}}}}});
       });
       for (const char* road : {"reason", "typed"}) {
         dm::PerplexityEndpointOverrideForTests endpoint(server.url(std::string("/") + road + "/v1/decisions"));
         out.expect_error(road, [&] { syncify(invoker->invoke("Buy now!", questions)); });
       }
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
