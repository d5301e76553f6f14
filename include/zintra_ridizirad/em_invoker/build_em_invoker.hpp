#pragma once
// build_em_invoker: an EM invoker from a model id, credentials and a configuration, without the
// caller naming the provider class.
//
//   auto invoker = build_em_invoker("openai/text-embedding-3-small", "sk-...");
//   auto vertex = build_em_invoker("google/text-embedding-004", "/secrets/service-account.json");
//   auto fused = build_em_invoker("voyage/voyage-multimodal-3", nullptr, {{"vector_fuser", "average"}});
//
// The provider classes register themselves in the provider table (em_invoker_registry.hpp), so
// this header and its unit include none of them.
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"  // what the builder returns, usable with this header alone
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/utils/build_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

// The EM invoker class name of each provider, in the order the invalid-provider message lists
// them: a std::array of (provider, class name) expanded from the class list
// internal_em_invoker_classes.def. The other providers have no EM invoker.
#define ZINTRA_EM_INVOKER_CLASS(Provider, Class) {schema::ModelProvider::Provider, #Class},
inline constexpr auto EM_INVOKER_CLASS_NAMES = std::to_array<std::pair<schema::ModelProvider, std::string_view>>({
#include "zintra_ridizirad/em_invoker/internal_em_invoker_classes.def"
});
#undef ZINTRA_EM_INVOKER_CLASS

// The provider table: each provider of EM_INVOKER_CLASS_NAMES with its class (name and keyword
// constructor). A class that is not part of this build constructs nothing: it raises ImportError
// ("OpenAIEMInvoker is not part of this build of zintra_ridizirad, so 'openai' models cannot be
// used. ..."), as a provider whose optional package is missing.
utils::ProviderToInvokerMap<BaseEMInvoker> PROVIDER_TO_EM_INVOKER_MAP();

// Builds the provider's invoker:
// - `model_id`: "provider/model" (cohere, jina, openai, snowflake and vllm take a base URL before
//   the name, azure-openai its endpoint, langchain the embeddings class path), or a parsed
//   ModelId, used as it is.
// - `credentials`: an API key; for google a key file path (ending in ".json") or a
//   service-account mapping; for bedrock a mapping with "access_key_id" and "secret_access_key";
//   for langchain a mapping merged into "model_kwargs". Anything else adds nothing.
// - `config`: further constructor keywords of the class ("default_hyperparameters",
//   "retry_config", "truncation_config", "vector_fuser", "client_config", "content_policy",
//   "model_kwargs", ...). Never changed: the builder works on a copy. It is logged without
//   credential entries (at any depth) and with URLs redacted.
// RidiziradValueError for a provider without an EM invoker (nothing logged); ImportError for one
// whose class is not part of this build; the class's construction errors pass unchanged.
std::shared_ptr<BaseEMInvoker> build_em_invoker(const schema::ModelId& model_id,
                                                const zintra_core::Json& credentials = nullptr,
                                                const zintra_core::Kwargs& config = {});
// The same from a model-id text; its parse errors pass through.
std::shared_ptr<BaseEMInvoker> build_em_invoker(std::string_view model_id, const zintra_core::Json& credentials = nullptr,
                                                const zintra_core::Kwargs& config = {});

}  // namespace zintra_ridizirad::em_invoker
