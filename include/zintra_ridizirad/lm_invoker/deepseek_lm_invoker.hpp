#pragma once
// DeepSeekLMInvoker: DeepSeek models through the DeepSeek API (chat completions at a fixed
// endpoint). Structured output is requested as one forced tool call; every request carries
// DeepSeek's thinking switch; the cached prompt tokens come from "prompt_cache_hit_tokens".
//
//   auto invoker = DeepSeekLMInvoker::create({.model_name = "deepseek-chat"});  // DEEPSEEK_API_KEY
#include <memory>
#include <optional>
#include <string>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

// The DeepSeek API's v1 endpoint (tests redirect it: testing/fixed_endpoint_override.hpp).
inline constexpr const char* DEEPSEEK_URL = "https://api.deepseek.com/v1";

class DeepSeekLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Else DEEPSEEK_API_KEY; neither: RidiziradValueError at construction.
    std::optional<zintra_core::SecretStr> api_key;
    zintra_core::Kwargs model_kwargs;
    LMInvokerOptions common;
  };
  static std::shared_ptr<DeepSeekLMInvoker> create(Options options);
  // model_name, api_key, model_kwargs and the common options but the deprecated single
  // input_transformer and output_transformer, which the keyword form refuses.
  static std::shared_ptr<DeepSeekLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  DeepSeekLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  // The forced schema tool (refused beside tools), the tools, the thinking switch in extra_body.
  void build_config() override;
  // Finish reason and usage, the cached tokens from "prompt_cache_hit_tokens".
  void process_analytics(const zintra_core::Json& response, schema::LMOutput& output) const override;
  // The message text only.
  void process_text(const zintra_core::Json& message, schema::LMOutput& output) const override;
  // With a response schema the forced tool's arguments are the structured output; otherwise tool
  // calls, also when the invoker has no tools.
  void process_tool_call(const zintra_core::Json& message, schema::LMOutput& output) const override;
  bool takes_tool_calls() const override { return true; }
};

}  // namespace zintra_ridizirad::lm_invoker
