#pragma once
// SnowflakeLMInvoker: models hosted by Snowflake Cortex through its OpenAI-compatible
// chat-completions endpoint (an account's "https://<account>.snowflakecomputing.com/api/v2/cortex/v1"),
// authenticated with a programmatic access token. Reasoning is never requested; images are the only
// attachments.
//
//   auto invoker = SnowflakeLMInvoker::create({.model_name = "claude-3-5-sonnet",
//       .base_url = "https://myaccount.snowflakecomputing.com/api/v2/cortex/v1"});  // SNOWFLAKE_PAT
#include <memory>
#include <optional>
#include <string>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

class SnowflakeLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::string model_name;
    // The Cortex endpoint, used as given (also as the model id's path).
    std::string base_url;
    // The programmatic access token; else SNOWFLAKE_PAT; neither: RidiziradValueError at
    // construction, before anything else is set up.
    std::optional<zintra_core::SecretStr> api_key;
    zintra_core::Kwargs model_kwargs;
    // `thinking` is ignored: Snowflake invokers never think.
    LMInvokerOptions common;
  };
  static std::shared_ptr<SnowflakeLMInvoker> create(Options options);
  // model_name, base_url, api_key, model_kwargs and the common options but `thinking` and the
  // deprecated single input_transformer and output_transformer, which the keyword form refuses.
  static std::shared_ptr<SnowflakeLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  SnowflakeLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

 private:
  // The token, resolved before the base's steps run.
  struct Token {
    zintra_core::SecretStr value;
  };
  SnowflakeLMInvoker(Passkey key, Token token, Options&& options);
};

}  // namespace zintra_ridizirad::lm_invoker
