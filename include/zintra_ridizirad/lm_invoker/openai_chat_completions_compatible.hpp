#pragma once
// The providers that speak the OpenAI chat-completions API under their own endpoint and key.
// build_lm_invoker builds OpenAIChatCompletionsLMInvoker for them with the endpoint below as its
// base URL and, when the caller gives no credentials, the key from the variable named here.
#include <array>
#include <string_view>
#include <utility>

#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::lm_invoker {

struct CompatibleProviderConfig {
  // The provider's OpenAI-compatible endpoint (docs/ARCHITECTURE.md names the documentation
  // each one comes from).
  std::string_view base_url;
  // The environment variable that holds the provider's API key.
  std::string_view api_key_env;
};

inline constexpr std::array<std::pair<schema::ModelProvider, CompatibleProviderConfig>, 7>
    OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG = {{
        {schema::ModelProvider::ALIBABA, {"https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "ALIBABA_API_KEY"}},
        {schema::ModelProvider::DEEPINFRA, {"https://api.deepinfra.com/v1/openai", "DEEPINFRA_API_KEY"}},
        {schema::ModelProvider::GROQ, {"https://api.groq.com/openai/v1", "GROQ_API_KEY"}},
        {schema::ModelProvider::MOONSHOTAI, {"https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"}},
        {schema::ModelProvider::NOVITAAI, {"https://api.novita.ai/v3/openai", "NOVITA_API_KEY"}},
        {schema::ModelProvider::TOGETHERAI, {"https://api.together.xyz/v1", "TOGETHER_API_KEY"}},
        {schema::ModelProvider::ZAI, {"https://api.z.ai/api/paas/v4", "ZAI_API_KEY"}},
    }};

// The entry of `provider`, or null when it is not a compatible provider.
constexpr const CompatibleProviderConfig* compatible_provider_config(schema::ModelProvider provider) noexcept {
  for (const auto& [member, config] : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG)
    if (member == provider) return &config;
  return nullptr;
}

}  // namespace zintra_ridizirad::lm_invoker
