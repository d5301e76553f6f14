#pragma once
// DatasaurLMInvoker: a Datasaur deployment behind an OpenAI-compatible chat-completions endpoint,
// addressed by its base URL alone (the request's model is null). Two kinds of endpoint, which
// differ only in authentication:
//   an LLM Projects deployment, with an API key (or DATASAUR_API_KEY):
//     auto invoker = DatasaurLMInvoker::create({.base_url = "https://deploy.datasaur.ai/api/.../v1",
//                                               .api_key = SecretStr("ds-...")});
//   a VudurEve endpoint, with a compact JWE token made from a shared secret for every call:
//     auto invoker = DatasaurLMInvoker::create({.base_url = "...", .jwe_secret_or_config = SecretStr("...")});
// Text, audio, documents and images; no tools, no response schema, no system message, no
// reasoning. With `citations` on, the contexts the deployment returns beside its answer (a
// top-level "contexts" list of a completion or chunk) become citation items.
//
// A new client (and in JWE mode a new token) for every call, dropped when the call ends: no client
// is kept, so the client configuration has no effect and there is nothing to release.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/datasaur.hpp"

namespace zintra_ridizirad::lm_invoker {

inline constexpr const char* TOOL_CALLING_NOT_SUPPORTED_MESSAGE =
    "This model does not support tool calling. Remove the tools and retry.";

class DatasaurLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using JweSecretOrConfig = std::variant<std::monostate, zintra_core::SecretStr, zintra_core::Json, datasaur::DatasaurJWEConfig>;
  struct Options {
    std::string base_url;
    // API-key mode; empty or unset with no JWE settings: DATASAUR_API_KEY, read once here.
    std::optional<zintra_core::SecretStr> api_key;
    // JWE mode: the shared secret, the settings' mapping, or the settings.
    JweSecretOrConfig jwe_secret_or_config;
    // Merged over the client arguments (a "base_url" or "timeout" here wins).
    zintra_core::Kwargs model_kwargs;
    bool citations = false;
    // `tools`, `response_schema` and `thinking` are ignored: the invoker never has them.
    LMInvokerOptions common;
  };
  static std::shared_ptr<DatasaurLMInvoker> create(Options options);
  // base_url, api_key, jwe_secret_or_config (text, mapping or DatasaurJWEConfig handle),
  // model_kwargs, citations and the common options but tools, response_schema and thinking.
  static std::shared_ptr<DatasaurLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  DatasaurLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // base_url, timeout, max_retries (0), api_key in API-key mode, then the model keyword arguments.
  const zintra_core::Json& client_kwargs() const override { return PersistentClientLMInvoker::client_kwargs(); }
  // Set in JWE mode only.
  const std::optional<datasaur::DatasaurJWEConfig>& jwe_config() const noexcept { return jwe_config_; }
  bool citations() const noexcept { return citations_; }

  // Nothing to release: no client is kept.
  zintra_core::Task<void> release_resources() override;
  // Always RidiziradNotImplementedError: the model takes no tools and no response schema.
  void set_tools(std::vector<schema::LMTool> tools) override;
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema) override;

  // A new compact token: the configured claims with iat, iss and exp; ProviderAuthError (the
  // failure as cause) when one cannot be made.
  std::string create_jwe_token() const;
  // The token key: the secret's UTF-8 bytes, cut or zero-padded to the settings' key length.
  zintra_core::SecretStr build_jwe_key() const;

  schema::LMOutput process_standard_output(const zintra_core::Json& response) const override;

 protected:
  // The package check and the authentication; no client is registered.
  void initialize_provider() override;
  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;

  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;
  zintra_core::Task<schema::LMOutput> process_streaming_output(
      zintra_clients::transport::AsyncStream<zintra_core::Json>& chunks,
      output_transformer::OutputTransformerChain& streamer, zintra_core::Json* raw_chunks = nullptr) override;
  void process_text(const zintra_core::Json& message, schema::LMOutput& output) const override;
  void process_citations(const zintra_core::Json& response, schema::LMOutput& output) const override;
  // A chunk's contexts: the open text block ends, then the citations follow it. No event.
  virtual zintra_core::Task<void> process_citation_delta(const zintra_core::Json& response, schema::StreamBuffer& buffer,
                                                         schema::LMOutput& output,
                                                         output_transformer::OutputTransformerChain& streamer);

 private:
  // The client arguments and the JWE settings; reads DATASAUR_API_KEY only in API-key mode.
  std::pair<zintra_core::Json, std::optional<datasaur::DatasaurJWEConfig>> resolve_auth(
      const std::string& base_url, const std::optional<zintra_core::SecretStr>& api_key,
      const JweSecretOrConfig& jwe_secret_or_config) const;
  // One parsed chunk (not a plain text chunk) into the output.
  zintra_core::Task<void> process_chunk(const zintra_core::Json& chunk, schema::StreamBuffer& buffer,
                                        schema::LMOutput& output, output_transformer::OutputTransformerChain& streamer);

  std::string base_url_;
  std::optional<zintra_core::SecretStr> api_key_;
  JweSecretOrConfig jwe_secret_or_config_;
  zintra_core::Kwargs model_kwargs_;
  bool citations_ = false;
  std::optional<datasaur::DatasaurJWEConfig> jwe_config_;
};

}  // namespace zintra_ridizirad::lm_invoker
