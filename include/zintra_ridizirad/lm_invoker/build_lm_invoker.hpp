#pragma once
// build_lm_invoker: an LM invoker from a model id, credentials and a configuration, without the
// caller naming the provider class.
//
//   auto invoker = build_lm_invoker("anthropic/claude-sonnet-4-5", "sk-ant-...");
//   auto groq = build_lm_invoker("groq/llama-3.3-70b-versatile");  // key from GROQ_API_KEY
//   auto tuned = build_lm_invoker("openai/gpt-4o", nullptr, {{"default_hyperparameters", {{"temperature", 0.2}}}});
//
// The provider classes register themselves in the provider table (lm_invoker_registry.hpp), so
// this header and its unit include none of them.
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"  // what the builder returns, usable with this header alone
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::lm_invoker {

// The LM invoker class of each provider, in the order the invalid-provider message lists them: a
// std::array of (provider, class name) expanded from the class list
// internal_lm_invoker_classes.def. The other providers have no LM invoker. A class that is not
// part of this build is refused when it is built (ImportError), as a provider whose optional
// package is missing.
#define ZINTRA_LM_INVOKER_CLASS(Provider, Class) {schema::ModelProvider::Provider, #Class},
#define ZINTRA_LM_INVOKER_COMPONENT_CLASS(Provider, Class, component) ZINTRA_LM_INVOKER_CLASS(Provider, Class)
inline constexpr auto PROVIDER_TO_LM_INVOKER_MAP = std::to_array<std::pair<schema::ModelProvider, std::string_view>>({
#include "zintra_ridizirad/lm_invoker/internal_lm_invoker_classes.def"
});
#undef ZINTRA_LM_INVOKER_COMPONENT_CLASS
#undef ZINTRA_LM_INVOKER_CLASS

// Builds the provider's invoker:
// - `model_id`: "provider/model" (some providers take a base URL or path before the name, see
//   schema::ModelId), or a parsed ModelId, used as it is.
// - `credentials`: an API key; a credentials file path (".json") or a service-account mapping for
//   Google Vertex AI; a mapping of credentials for Bedrock and LangChain; null to let the invoker
//   read its provider's environment variable.
// - `config`: further constructor keywords of the class ("default_hyperparameters", "tools",
//   "retry_config", "thinking", "client_config", ...). Never changed: the builder works on a copy.
// A chat-completions-compatible provider (OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) is built with
// its endpoint under "base_url" (replacing a caller's) and, without credentials, the key from its
// variable; RidiziradValueError "The credentials are missing. Provide credentials or set the
// 'GROQ_API_KEY' environment variable and retry." when there is none (an empty key counts as none).
// RidiziradValueError for a provider without an LM invoker; ImportError for one whose class is not
// part of this build; the class's construction errors pass unchanged.
// Without `config` (and `credentials`) the call is the same as with an empty one (and null): the
// shorter forms are overloads rather than default arguments, so that a caller's unit builds no
// JSON value or keyword set of its own.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(const schema::ModelId& model_id, const zintra_core::Json& credentials,
                                                const zintra_core::Kwargs& config);
std::shared_ptr<BaseLMInvoker> build_lm_invoker(const schema::ModelId& model_id, const zintra_core::Json& credentials);
std::shared_ptr<BaseLMInvoker> build_lm_invoker(const schema::ModelId& model_id);
// The same from a model-id text; its parse errors pass through.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id, const zintra_core::Json& credentials,
                                                const zintra_core::Kwargs& config);
std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id, const zintra_core::Json& credentials);
std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id);

}  // namespace zintra_ridizirad::lm_invoker
