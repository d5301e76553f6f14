// Canary scenarios of the Google EM invoker: the API key echoed back by a server in a status
// error, and a service account's private key, refused or used, never reach an error text or a
// log record.
#include <memory>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/google_em_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace em = zintra_ridizirad::em_invoker;

// A reply repeating every credential the request carried.
Reply echo_key_and_body(const RecordedRequest& r) {
  std::string seen = r.header("x-goog-api-key").value_or("") + " " + r.header("authorization").value_or("") + " " + r.body;
  return Reply::json({{"error", {{"code", 400}, {"message", "Bad: " + seen}, {"status", "INVALID_ARGUMENT"}}}}, 400);
}

const RegisterCanaryScenarios kGoogleEMInvoker({
    {"google EM invoker: a server echoing the API key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1beta/models/m:batchEmbedContents", echo_key_and_body);
       ScopedEnv base("GOOGLE_GEMINI_BASE_URL", server.base_url());
       auto invoker = em::GoogleEMInvoker::create({.model_name = "m", .api_key = zintra_core::SecretStr(canary("AIza", "-key"))});
       out.expect_error("invoke", [&] { syncify(invoker->invoke({"a", "b"})); });
     }},
    {"google EM invoker: a service account's private key that does not parse",
     [](TextCollector& out) {
       const Json info = {{"type", "service_account"},
                          {"client_email", "svc@p.iam.gserviceaccount.com"},
                          {"private_key", canary("-----BEGIN PRIVATE KEY-----\n", "\n-----END PRIVATE KEY-----\n")},
                          {"token_uri", "https://oauth2.googleapis.com/token"},
                          {"project_id", "p"}};
       out.expect_error("create", [&] { em::GoogleEMInvoker::create({.model_name = "m", .credentials_info = info}); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
