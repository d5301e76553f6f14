#pragma once
// LiteLLMLMInvoker: any model LiteLLM routes to ("openai/gpt-4o-mini", "anthropic/claude-..."),
// through a LiteLLM proxy server that speaks the chat-completions wire (zintra_clients/litellm).
// The proxy's address and key are LiteLLM's own variables, LITELLM_PROXY_API_BASE and
// LITELLM_PROXY_API_KEY; without the address the invoker cannot be built.
//
//   // LITELLM_PROXY_API_BASE=http://localhost:4000
//   auto invoker = LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini"});
//
// There is no managed client: every call goes through the layer's module functions, so the client
// configuration is ignored (with a warning) and there is nothing to release.
#include <memory>
#include <string>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

class LiteLLMLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  struct Options {
    // LiteLLM's "<provider>/<model>" name, sent as the request's model.
    std::string model_id;
    LMInvokerOptions common;
  };
  static std::shared_ptr<LiteLLMLMInvoker> create(Options options);
  // model_id and the common options.
  static std::shared_ptr<LiteLLMLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  LiteLLMLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // Nothing to release: no client is kept.
  zintra_core::Task<void> release_resources() override;

 protected:
  // The client_config warning, the package check and the proxy address check; no client.
  void initialize_provider() override;
  // One litellm completion: the model, the messages, "stream" and the configuration as keyword
  // arguments (a configuration key that repeats one of the three is a TypeError, nothing sent).
  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;

 private:
  LiteLLMLMInvoker(Passkey key, bool client_config_given, Options&& options);

  bool client_config_given_ = false;
};

}  // namespace zintra_ridizirad::lm_invoker
