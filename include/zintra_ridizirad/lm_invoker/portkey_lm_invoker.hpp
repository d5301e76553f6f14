#pragma once
// PortkeyLMInvoker: models of many providers through the Portkey AI gateway's universal API
// (zintra_clients/portkey), with the chat-completions invoker's messages, tools, schemas and
// output reading. One gateway key, and the model chosen by one of (first that applies):
//   a gateway config id                      .config = "pc-..."
//   a model-catalog entry                    .model_name = "@openai-prod/gpt-4o"
//                                            (or .provider = "@openai-prod", .model_name = "gpt-4o")
//   a provider with its own key              .provider = "openai", .provider_api_key = ...
// and optionally a custom host (a self-hosted endpoint behind the gateway; also the model id's path).
//
//   auto invoker = PortkeyLMInvoker::create({.model_name = "gpt-4o-mini", .provider = "openai",
//       .api_key = SecretStr("pk-..."), .provider_api_key = SecretStr("sk-...")});
//
// The model travels in the built-in configuration ("model"), so a config-routed invoker without a
// model name sends none. Thinking is the gateway's form, {"type": "enabled", "budget_tokens": N}
// (N at least MIN_THINKING_BUDGET, written into the invoker's thinking kwargs when absent), with
// strict OpenAI compliance off so the gateway hands the reasoning back in "content_blocks".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_clients::portkey {
class AsyncPortkey;
}

namespace zintra_ridizirad::lm_invoker {

// The least and default thinking budget.
inline constexpr int MIN_THINKING_BUDGET = 1024;
// Where the last line of VALID_AUTH_METHODS points.
inline constexpr std::string_view PORTKEY_UNIVERSAL_API_DOCS_URL = "https://portkey.ai/docs/product/ai-gateway/universal-api";
// The authentication methods, quoted by the error raised when none applies.
extern const std::string VALID_AUTH_METHODS;

class PortkeyLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    std::optional<std::string> model_name;
    // Deprecated name of the gateway key; beside `api_key` (and no provider_api_key) `api_key`
    // becomes the provider key.
    std::optional<zintra_core::SecretStr> portkey_api_key;
    std::optional<std::string> provider;
    // The gateway key; unset: the client reads PORTKEY_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    std::optional<std::string> config;
    std::optional<zintra_core::SecretStr> provider_api_key;
    std::optional<std::string> custom_host;
    // Stored and never read: nothing of it reaches the client or the requests.
    zintra_core::Kwargs model_kwargs;
    LMInvokerOptions common;
  };
  static std::shared_ptr<PortkeyLMInvoker> create(Options options);
  // model_name, portkey_api_key, provider, api_key, config, provider_api_key, custom_host,
  // model_kwargs and the common options.
  static std::shared_ptr<PortkeyLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  PortkeyLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The retained gateway client (PERSISTENT lifecycle); RidiziradRuntimeError "client is not
  // available in ephemeral mode; ..." otherwise. It cannot be replaced.
  std::shared_ptr<zintra_clients::portkey::AsyncPortkey> client() const;
  template <class T>
  void set_client(std::shared_ptr<T> value) = delete;

  const zintra_core::Kwargs& model_kwargs() const noexcept { return model_kwargs_; }
  // The arguments every gateway client is built from: api_key, max_retries, request_timeout
  // (milliseconds), strict_open_ai_compliance (false when thinking, else null), then the
  // authentication parameters.
  const zintra_core::Json& client_kwargs() const override { return PersistentClientLMInvoker::client_kwargs(); }

 protected:
  // The authentication parameters (config; or custom_host, provider, Authorization as far as they
  // apply), with an info line naming them; RidiziradValueError when none applies.
  zintra_core::Kwargs determine_auth_method(const std::optional<std::string>& model_name,
                                            const std::optional<std::string>& provider,
                                            const std::optional<zintra_core::SecretStr>& provider_api_key,
                                            const std::optional<std::string>& config,
                                            const std::optional<std::string>& custom_host) const;

  // The deprecated key, authentication, the client arguments, the package check, the client.
  void initialize_provider() override;
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  // Tools, response format, the gateway's thinking and the model.
  void build_config() override;
  // One chat.completions.create(messages=..., stream=..., **config) on the gateway client.
  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;
  // A delta's reasoning: content_blocks[0].delta.thinking.
  std::optional<std::string> extract_thinking_content(const zintra_core::Json& delta) const override;
  // A message's reasoning: the base's fields, else its "thinking" content blocks, so a standard
  // reply gives the reasoning a stream of the same content gives.
  std::optional<std::string> extract_message_thinking_content(const zintra_core::Json& message) const override;

 private:
  zintra_core::Kwargs model_kwargs_;
  std::optional<zintra_core::SecretStr> portkey_api_key_;
  std::optional<std::string> provider_;
  std::optional<zintra_core::SecretStr> api_key_;
  std::optional<std::string> gateway_config_;
  std::optional<zintra_core::SecretStr> provider_api_key_;
  std::optional<std::string> custom_host_;
};

}  // namespace zintra_ridizirad::lm_invoker
