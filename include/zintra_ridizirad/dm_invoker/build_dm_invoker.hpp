#pragma once
// build_dm_invoker: a decision-model invoker from a model id, credentials and a configuration,
// without the caller naming the provider class.
//
//   auto invoker = build_dm_invoker("openai/dm-model", "sk-...");
//   auto local = build_dm_invoker("vodizo/https://decider.example.com/v1:my-model");
//   auto routed = build_dm_invoker("openrouter/vendor/model", nullptr, {{"provider", {"vendor-a"}}});
//
// The provider classes register themselves in the provider table (dm_invoker_registry.hpp), so
// this header and its unit include none of them.
#include <memory>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"  // what the builder returns, usable with this header alone
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/utils/build_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

// The decision invoker class of each provider, in the order the invalid-provider message lists
// them, which is the order of the builder's class list (dm_invoker_classes.def). A class that is
// not part of this build is refused when it is built (ImportError), as a provider whose optional
// package is missing.
utils::ProviderToInvokerMap<BaseDMInvoker> PROVIDER_TO_DM_INVOKER_MAP();

// Builds the provider's decision invoker:
// - `model_id`: "provider/model"; VodIzo takes "vodizo/" + base URL + ":" + model name (the base
//   URL is required and goes under "base_url"); an OpenAI id with a base URL also passes it under
//   "base_url", which OpenAIDMInvoker refuses as an unexpected keyword. A parsed ModelId is used
//   as it is.
// - `credentials`: an API key text (under "api_key", replacing one in `config`); a mapping or null
//   adds nothing, and the invoker finds its key itself (VODIZO_API_KEY, OPENROUTER_API_KEY,
//   PERPLEXITY_API_KEY, VOZADURU_API_KEY; OpenAI leaves it to its client).
// - `config`: further constructor keywords, which each class checks (an unknown one is a
//   TypeError naming it):
//     VodIzo:      model_name, base_url, api_key, model_kwargs, decider_kwargs,
//                  default_hyperparameters, retry_config, client_config
//     OpenAI:      model_name, api_key, model_kwargs, default_hyperparameters, retry_config,
//                  client_config
//     OpenRouter:  model_name, api_key, provider, default_hyperparameters, retry_config,
//                  client_config, model_kwargs
//     Perplexity,
//     VozaDuru:    model_name, api_key, default_hyperparameters, retry_config, client_config,
//                  model_kwargs
//   "model_name" (and "base_url" where the model id gives one) are always the model id's.
//   Never changed: the builder works on a copy.
// The configuration is logged ("Building '<Class>' with the following config:") without its
// credentials before the credentials are applied. RidiziradValueError for a provider without a
// decision invoker; the class's construction errors pass unchanged.
std::shared_ptr<BaseDMInvoker> build_dm_invoker(const schema::ModelId& model_id,
                                                const zintra_core::Json& credentials = nullptr,
                                                const zintra_core::Kwargs& config = {});
// The same from a model-id text; its parse errors pass through.
std::shared_ptr<BaseDMInvoker> build_dm_invoker(std::string_view model_id, const zintra_core::Json& credentials = nullptr,
                                                const zintra_core::Kwargs& config = {});

}  // namespace zintra_ridizirad::dm_invoker
