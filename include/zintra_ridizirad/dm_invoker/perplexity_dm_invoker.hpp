#pragma once
// [BETA] PerplexityDMInvoker: decisions through Perplexity's Decisions API, one JSON POST per
// attempt over the project's transport (there is no provider client library).
//
//   auto invoker = PerplexityDMInvoker::create({.model_name = "pplx-decider-v1-27b"});
//   auto output = co_await invoker->invoke(state, {{"spam", DMQuestion::noul("Is it spam?")}});
//
// The key (the argument, else PERPLEXITY_API_KEY) travels only in each request's Authorization
// header, never in client_kwargs(), so invokers with different keys share one managed client.
// client_kwargs() is {"timeout": the retry configuration's} then the model keywords ("timeout",
// "headers", "follow_redirects", "max_redirects"; `verify=True` is dropped; an HTTP setting the
// client cannot honour (`verify=False`, a CA bundle, `proxy`, `http2`, `limits`, ...) raises
// RidiziradValueError at construction, naming it and why; any other key fails when the client is
// built).
// An injected HttpClient is used as it is (client_kwargs() not applied).
//
// Statuses outside 200-299 raise the transport's HTTPStatusError (a 3xx included: redirects are
// not followed, and a redirect is never decoded as an answer); the common error extractor
// classifies it.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/dm_invoker/persistent_client_dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

inline constexpr const char* PERPLEXITY_API_DECISIONS_ENDPOINT = "https://api.perplexity.ai/v1/decisions";
inline constexpr const char* PERPLEXITY_API_KEY_ENV_VAR = "PERPLEXITY_API_KEY";
// The answer record of each answer type, in this order.
inline constexpr std::array<std::pair<schema::DMQuestionType, const char*>, 3> ANSWER_CLASS_MAP = {{
    {schema::DMQuestionType::NOUL, "NoulAnswer"},
    {schema::DMQuestionType::CHOICE, "ChoiceAnswer"},
    {schema::DMQuestionType::SCORE, "ScoreAnswer"},
}};

class PerplexityDMInvoker : public PersistentClientDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Empty or unset: the PERPLEXITY_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    DMInvokerOptions common;
    // Further HTTP client keywords, taking precedence over the invoker's own.
    zintra_core::Json model_kwargs = zintra_core::json_object();
  };

  PerplexityDMInvoker(Passkey key, Options options, zintra_core::SecretStr api_key);

  // RidiziradValueError "The API key is missing. ..." before anything else when no key is found.
  static std::shared_ptr<PerplexityDMInvoker> create(Options options);
  // Keywords: model_name (required), api_key, default_hyperparameters, retry_config,
  // client_config, model_kwargs.
  static std::shared_ptr<PerplexityDMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  static const DMInvokerClassInfo& info();
  const DMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  void initialize_provider() override;
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override;

  // A top-level image: a list of its image part; anything else: format_content() of it.
  zintra_core::Json format_state(const schema::DMContent& state) const override;
  // {"type", "instructions", "criteria"?}; the name is not used.
  zintra_core::Json format_question(const std::string& name, const schema::DMQuestion& question) const override;
  // The value with every attachment replaced by its image part; keys unchanged.
  virtual zintra_core::Json format_content(const schema::DMValue& value) const;
  // {"type": "image_url", "image_url": {"url": data URL}}
  virtual zintra_core::Json format_attachment(const schema::Attachment& content) const;

  schema::DMAnswers process_answers(const zintra_core::Json& response) const override;
  // The record of the answer's "type" validated from the whole answer; a score answer's
  // "legend" and "probabilities" names become integers first (decimal text, white space and one
  // sign allowed).
  virtual schema::DMAnswer process_answer(const zintra_core::Json& answer) const;
  // Never none: the "input_tokens" and "output_tokens" totals, 0 when absent, null or zero.
  std::optional<schema::TokenUsage> process_usage(const zintra_core::Json& response) const override;

 private:
  Options options_;
  zintra_core::SecretStr api_key_;
};

}  // namespace zintra_ridizirad::dm_invoker
