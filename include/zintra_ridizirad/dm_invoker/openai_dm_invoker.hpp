#pragma once
// OpenAIDMInvoker: decisions through OpenAI's Decisions API (`AsyncOpenAI::decisions()`).
//
//   auto invoker = OpenAIDMInvoker::create({.model_name = "gpt-6-luna"});
//   auto output = co_await invoker->invoke(state, {{"spam", DMQuestion::noul("Is it spam?")}});
//
// The state becomes one user message: texts as text parts, mappings as indented JSON text whose
// inline images stand as "<image #N: filename>" placeholders (numbered from 1 across the whole
// state) followed by those images as data-URL image parts, sequences flattened, other scalars as
// compact JSON. Only inline images are accepted, and only in the state.
//
// The client is kept through the client lifecycle (ephemeral by default: one AsyncOpenAI per
// call, closed when the call ends, also on failure). client_kwargs() is {"api_key" (null when not
// given: the client layer then reads OPENAI_API_KEY), "timeout" (the retry configuration's),
// "max_retries": 0}, then the JSON entries of `model_kwargs`, replacing in place. An
// "http_client" handle in `model_kwargs` replaces the configuration's injected HttpClient.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/dm_invoker/persistent_client_dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

class OpenAIDMInvoker : public PersistentClientDMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Unset: the client layer's own default, the OPENAI_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    // Further AsyncOpenAI keywords (JSON values, or an "http_client" handle), merged last.
    zintra_core::Kwargs model_kwargs;
    DMInvokerOptions common;
  };

  OpenAIDMInvoker(Passkey key, Options options);

  static std::shared_ptr<OpenAIDMInvoker> create(Options options);
  // Keywords: model_name (required), api_key, model_kwargs (mapping or Kwargs handle), then the
  // common keywords. Unknown keywords raise TypeError "OpenAIDMInvoker.__init__() got an
  // unexpected keyword argument 'x'".
  static std::shared_ptr<OpenAIDMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  static const DMInvokerClassInfo& info();
  const DMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  void initialize_provider() override;
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override;

  // ---- State ----
  // [{"role": "user", "content": parts}]; RidiziradValueError when the state yields no part.
  zintra_core::Json format_state(const schema::DMContent& state) const override;
  // The parts of one value; inline attachments are appended to `images` (their index is the
  // list's length after the append).
  virtual zintra_core::Json format_state_parts(const schema::DMValue& value, zintra_core::Json& images) const;
  // The mapping's indented JSON text part, then the image parts of its attachments.
  virtual zintra_core::Json format_mapping(const schema::DMValue::Mapping& mapping, zintra_core::Json& images) const;
  // A JSON value with every attachment replaced by its placeholder (its image part appended).
  virtual zintra_core::Json serialize_mapping_value(const schema::DMValue& value, zintra_core::Json& images) const;
  // "<image #1: photo.png>"
  static std::string image_placeholder(std::size_t index, const schema::Attachment& attachment);
  static zintra_core::Json format_text(std::string content);
  // The attachment's "openai" provider options, then "type" and "image_url" (its data URL).
  // RidiziradValueError for a MIME family other than image.
  static zintra_core::Json format_attachment(const schema::Attachment& content);

  // ---- Questions ----
  // One question object per entry, in the mapping's order. The provider takes 1 to 400 questions
  // per request and 2 to 255 choices per choice question; nothing here checks those limits: the
  // provider's 400 reply becomes ProviderInvalidArgsError.
  zintra_core::Json format_questions(const schema::DMQuestions& questions) const override;
  // Instructions must be text; a mapping or sequence holding no attachment is sent as its
  // indented JSON text (the state's mapping layout) so that structured instructions, such as the
  // tool selector's, work with this provider too. Instructions holding an attachment are refused.
  zintra_core::Json format_question(const std::string& name, const schema::DMQuestion& question) const override;
  // {"name", "type": "predicate", "instructions"}: the non-empty "true" then "false"
  // descriptions folded in as "Answer <outcome> if: <description>" lines after a blank line.
  static zintra_core::Json format_noul_question(const std::string& name, const std::string& instructions,
                                                const schema::DMQuestion& question);
  // {"name", "type": "choice", "instructions", "choices": [{"value", "description"?}]}
  static zintra_core::Json format_choice_question(const std::string& name, const std::string& instructions,
                                                  const schema::DMQuestion& question);
  // {"name", "type": "score", "instructions", "levels": [{"label"}]}
  static zintra_core::Json format_score_question(const std::string& name, const std::string& instructions,
                                                 const schema::DMQuestion& question);

  // ---- Answers and usage ----
  // The "answers" list as answers by name, in reply order (a repeated name: the later record at
  // the first place). Lookup errors and record validation errors pass to the base, which reports
  // them as its parse failure.
  schema::DMAnswers process_answers(const zintra_core::Json& response) const override;
  // One answer: "refusal", "predicate" (the probability of true), "choice" or "score" (their
  // probability entries keyed by "value"; a score's values must be integer JSON numbers).
  static schema::DMAnswer process_answer(const zintra_core::Json& answer);
  // None when "usage" is absent or null; else from_token_details of its counts (absent or null: 0).
  std::optional<schema::TokenUsage> process_usage(const zintra_core::Json& response) const override;

 private:
  Options options_;
};

}  // namespace zintra_ridizirad::dm_invoker
