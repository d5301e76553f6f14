// Canary scenarios of the OpenAI decision invoker: the key through an answered call and a
// refused one whose server repeats the key in its error body and headers.
#include <memory>
#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace dm = zintra_ridizirad::dm_invoker;
namespace schema = zintra_ridizirad::schema;

// One server plays all the parts, and the path prefix given to an invoker decides whether its call
// is answered, refused or given an answer of the wrong shape.
const RegisterCanaryScenarios kOpenAIDMInvoker({
    {"openai dm invoker: the key through an answered and a refused call",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/refused/decisions", [](const RecordedRequest& request) {
         const std::string seen = request.header("authorization").value_or("");
         // The message and the parameter repeat the header, as does the extra header below, while
         // type and code keep fixed values like those of a real refusal.
         return Reply::json({{"error", {{"message", "Incorrect API key provided: " + seen}, {"type", "invalid_request_error"},
                                        {"param", seen}, {"code", "invalid_api_key"}}}},
                            401)
             .with_header("x-echo", seen);
       });
       // Answers whose type repeats the key, as a text and inside a list.
       server.on("POST", "/typed/decisions", [](const RecordedRequest& request) {
         const std::string seen = request.header("authorization").value_or("");
         // This reply is no refusal: the answer bears the name of the question asked, and only its
         // type is wrong. An error about an unknown type would naturally quote it, and here it is
         // the key.
         return Reply::json({{"answers", {{{"type", seen}, {"name", "spam"}}}}, {"model", "gpt-6-luna"}});
       });
       server.on("POST", "/listed/decisions", [](const RecordedRequest& request) {
         const std::string seen = request.header("authorization").value_or("");
         // The type is a list here, so the reading fails on the kind of value and not on an
         // unknown name, with the key one level deeper.
         return Reply::json({{"answers", {{{"type", Json::array({seen})}, {"name", "spam"}}}}, {"model", "gpt-6-luna"}});
       });
       // Adds the fake's ordinary routes, which serve the answered call under "/v1".
       zintra_test_support::openai_fake::add_routes(server);
       // Invokers made here differ only in their prefix, so a difference in outcome comes from the
       // route. The server is captured by reference and has to outlive the calls.
       auto make = [&](const std::string& prefix) {
         return dm::OpenAIDMInvoker::create({.model_name = "gpt-6-luna",
                                             .api_key = SecretStr(canary("sk-proj-")),
                                             .model_kwargs = Kwargs{{"base_url", server.base_url() + prefix}}});
       };
       // The question is called "spam", the name that both malformed answers use, so the name
       // gives no reason of its own for an error.
       const schema::DMQuestions questions = {{"spam", schema::DMQuestion::noul("Is it spam?")}};
       auto answered = make("/v1");
       auto refused = make("/refused");
       // The printed form of the result is collected too, since a successful call can also show
       // the key.
       out.call("answered", [&] { out.text("answered", syncify(answered->invoke("Buy now!", questions)).repr()); });
       out.expect_error("refused", [&] { syncify(refused->invoke("Buy now!", questions)); });
       // The invoker is a temporary that lives until the end of the full expression, and syncify
       // finishes the call within it.
       for (const char* prefix : {"/typed", "/listed"})
         out.expect_error(prefix, [&] { syncify(make(prefix)->invoke("Buy now!", questions)); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
