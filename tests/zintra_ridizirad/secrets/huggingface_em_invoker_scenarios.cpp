// Canary scenarios of the HuggingFace EM invoker: the token echoed back by a server in a status
// error, and a token that refuses the construction of the client, never reach an error text or a
// log record.
#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/huggingface_em_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace em = zintra_ridizirad::em_invoker;

// The first two scenarios fail during a call to a fake server; the third fails while the invoker
// is being created and needs no server at all.
const RegisterCanaryScenarios kHuggingFaceEMInvoker({
    {"huggingface EM invoker: a server echoing the token",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/e", [](const RecordedRequest& r) {
         const std::string seen = r.header("authorization").value_or("");
         // The token is repeated in the body's error text and in a header, so both ways of
         // building a status error are covered.
         return Reply::json({{"error", "Unauthorized: " + seen}}, 401).with_header("x-echo", seen);
       });
       // The base URL is the full address of the one route registered above, so the request goes
       // to "/e" as it stands, with no path added for the model.
       auto invoker = em::HuggingFaceEMInvoker::create({.model_name = "org/model",
                                                        .api_key = zintra_core::SecretStr(canary("hf_", "_token")),
                                                        .model_kwargs = Kwargs{{"base_url", server.url("/e")}}});
       out.expect_error("invoke", [&] { syncify(invoker->invoke({"a", "b"})); });
     }},
    {"huggingface EM invoker: a vector whose element repeats the token",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/e", [](const RecordedRequest& r) {
         const std::string seen = r.header("authorization").value_or("");
         // Two vectors answer the two inputs, so the count is right and only the elements are
         // wrong. The first vector has the token as a plain text, the second has it inside an
         // object, and each begins with a valid 0.5.
         return Reply::json(Json::array({Json::array({0.5, seen}), Json::array({0.5, Json{{"k", seen}}})}));
       });
       auto invoker = em::HuggingFaceEMInvoker::create({.model_name = "org/model",
                                                        .api_key = zintra_core::SecretStr(canary("hf_", "_token")),
                                                        .model_kwargs = Kwargs{{"base_url", server.url("/e")}}});
       out.expect_error("invoke", [&] { syncify(invoker->invoke({"a", "b"})); });
     }},
    {"huggingface EM invoker: a token beside a refused provider",
     [](TextCollector& out) {
       // The creation itself stands inside the callback, because the provider has to be refused
       // there, before any call. The token is among the same options, so an error that prints the
       // options would show it.
       out.expect_error("create", [&] {
         em::HuggingFaceEMInvoker::create({.model_name = "org/model",
                                           .api_key = zintra_core::SecretStr(canary("hf_", "_token")),
                                           .model_kwargs = Kwargs{{"provider", "together"}}});
       });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
