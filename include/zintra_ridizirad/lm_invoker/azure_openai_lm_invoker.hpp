#pragma once
// AzureOpenAILMInvoker: OpenAILMInvoker for a model deployment behind the v1 endpoint of Azure
// OpenAI, which serves the same Responses API. The deployment name is the model of every call;
// the endpoint (ending in "/openai/v1") is the client's base URL and the model id's path.
//
//   auto invoker = AzureOpenAILMInvoker::create({.azure_endpoint = "https://res.openai.azure.com/openai/v1",
//                                                .azure_deployment = "gpt-4.1-mini"});
//   // the key: .api_key, else AZURE_OPENAI_API_KEY
#include <memory>
#include <optional>
#include <string>

#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

class AzureOpenAILMInvoker : public OpenAILMInvoker {
 public:
  struct Options {
    std::string azure_endpoint;
    std::string azure_deployment;
    // Empty or unset: the AZURE_OPENAI_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    zintra_core::Kwargs model_kwargs;
    LMInvokerOptions common;
  };

  // RidiziradValueError without a key, ProviderInvalidArgsError for an endpoint that does not end
  // in "/openai/v1" (shown redacted), both before anything else is built.
  static std::shared_ptr<AzureOpenAILMInvoker> create(Options options);
  // azure_endpoint, azure_deployment, api_key, model_kwargs and the common keywords.
  static std::shared_ptr<AzureOpenAILMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  AzureOpenAILMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  // "base_url", "api_key", "timeout", "max_retries" over the model keyword arguments.
  zintra_core::Json make_client_kwargs() const override;
};

}  // namespace zintra_ridizirad::lm_invoker
