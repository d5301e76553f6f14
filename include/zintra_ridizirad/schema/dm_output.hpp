#pragma once
// The records of a decision-model result: one typed answer per question name (NoulAnswer,
// ChoiceAnswer, ScoreAnswer, or a RefusalAnswer for a question the model refused) and the
// DMOutput that carries them with token usage, duration and provider metadata.
//
// Validation is strict, as for the request records (dm_input.hpp): an integer passes where a
// floating-point number is declared, a bool or a text never does; undeclared keys are refused; an
// answer's "type" may be left out, and when given must be the record's own. Map keys of a score
// answer are integers: plain model_validate refuses the text keys a JSON object has, so providers
// whose wire form writes score levels as texts read through ScoreAnswer::model_validate_keyed with
// their own key rule.
//
// Probabilities lie in [0, 1], both bounds included; NaN is refused.
//
// Nothing checks that the answers cover the questions asked, that an answer's kind matches its
// question's, that a choice is one of the labels or that probabilities add up to 1: callers check
// what they rely on (the providers let missing and extra names pass).
//
// Ordered maps (answers, choice probabilities, a score's legend and probabilities) are vectors of
// pairs with a dict's semantics on construction: a repeated key keeps its first position and
// takes the last value. Fields are public and reassignment is not validated.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/token_usage.hpp"
#include "zintra_ridizirad/schema/dm_value.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::schema {

namespace dm_output {
// A probability: a floating-point number in [0, 1], both bounds included.
using Probability = double;
// Whether `value` is a probability (NaN is not).
bool is_probability(double value) noexcept;
}  // namespace dm_output

// The answer to a noul (binary) question: the probability of "true".
struct NoulAnswer {
  dm_output::Probability noul = 0.0;

  static constexpr DMQuestionType type() noexcept { return DMQuestionType::NOUL; }
  // ValidationError titled "NoulAnswer" for a value outside [0, 1].
  static NoulAnswer create(double noul);
  static NoulAnswer model_validate(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// The answer to a choice question: the chosen label, an optional confidence and the probability
// of each label.
struct ChoiceAnswer {
  std::string choice;
  std::optional<dm_output::Probability> confidence;
  std::vector<std::pair<std::string, dm_output::Probability>> probabilities;

  static constexpr DMQuestionType type() noexcept { return DMQuestionType::CHOICE; }
  static ChoiceAnswer create(std::string choice, std::optional<double> confidence = std::nullopt,
                             std::vector<std::pair<std::string, double>> probabilities = {});
  static ChoiceAnswer model_validate(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// The answer to a score question: a score (unbounded, not necessarily a level), an optional
// confidence, descriptions of score levels and the probability of each level.
struct ScoreAnswer {
  double score = 0.0;
  std::optional<dm_output::Probability> confidence;
  std::vector<std::pair<std::int64_t, DMValue>> legend;
  std::vector<std::pair<std::int64_t, dm_output::Probability>> probabilities;

  // Turns a member name of "legend" or "probabilities" into its score level; what it throws
  // reaches the caller unchanged.
  using KeyParser = std::function<std::int64_t(const std::string&)>;

  static constexpr DMQuestionType type() noexcept { return DMQuestionType::SCORE; }
  static ScoreAnswer create(double score, std::optional<double> confidence = std::nullopt,
                            std::vector<std::pair<std::int64_t, DMValue>> legend = {},
                            std::vector<std::pair<std::int64_t, double>> probabilities = {});
  // Strict: the text member names of a JSON object are refused as keys ("int_type").
  static ScoreAnswer model_validate(const zintra_core::Json& data);
  // The member names of "legend" and "probabilities" become levels through `parse_key` first (two
  // names giving one level keep the first place and the later value); then validated strictly.
  static ScoreAnswer model_validate_keyed(const zintra_core::Json& data, const KeyParser& parse_key);
  // Levels are written as their decimal texts, as JSON requires.
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// A question the model refused; the name is the key under which it stands in the answers.
struct RefusalAnswer {
  static constexpr std::string_view type() noexcept { return "refusal"; }
  static RefusalAnswer create() { return {}; }
  static RefusalAnswer model_validate(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// One answer, told apart by its "type".
using DMAnswer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer, RefusalAnswer>;
// The record named by the mapping's "type" ("noul", "choice", "score", "refusal"), validated from
// the mapping; a mapping without "type" or with any other value is refused.
DMAnswer dm_answer_validate(const zintra_core::Json& data);
zintra_core::Json dm_answer_to_json(const DMAnswer& answer);
std::string dm_answer_repr(const DMAnswer& answer);

// Answers by question name, in the provider's order.
using DMAnswers = std::vector<std::pair<std::string, DMAnswer>>;

// The typed output of one decision-model invocation.
struct DMOutput {
  DMAnswers answers;
  std::optional<TokenUsage> token_usage;
  // Seconds, at least 0; the invoker fills it in when the provider does not.
  std::optional<double> duration;
  // Non-sensitive provider metadata; dm_invoker::Key names the entries the invoker's span records.
  zintra_core::Json metadata = zintra_core::json_object();

  // ValidationError titled "DMOutput" for a negative (or NaN) duration or a metadata value that is
  // not a mapping.
  static DMOutput create(DMAnswers answers, std::optional<TokenUsage> token_usage = std::nullopt,
                         std::optional<double> duration = std::nullopt,
                         zintra_core::Json metadata = zintra_core::json_object());
  static DMOutput model_validate(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

}  // namespace zintra_ridizirad::schema
