// Canary scenarios of the Snowflake EM invoker and its SQL API layer: a password, a token echoed
// back by the service, a private key that does not load, a key's passphrase and a setting the
// layer does not know never reach an error text or a log record.
#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/snowflake_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/snowflake_em_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace em = zintra_ridizirad::em_invoker;

Json loopback(const FakeServer& server, Json settings) {
  settings.update({{"account", "acme"}, {"user", "svc"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"protocol", "http"}});
  return settings;
}

void embed(TextCollector& out, const Json& config) {
  auto invoker = em::SnowflakeEMInvoker::create({.model_name = "e5-base-v2", .connection_config = config});
  out.expect_error("invoke", [&] { syncify(invoker->invoke({"a", "b"})); });
}

const RegisterCanaryScenarios kSnowflakeEMInvoker({
    {"snowflake EM invoker: a password",
     [](TextCollector& out) {
       FakeServer server;
       embed(out, loopback(server, {{"password", canary("pw-")}, {"warehouse", "wh"}}));
     }},
    {"snowflake EM invoker: a token echoed by the service",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/api/v2/statements", [](const RecordedRequest& r) {
         const std::string seen = r.header("authorization").value_or("");
         return Reply::json({{"code", "390303"}, {"message", "Invalid token " + seen}, {"sqlState", "08001"}}, 401)
             .with_header("x-echo", seen);
       });
       embed(out, loopback(server, {{"authenticator", "programmatic_access_token"}, {"token", canary("pat-", "-token")}}));
     }},
    {"snowflake EM invoker: a token when the service cannot be reached",
     [](TextCollector& out) {
       unsigned short port = 0;
       {
         FakeServer gone;
         port = gone.port();
       }
       Json config{{"account", "acme"}, {"authenticator", "oauth"}, {"token", canary("oauth-", "-token")},
                   {"host", "127.0.0.1"}, {"port", port}, {"protocol", "http"}};
       embed(out, config);
     }},
    {"snowflake EM invoker: a private key that does not load",
     [](TextCollector& out) {
       FakeServer server;
       embed(out, loopback(server, {{"authenticator", "SNOWFLAKE_JWT"},
                                    {"private_key", "-----BEGIN PRIVATE KEY-----\n" + canary() + "\n-----END PRIVATE KEY-----\n"}}));
       embed(out, loopback(server, {{"authenticator", "SNOWFLAKE_JWT"}, {"private_key", canary("MIIE", "AAAA")}}));
     }},
    {"snowflake EM invoker: a key's wrong passphrase",
     [](TextCollector& out) {
       FakeServer server;
       const auto pair = zintra_test_support::snowflake_fake::make_key_pair("the right one");
       embed(out, loopback(server, {{"authenticator", "SNOWFLAKE_JWT"}, {"private_key", pair.private_pem},
                                    {"private_key_file_pwd", canary("pass-")}}));
     }},
    {"snowflake EM invoker: a setting the layer does not know",
     [](TextCollector& out) {
       FakeServer server;
       embed(out, loopback(server, {{"authenticator", "oauth"}, {"token", canary("tok-")}, {"passcode", canary()}}));
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
