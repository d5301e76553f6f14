#pragma once
// AzureOpenAIEMInvoker: embeddings from a deployment on an Azure OpenAI resource, through its
// OpenAI-compatible endpoint of API version 1 ("…/openai/v1"). The deployment is the model sent
// with every request; everything else is OpenAIEMInvoker's.
#include <memory>
#include <optional>
#include <string>

#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

class AzureOpenAIEMInvoker : public OpenAIEMInvoker {
 public:
  struct Options {
    std::string azure_endpoint;
    std::string azure_deployment;
    // Unset or empty: AZURE_OPENAI_API_KEY; neither is RidiziradValueError at construction.
    std::optional<zintra_core::SecretStr> api_key;
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  // The key is checked first, then the endpoint (its exact "/openai/v1" ending), before anything
  // else is built.
  AzureOpenAIEMInvoker(Passkey key, Options options);
  static std::shared_ptr<AzureOpenAIEMInvoker> create(Options options);
  static std::shared_ptr<AzureOpenAIEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

 protected:
  // For a subclass: its class record names the endpoint refusal.
  AzureOpenAIEMInvoker(Passkey key, Options options, const EMInvokerClassInfo& instance_info);
  // model_kwargs entries, then base_url, api_key, timeout and max_retries.
  zintra_core::Json make_client_kwargs() const override;
};

}  // namespace zintra_ridizirad::em_invoker
