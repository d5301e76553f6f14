// Canary scenarios of the VozaDuru decision invoker: the missing-key error with a key given only
// where it does not count, an answered call, and a refused one whose server repeats the
// Authorization header in its error body and headers (log lines are collected with them).
#include <memory>
#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"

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

Reply vozaduru_echo_refusal(const RecordedRequest& request) {
  const std::string seen = request.header("authorization").value_or("");
  return Reply::json({{"error", {{"code", 401}, {"message", "Invalid key: " + seen}}}}, 401).with_header("x-echo", seen);
}

const RegisterCanaryScenarios kVozaDuruDMInvoker({
    {"vozaduru dm invoker: the missing key, an answered and a refused call",
     [](TextCollector& out) {
       zintra_test_support::ScopedEnv env("VOZADURU_API_KEY", nullptr);
       out.expect_error("missing key", [] {
         dm::VozaDuruDMInvoker::create({.model_name = "jev", .model_kwargs = {{"api_key", canary("vd-")}}});
       });
       FakeServer server;
       server.on("POST", "/ok/v1/systemone", [](const RecordedRequest&) {
         return Reply::json({{"answers", {{"spam", {{"type", "noul"}, {"noul", 0.8}}}}}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}});
       });
       server.on("POST", "/refused/v1/systemone", vozaduru_echo_refusal);
       const schema::DMQuestions questions = {{"spam", schema::DMQuestion::noul("Is it spam?")}};
       auto answered = dm::VozaDuruDMInvoker::create(
           {.model_name = "jev", .api_key = SecretStr(canary("vd-")), .model_kwargs = {{"base_url", server.url("/ok")}}});
       out.call("answered", [&] { out.text("answered", syncify(answered->invoke("Buy now!", questions)).repr()); });
       auto refused = dm::VozaDuruDMInvoker::create(
           {.model_name = "jev", .api_key = SecretStr(canary("vd-")), .model_kwargs = {{"base_url", server.url("/refused")}}});
       out.expect_error("refused", [&] { syncify(refused->invoke("Buy now!", questions)); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
