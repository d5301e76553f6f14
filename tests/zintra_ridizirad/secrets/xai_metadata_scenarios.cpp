// Canary scenarios of xAI's call metadata: a gateway's key given as a metadata pair (as pairs and as
// a mapping) through the invoker builder, whose configuration line is logged, and echoed by a
// server in its status details.
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI

#include <memory>
#include <string>

#include "canary.hpp"
#include "support/xai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::XaiCall;
using zintra_test_support::XaiFake;
using zintra_test_support::XaiReply;
namespace lm = zintra_ridizirad::lm_invoker;

constexpr int kPermissionDenied = 7;

const RegisterCanaryScenarios kXAIMetadata({
    {"xai metadata: a gateway key as a metadata value, logged by the builder and echoed by the server",
     [](TextCollector& out) {
       XaiFake fake;
       const auto refuse = [](const XaiCall& call) {
         auto key = call.metadata.find("x-api-key");
         return XaiReply::status(kPermissionDenied,
                                 "gateway refused " + (key == call.metadata.end() ? std::string() : key->second));
       };
       fake.handle("/xai_api.Chat/GetCompletion", refuse);
       const Json pairs = Json::array({Json::array({"x-api-key", canary("gw-", "-key")})});
       const Json mapping = {{"x-api-key", canary("gw-", "-key")}};
       for (const Json& metadata : {pairs, mapping}) {
         out.call("build and invoke", [&] {
           auto invoker = lm::build_lm_invoker(
               "xai/grok-4", Json(canary("xai-", "-key")),
               {{"model_kwargs", {{"api_host", fake.target()}, {"use_insecure_channel", true}, {"metadata", metadata}}}});
           out.expect_error("invoke", [&] { syncify(invoker->invoke(std::string("Hi"))); });
         });
       }
     }},
});

}  // namespace
}  // namespace zintra_secrets_test

#endif  // ZINTRA_HAVE_XAI
