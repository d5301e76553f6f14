#pragma once
// [BETA] VodIzoDMInvoker: decisions by the VodIzo decision library, run inside this process
// against an OpenAI-compatible vLLM server, with no gateway in between.
//
//   zintra_clients::vodizo::register_vodizo_implementation(my_factory);  // once, by the application
//   auto invoker = VodIzoDMInvoker::create({.model_name = "decider-7b", .base_url = "http://vllm:8000/v1"});
//   auto output = co_await invoker->invoke("The ticket text", {{"spam", DMQuestion::noul("Is it spam?")}});
//
// The library (zintra_clients/vodizo/vodizo.hpp) renders the prompts, reads the labels,
// marginalises over option permutations and calibrates; this invoker translates the questions
// into library questions, runs the blocking decision on the shared blocking pool and turns the
// decisions into typed answers. The library is not part of this project and cannot be had here,
// so no end-to-end test is possible: the tests drive the invoker through a fake implementation.
//
// Construction (create): the key (the argument, else VODIZO_API_KEY) is checked before anything
// else; then the base steps; then the optional package "vodizo" (ImportError until an
// implementation registers); then the decider is built once from the backend configuration
// {"base_url", "model", "api_key"} overlaid by `model_kwargs` (a key given there replaces the
// value in place; the model id keeps the constructor's) and `decider_kwargs`. When
// `model_kwargs` gives no "timeout", the retry configuration's timeout is passed as the backend's,
// so that a backend request never outlives the attempt that started it by more than that.
//
// Requests on one invoker enter the decider strictly one at a time (it keeps state between
// decisions). A waiting request waits on the event loop, holding no pool thread; the one running
// decision holds one. An attempt cancelled by its timeout keeps the invoker's turn until the
// decision it started returns, so the library is never entered twice.
//
// The response the answer hooks receive is {"questions": [[name, question], ...],
// "decision_set": the decider's result}.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"

namespace zintra_clients::vodizo {
class Decider;
struct Question;
}  // namespace zintra_clients::vodizo

namespace zintra_ridizirad::dm_invoker {

inline constexpr const char* VODIZO_API_KEY_ENV_VAR = "VODIZO_API_KEY";

class VodIzoDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    // The model name the vLLM server exposes.
    std::string model_name;
    // The base URL of the OpenAI-compatible vLLM server.
    std::string base_url;
    // Empty or unset: the VODIZO_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    // Further backend configuration, taking precedence over the invoker's own.
    zintra_core::Json model_kwargs = zintra_core::json_object();
    // Keyword arguments of the library's decider.
    zintra_core::Json decider_kwargs = zintra_core::json_object();
    // `client_config` is accepted (the base warns that it is not applied): there is no client.
    DMInvokerOptions common;
  };

  VodIzoDMInvoker(Passkey key, Options options, zintra_core::SecretStr api_key);
  ~VodIzoDMInvoker() override;

  // RidiziradValueError "The API key is missing. ..." before anything else when no key is found.
  static std::shared_ptr<VodIzoDMInvoker> create(Options options);
  // Keywords: model_name and base_url (required), api_key, model_kwargs, decider_kwargs,
  // default_hyperparameters, retry_config, client_config.
  static std::shared_ptr<VodIzoDMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  static const DMInvokerClassInfo& info();
  const DMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  void initialize_provider() override;
  zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override;

  // The blocking library call: one decide() with every question of the request. do_invoke runs it
  // on the blocking pool, one call at a time.
  virtual zintra_core::Json decide(const zintra_core::Json& state, const std::vector<zintra_clients::vodizo::Question>& questions,
                                   const zintra_core::Json& hyperparameters);

  // One library question per question, in order. (The base's format_questions/format_question
  // give JSON; these give the library's questions, hence their own names.)
  virtual std::vector<zintra_clients::vodizo::Question> format_library_questions(const schema::DMQuestions& questions) const;
  // Renders the instructions and dispatches by type.
  virtual zintra_clients::vodizo::Question format_library_question(const std::string& name, const schema::DMQuestion& question) const;
  // Instructions, then a blank line and "True means: ...; False means: ..." in the criteria's order.
  virtual zintra_clients::vodizo::Question format_noul_question(const std::string& name, const std::string& instructions,
                                                               const schema::DMQuestion& question) const;
  // Options "label" or "label: description"; RidiziradValueError for criteria that are not a
  // mapping and for options that are equal.
  virtual zintra_clients::vodizo::Question format_choice_question(const std::string& name, const std::string& instructions,
                                                                 const schema::DMQuestion& question) const;
  // Levels: each criteria entry rendered; RidiziradValueError for criteria that are not a sequence.
  virtual zintra_clients::vodizo::Question format_score_question(const std::string& name, const std::string& instructions,
                                                                const schema::DMQuestion& question) const;

  // The answers paired with the questions by position; RidiziradValueError when the counts differ.
  schema::DMAnswers process_answers(const zintra_core::Json& response) const override;
  // The typed answer of one question from its decision.
  virtual schema::DMAnswer process_answer(const schema::DMQuestion& question, const zintra_core::Json& decision) const;
  // {"level": value} when the decision set has a "level" that is not null, else {}. (It reads the
  // response alone; it overrides the base hook, so it cannot also be a static of that signature.)
  zintra_core::Json process_metadata(const zintra_core::Json& response) const override;

  // A text unchanged; anything else single-line JSON, non-ASCII as is, ", " and ": " separators.
  static std::string render_content(const schema::DMValue& content);
  // RidiziradValueError "The decision service returned N probabilities for M <type> criteria. ..."
  static void validate_probability_count(std::size_t probability_count, std::size_t expected_count,
                                         const std::string& question_type);

 private:
  Options options_;
  zintra_core::SecretStr api_key_;
  std::unique_ptr<zintra_clients::vodizo::Decider> decider_;
  struct Turn;
  std::unique_ptr<Turn> turn_;
};

}  // namespace zintra_ridizirad::dm_invoker
