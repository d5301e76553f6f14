#pragma once
// SeaLionLMInvoker: SEA-LION models through the SEA-LION API (chat completions at a fixed
// endpoint). Reasoning is never requested and no file attachments are accepted; the rest is the
// chat-completions invoker's.
//
//   auto invoker = SeaLionLMInvoker::create({.model_name = "aisingapore/Gemma-SEA-LION-v3-9B-IT"});
#include <memory>
#include <optional>
#include <string>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

// The SEA-LION API's v1 endpoint (tests redirect it: testing/fixed_endpoint_override.hpp).
inline constexpr const char* SEA_LION_URL = "https://api.sea-lion.ai/v1/";

class SeaLionLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Else SEA_LION_API_KEY; neither: RidiziradValueError at construction.
    std::optional<zintra_core::SecretStr> api_key;
    zintra_core::Kwargs model_kwargs;
    // `thinking` is ignored: SEA-LION invokers never think.
    LMInvokerOptions common;
  };
  static std::shared_ptr<SeaLionLMInvoker> create(Options options);
  // model_name, api_key, model_kwargs and the common options but `thinking`, which the keyword
  // form refuses.
  static std::shared_ptr<SeaLionLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  SeaLionLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }
};

}  // namespace zintra_ridizirad::lm_invoker
