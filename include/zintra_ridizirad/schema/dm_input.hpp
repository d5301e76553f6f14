#pragma once
// The records of a decision-model request: the content a decision model reads (DMContent), a
// typed question about it (DMQuestion) and the validated request (DMInput).
//
//   auto question = DMQuestion::choice("Which team owns this ticket?",
//                                      DMValue::Mapping{{"billing", nullptr}, {"support", "Login problems"}});
//   auto input = DMInput::create("The customer cannot log in.", {{"team", question}});
//
// Validation is strict: a value must already have its declared type (an integer passes where a
// floating-point number is declared; a bool or a text never does), nothing is converted except a
// question's `type` given as its text, and undeclared keys are refused. A failure is one
// ValidationError naming the record, as pydantic reports it. The criteria rule of a question runs
// after its fields passed; its RidiziradValueError reaches the caller inside the record's
// ValidationError (a "value_error" entry) and as that error's cause.
//
// Records are not frozen: fields may be reassigned, and reassignment is not validated. A question
// placed into a DMInput is not validated again.
//
// Ordered mappings (the questions of a request) are vectors of pairs with a dict's semantics on
// construction: a repeated key keeps its first position and takes the last value.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/dm_value.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::schema {

// The content of a state, of question instructions and of criteria entries: a text, an
// attachment, a mapping of decision values or a sequence of decision values. A bare null, number
// or bool at the top is a DMValue but not a DMContent; the records refuse it.
using DMContent = DMValue;

// Whether `value` may stand as decision content: a text, an attachment, a mapping or a sequence.
bool is_dm_content(const DMValue& value) noexcept;

// A typed decision question.
//
// What `criteria` holds by kind (the criteria rule):
// - noul: none, or a mapping keyed by "true" and/or "false" (an empty mapping included), each
//   value the description of that outcome or null;
// - choice: a mapping with at least one entry, from option label to its description or null;
// - score: a sequence with at least one entry, one rubric level each, first to last.
// Field validation runs first: criteria must be null, a mapping whose values are content or null,
// or a sequence of content, so a score question with text criteria fails there.
struct DMQuestion {
  DMQuestionType type = DMQuestionType::NOUL;
  DMContent instructions;
  std::optional<DMValue> criteria;

  // The kind constructors; each validates as create() does.
  static DMQuestion noul(DMContent instructions, std::optional<DMValue> criteria = std::nullopt);
  static DMQuestion choice(DMContent instructions, std::optional<DMValue> criteria);
  static DMQuestion score(DMContent instructions, std::optional<DMValue> criteria);
  // Validates the fields, then the criteria rule (ValidationError titled "DMQuestion").
  static DMQuestion create(DMQuestionType type, DMContent instructions, std::optional<DMValue> criteria = std::nullopt);
  // From the mapping form: "type" (the member's text), "instructions", optional "criteria".
  static DMQuestion model_validate(const zintra_core::Json& data);

  // The criteria rule alone: RidiziradValueError with the kind's message.
  void validate_criteria() const;

  // Attachments in their mapping forms; the type as its text.
  zintra_core::Json to_json() const;
  // "DMQuestion(type=<DMQuestionType.NOUL: 'noul'>, instructions='...', criteria=None)"
  std::string repr() const;
};

// Named questions in the caller's order.
using DMQuestions = std::vector<std::pair<std::string, DMQuestion>>;

// One validated decision request. No rule ties its fields together; an empty set of questions is
// refused by the invoker, not here.
struct DMInput {
  DMContent state;
  DMQuestions questions;
  // Provider request options (a mapping), or none.
  std::optional<zintra_core::Json> hyperparameters;
  // Span attributes of the invocation (a mapping), or none.
  std::optional<zintra_core::Json> trace_attributes;

  // Validates the state and the two mappings (a JSON null given for either counts as none); the
  // questions are taken as they are, without their validation running again.
  static DMInput create(DMContent state, DMQuestions questions,
                        std::optional<zintra_core::Json> hyperparameters = std::nullopt,
                        std::optional<zintra_core::Json> trace_attributes = std::nullopt);
  // From the mapping form; each question is validated from its own mapping.
  static DMInput model_validate(const zintra_core::Json& data);

  zintra_core::Json to_json() const;
  std::string repr() const;
};

}  // namespace zintra_ridizirad::schema
