// Canary scenarios of the decision invoker builder: its "Building ... with the following config"
// line never shows a key, whether given as credentials, in the configuration, inside
// "model_kwargs" or under a credential-named entry of "decider_kwargs".
#include <memory>

#include "../dm_invoker/dm_invoker_test_kit.hpp"
#include "canary.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace dm = zintra_ridizirad::dm_invoker;

// Builds `model_id` through a stand-in class for its provider and collects what the build shows.
void build_with_stand_in(TextCollector& out, zintra_ridizirad::schema::ModelProvider provider, const char* class_name,
                         const std::string& model_id, const Json& credentials, const Kwargs& config) {
  dm::ScopedDMInvokerClass stand_in(provider, class_name, [](const Kwargs&) -> std::shared_ptr<dm::BaseDMInvoker> {
    return dm::testing::ScriptedDMInvoker::create();
  });
  out.call("build_dm_invoker", [&] { out.text("model id", dm::build_dm_invoker(model_id, credentials, config)->model_id()); });
}

const RegisterCanaryScenarios kDMBuilder({
    {"dm builder: api_key in the configuration and as credentials",
     [](TextCollector& out) {
       Kwargs config;
       config.set("api_key", canary("sk-"));
       build_with_stand_in(out, zintra_ridizirad::schema::ModelProvider::OPENAI, "OpenAIDMInvoker", "openai/dm-1",
                           nullptr, config);
       build_with_stand_in(out, zintra_ridizirad::schema::ModelProvider::PERPLEXITY, "PerplexityDMInvoker",
                           "perplexity/p", canary("pplx-"), config);
     }},
    {"dm builder: a key inside model_kwargs",
     [](TextCollector& out) {
       Kwargs config;
       config.set("model_kwargs", Json{{"api_key", canary()}, {"timeout", 5}});
       build_with_stand_in(out, zintra_ridizirad::schema::ModelProvider::VOZADURU, "VozaDuruDMInvoker",
                           "vozaduru/vd-1", nullptr, config);
     }},
    {"dm builder: credential-named entries inside decider_kwargs",
     [](TextCollector& out) {
       Kwargs config;
       config.set("decider_kwargs",
                  Json{{"auth_token", canary()}, {"backend", {{"api_key", canary()}, {"level", 2}}}, {"seed", 1}});
       build_with_stand_in(out, zintra_ridizirad::schema::ModelProvider::VODIZO, "VodIzoDMInvoker",
                           "vodizo/https://decider.example.com/v1:dec-1", nullptr, config);
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
