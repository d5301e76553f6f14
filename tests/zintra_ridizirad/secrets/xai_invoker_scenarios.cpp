// Canary scenarios of the xAI LM invoker: a gRPC server that echoes the authorization metadata in
// its status details, for a key given as an argument and one read from XAI_API_KEY, on the
// standard and the streamed road.
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI

#include <memory>
#include <optional>
#include <string>

#include "canary.hpp"
#include "support/scoped_env.hpp"
#include "support/xai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::XAILMInvoker;
using zintra_test_support::XaiCall;
using zintra_test_support::XaiFake;
using zintra_test_support::XaiReply;

constexpr int kUnauthenticated = 16;

// Both chat methods refuse the call with the authorization they received in the details.
void echo_authorization(XaiFake& fake) {
  const auto refuse = [](const XaiCall& call) {
    auto auth = call.metadata.find("authorization");
    return XaiReply::status(kUnauthenticated,
                            "Incorrect API key provided: " + (auth == call.metadata.end() ? std::string() : auth->second));
  };
  fake.handle("/xai_api.Chat/GetCompletion", refuse);
  fake.handle("/xai_api.Chat/GetCompletionChunk", refuse);
}

void invoke_both_roads(TextCollector& out, std::optional<std::string> api_key, const std::string& where) {
  XaiFake fake;
  echo_authorization(fake);
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  if (api_key) options.api_key = zintra_core::SecretStr(*api_key);
  options.model_kwargs = Kwargs::from_json(Json{{"api_host", fake.target()}, {"use_insecure_channel", true}});
  auto invoker = XAILMInvoker::create(std::move(options));
  out.json(where + ".client_params", invoker->client_params().values());
  out.expect_error(where + ".standard", [&] { syncify(invoker->invoke(std::string("Hi"))); });
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  out.expect_error(where + ".streamed", [&] { syncify(invoker->invoke(std::string("Hi"), {.event_emitter = emitter})); });
}

const RegisterCanaryScenarios kXAIInvoker({
    {"xai invoker: the key as an argument, echoed in the status details",
     [](TextCollector& out) {
       zintra_test_support::ScopedEnv no_env_key("XAI_API_KEY", nullptr);
       invoke_both_roads(out, canary("xai-", "-key"), "invoke.argument");
     }},
    {"xai invoker: the key from XAI_API_KEY, echoed in the status details",
     [](TextCollector& out) {
       zintra_test_support::ScopedEnv env_key("XAI_API_KEY", canary("xai-env-", "-key"));
       invoke_both_roads(out, std::nullopt, "invoke.environment");
     }},
});

}  // namespace
}  // namespace zintra_secrets_test

#endif  // ZINTRA_HAVE_XAI
