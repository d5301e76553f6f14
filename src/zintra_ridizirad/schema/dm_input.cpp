/*
 * Builds, reads, checks and prints decision questions and the input record that carries them. Two
 * routes lead to each record: create() takes typed values and collects errors in a local list,
 * while model_validate() takes JSON and hands its errors to a RecordReader, which throws from
 * finish(). For a question both routes end in the criteria rule, which comes last because it
 * presumes well-typed fields. DMInput reads its questions one by one and files their errors under
 * the question's name, so a single failure can report faults in several questions.
 */
#include "zintra_ridizirad/schema/dm_input.hpp"

#include "dm_strict.hpp"
#include "record_support.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {

namespace strict = detail::strict;
using exceptions::RidiziradValueError;
using zintra_core::Json;
using zintra_core::RecordReader;

namespace {

constexpr const char* NOUL_CRITERIA_MESSAGE =
    "Noul criteria keys must be `true` or `false`. Use `true` or `false` as the keys and retry.";
constexpr const char* CHOICE_CRITERIA_MESSAGE =
    "Choice questions must have at least one criterion. Provide at least one criterion and retry.";
constexpr const char* SCORE_CRITERIA_MESSAGE =
    "Score questions must have at least one criterion. Provide at least one criterion and retry.";

// A JSON null given as criteria is no criteria.
std::optional<DMValue> without_null(std::optional<DMValue> criteria) {
  // An engaged optional that holds null would count as given criteria, and check_criteria()
  // refuses null as neither mapping nor sequence; an empty optional avoids that.
  if (criteria && criteria->holds<std::nullptr_t>()) return std::nullopt;
  return criteria;
}

// Clearing matters because callers reuse the list for their next field: moved-from entries left
// behind would be added to the reader again at the next flush.
void flush(RecordReader& reader, strict::Errors& errors) {
  for (auto& error : errors) reader.add_error(std::move(error));
  errors.clear();
}

// The criteria rule, its failure wrapped as the record's value error with the rule's error as
// cause (as a model validator's ValueError reaches pydantic's caller). The error's input is the
// given mapping, else the question's own JSON form, built only on failure.
void run_criteria_rule(const DMQuestion& question, const Json* input) {
  try {
    question.validate_criteria();
  } catch (const RidiziradValueError& error) {
    strict::Errors errors;
    strict::add(errors, Json::array(), "value_error", "Value error, " + error.message(),
                input ? *input : question.to_json());
    // The list holds the error just added, so this call throws. It has to run inside the handler,
    // where current_exception() still yields the rule's error.
    strict::raise_if_any("DMQuestion", errors, std::current_exception());
  }
}

// A mapping field that may be none: a JSON null is none, anything but a mapping an error.
std::optional<Json> optional_mapping(strict::Errors& errors, const char* field, std::optional<Json> value) {
  if (!value || value->is_null()) return std::nullopt;
  // A wrong value is reported and still returned; create() throws on the collected errors before
  // the record can leave it.
  if (!value->is_object()) strict::check_mapping(errors, Json::array({field}), *value);
  return value;
}

}  // namespace

// check_content() tests the same four alternatives, so a new kind of content has to be added in
// both places. Null is not content.
bool is_dm_content(const DMValue& value) noexcept {
  return value.holds<std::string>() || value.holds<std::shared_ptr<Attachment>>() || value.holds<DMValue::Mapping>() ||
         value.holds<DMValue::Sequence>();
}

// ---- DMQuestion ------------------------------------------------------------------------------

DMQuestion DMQuestion::noul(DMContent instructions, std::optional<DMValue> criteria) {
  return create(DMQuestionType::NOUL, std::move(instructions), std::move(criteria));
}

DMQuestion DMQuestion::choice(DMContent instructions, std::optional<DMValue> criteria) {
  return create(DMQuestionType::CHOICE, std::move(instructions), std::move(criteria));
}

DMQuestion DMQuestion::score(DMContent instructions, std::optional<DMValue> criteria) {
  return create(DMQuestionType::SCORE, std::move(instructions), std::move(criteria));
}

DMQuestion DMQuestion::create(DMQuestionType type, DMContent instructions, std::optional<DMValue> criteria) {
  DMQuestion question{type, std::move(instructions), without_null(std::move(criteria))};
  strict::Errors errors;
  strict::check_content(errors, Json::array({"instructions"}), question.instructions);
  if (question.criteria) strict::check_criteria(errors, Json::array({"criteria"}), *question.criteria);
  // Type errors of both fields are thrown together here, before the rule below, so the rule sees
  // only well-typed criteria.
  strict::raise_if_any("DMQuestion", errors);
  run_criteria_rule(question, nullptr);
  return question;
}

DMQuestion DMQuestion::model_validate(const Json& data) {
  RecordReader reader(data, "DMQuestion");
  DMQuestion question;
  question.type = reader.required<DMQuestionType>("type");
  strict::Errors errors;
  if (!reader.has("instructions")) {
    (void)reader.required<Json>("instructions");
  } else {
    question.instructions = DMValue::from_json(reader.raw("instructions"));
    strict::check_content(errors, Json::array({"instructions"}), question.instructions);
    flush(reader, errors);
  }
  const Json& criteria = reader.raw("criteria");
  // Does for JSON what without_null() does in create(): null criteria leave the optional empty.
  if (!criteria.is_null()) {
    question.criteria = DMValue::from_json(criteria);
    strict::check_criteria(errors, Json::array({"criteria"}), *question.criteria);
    flush(reader, errors);
  }
  // finish() has to throw on field errors before the rule runs, or the rule would judge a question
  // whose type or criteria were not read properly.
  reader.finish();
  run_criteria_rule(question, &data);
  return question;
}

// At most one of the two pointers is set, and neither for absent criteria, so the choice and score
// cases need no separate test for absence. A noul question may go without criteria; a choice needs
// a non-empty mapping and a score a non-empty sequence, so a sequence given to a choice fails just
// as an empty mapping does.
void DMQuestion::validate_criteria() const {
  const auto* mapping = criteria ? std::get_if<DMValue::Mapping>(&criteria->value()) : nullptr;
  const auto* sequence = criteria ? std::get_if<DMValue::Sequence>(&criteria->value()) : nullptr;
  switch (type) {
    case DMQuestionType::NOUL:
      if (!criteria) return;
      if (!mapping) throw RidiziradValueError(NOUL_CRITERIA_MESSAGE);
      // An empty mapping passes, as does one with just "true"; a mapping with "true" and "maybe"
      // throws at "maybe".
      for (const auto& [key, value] : *mapping)
        if (key != "true" && key != "false") throw RidiziradValueError(NOUL_CRITERIA_MESSAGE);
      return;
    case DMQuestionType::CHOICE:
      if (!mapping || mapping->empty()) throw RidiziradValueError(CHOICE_CRITERIA_MESSAGE);
      return;
    case DMQuestionType::SCORE:
      if (!sequence || sequence->empty()) throw RidiziradValueError(SCORE_CRITERIA_MESSAGE);
      return;
  }
}

Json DMQuestion::to_json() const {
  return Json{{"type", zintra_core::enums::value(type)},
              {"instructions", instructions.to_json()},
              {"criteria", criteria ? criteria->to_json() : Json(nullptr)}};
}

std::string DMQuestion::repr() const {
  return detail::FieldTexts()
      .raw("type", zintra_core::enums::repr(type))
      .raw("instructions", instructions.repr())
      .raw("criteria", criteria ? criteria->repr() : std::string("None"))
      .repr("DMQuestion");
}

// ---- DMInput ---------------------------------------------------------------------------------

DMInput DMInput::create(DMContent state, DMQuestions questions, std::optional<Json> hyperparameters,
                        std::optional<Json> trace_attributes) {
  DMInput input;
  strict::Errors errors;
  // The check has to precede the move in the next line, after which `state` no longer holds the
  // value to report.
  if (!is_dm_content(state)) strict::check_content(errors, Json::array({"state"}), state);
  input.state = std::move(state);
  // Names a, b, a with questions q1, q2, q3 become a: q3, b: q2.
  input.questions = strict::as_dict(std::move(questions));
  input.hyperparameters = optional_mapping(errors, "hyperparameters", std::move(hyperparameters));
  input.trace_attributes = optional_mapping(errors, "trace_attributes", std::move(trace_attributes));
  strict::raise_if_any("DMInput", errors);
  return input;
}

DMInput DMInput::model_validate(const Json& data) {
  RecordReader reader(data, "DMInput");
  DMInput input;
  strict::Errors errors;
  std::exception_ptr cause;
  if (!reader.has("state")) {
    (void)reader.required<Json>("state");
  } else {
    input.state = DMValue::from_json(reader.raw("state"));
    strict::check_content(errors, Json::array({"state"}), input.state);
    flush(reader, errors);
  }
  // check_mapping() in the condition also records the error for a wrong type; the branch is then
  // skipped and the flush after it passes that error on.
  if (!reader.has("questions")) {
    (void)reader.required<Json>("questions");
  } else if (const Json& questions = reader.raw("questions");
             strict::check_mapping(errors, Json::array({"questions"}), questions)) {
    DMQuestions read;
    for (const auto& [name, value] : questions.items()) {
      // Catching per question lets the remaining ones be read too. An error at ["instructions",
      // "str"] in question "q1" moves to ["questions", "q1", "instructions", "str"]; a criteria
      // rule's error has an empty location and ends at ["questions", "q1"].
      try {
        read.emplace_back(name, DMQuestion::model_validate(value));
      } catch (const zintra_core::ValidationError& error) {
        strict::nest(errors, Json::array({"questions", name}), error);
        // Keeps the first cause found, since the record's error carries a single one.
        if (!cause) cause = error.cause();
      }
    }
    input.questions = strict::as_dict(std::move(read));
  }
  flush(reader, errors);
  for (const char* field : {"hyperparameters", "trace_attributes"}) {
    const Json& value = reader.raw(field);
    if (value.is_null()) continue;
    // The result is ignored and the value stored either way; after an error, finish() throws and
    // the input is not returned.
    strict::check_mapping(errors, Json::array({field}), value);
    (field[0] == 'h' ? input.hyperparameters : input.trace_attributes) = value;
  }
  flush(reader, errors);
  try {
    reader.finish();
  } catch (zintra_core::ValidationError& error) {
    // A question's criteria rule is the cause of the whole record's failure.
    if (cause && !error.cause()) error.set_cause(cause);
    throw;
  }
  return input;
}

// Absent mappings are written as null, which model_validate() reads back as absent; no questions
// give {} and not null.
Json DMInput::to_json() const {
  Json out_questions = Json::object();
  for (const auto& [name, question] : questions) out_questions[name] = question.to_json();
  return Json{{"state", state.to_json()},
              {"questions", std::move(out_questions)},
              {"hyperparameters", hyperparameters ? *hyperparameters : Json(nullptr)},
              {"trace_attributes", trace_attributes ? *trace_attributes : Json(nullptr)}};
}

// Builds Python's dict text by hand, in the stored order of the questions.
std::string DMInput::repr() const {
  std::string question_texts = "{";
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i) question_texts += ", ";
    question_texts += zintra_core::pyfmt::repr(questions[i].first) + ": " + questions[i].second.repr();
  }
  question_texts += "}";
  return detail::FieldTexts()
      .raw("state", state.repr())
      .raw("questions", std::move(question_texts))
      .raw("hyperparameters", hyperparameters ? zintra_core::pyfmt::repr(*hyperparameters) : std::string("None"))
      .raw("trace_attributes", trace_attributes ? zintra_core::pyfmt::repr(*trace_attributes) : std::string("None"))
      .repr("DMInput");
}

}  // namespace zintra_ridizirad::schema
