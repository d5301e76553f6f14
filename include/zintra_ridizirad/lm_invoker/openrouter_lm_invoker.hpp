#pragma once
// OpenRouterLMInvoker: the OpenRouter gateway (chat completions at a fixed endpoint) with provider
// routing sent on every request, the web-search plug-in as its native tool, URL citations read
// from message annotations, and batch operations (OpenRouterBatchOperations).
//
//   auto invoker = OpenRouterLMInvoker::create({.model_name = "openai/gpt-4o", .provider = "openai"});
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_clients::openai {
class AsyncOpenAI;
}
namespace zintra_ridizirad::lm_invoker::operations::batch_operations {
class OpenRouterBatchOperations;
}

namespace zintra_ridizirad::lm_invoker {

// The OpenRouter API's v1 endpoint (tests redirect it: testing/fixed_endpoint_override.hpp).
inline constexpr const char* OPENROUTER_URL = "https://openrouter.ai/api/v1";

class OpenRouterLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Else OPENROUTER_API_KEY; neither: RidiziradValueError at construction.
    std::optional<zintra_core::SecretStr> api_key;
    // Provider routing: a provider name or a list of names (an "order" preference), a mapping of
    // preferences sent as it is, or null for none.
    zintra_core::Json provider = nullptr;
    zintra_core::Kwargs model_kwargs;
    bool include_raw_response = false;
    // The content policy is not taken: an OpenRouter invoker applies none.
    LMInvokerOptions common;
  };
  static std::shared_ptr<OpenRouterLMInvoker> create(Options options);
  // The options above by name and the common options but `content_policy`, which the keyword
  // form refuses.
  static std::shared_ptr<OpenRouterLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  OpenRouterLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The provider preference object sent with every request (null: none).
  const zintra_core::Json& provider_config() const noexcept { return provider_config_; }
  // A web-search native tool as a "tools" entry.
  static zintra_core::Json format_native_tool(const schema::NativeTool& native_tool);

 protected:
  // The base's configuration, then the web-search entries after the function tools and the
  // provider routing under extra_body.
  void build_config() override;
  // Every annotation of every choice's message (or delta) as a citation.
  void process_citations(const zintra_core::Json& response, schema::LMOutput& output) const override;
  std::unique_ptr<operations::batch_operations::BatchOperations> make_batch_operations() override;

 private:
  friend class operations::batch_operations::OpenRouterBatchOperations;
  // Runs `call` with a client of this invoker (a client scope of the lifecycle).
  zintra_core::Task<zintra_core::Json> with_client(
      std::function<zintra_core::Task<zintra_core::Json>(zintra_clients::openai::AsyncOpenAI&)> call);

  zintra_core::Json provider_config_;
};

}  // namespace zintra_ridizirad::lm_invoker
