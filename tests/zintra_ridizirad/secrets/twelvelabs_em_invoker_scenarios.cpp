// Canary scenarios of the TwelveLabs EM invoker: the key echoed back by a server in a status error
// (of the embed form and of the multi-input call), and a key beside a client keyword the client
// refuses, never reach an error text or a log record.
#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/twelvelabs_em_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace em = zintra_ridizirad::em_invoker;

Reply echo(const RecordedRequest& r) {
  const std::string seen = r.header("x-api-key").value_or("");
  return Reply::json({{"code", "api_key_invalid"}, {"message", "The key " + seen + " is not valid."}}, 401).with_header("x-echo", seen);
}

const RegisterCanaryScenarios kTwelveLabsEMInvoker({
    {"twelvelabs EM invoker: a server echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/embed", echo);
       server.on("POST", "/embed-v2", echo);
       auto invoker = em::TwelveLabsEMInvoker::create({.model_name = "marengo3.0",
                                                       .api_key = zintra_core::SecretStr(canary("tlk_", "_key")),
                                                       .model_kwargs = Kwargs{{"base_url", server.base_url()}}});
       out.expect_error("invoke", [&] { syncify(invoker->invoke({"a", "b"})); });
       auto image = std::make_shared<zintra_ridizirad::schema::Attachment>(
           zintra_ridizirad::schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "p.png"));
       out.expect_error("invoke mixed", [&] {
         syncify(invoker->invoke(em::EMContent(std::vector<em::EMContentItem>{"a", image})));
       });
     }},
    {"twelvelabs EM invoker: a key beside a refused client keyword",
     [](TextCollector& out) {
       out.expect_error("create", [&] {
         em::TwelveLabsEMInvoker::create({.model_name = "marengo3.0",
                                          .api_key = zintra_core::SecretStr(canary("tlk_", "_key")),
                                          .model_kwargs = Kwargs{{"organization", "o"}}});
       });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
