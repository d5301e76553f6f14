// OpenAIDMInvoker's questions: the Decisions question list, noul criteria folded into the
// instructions.
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker {

using zintra_core::Json;
namespace oai = openai_schema;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// Searches depth first through mappings and sequences and stops at the first attachment; a scalar
// answers false. Format_question relies on it to reject instructions with an image at any depth.
bool holds_attachment(const schema::DMValue& value) {
  if (value.holds<std::shared_ptr<schema::Attachment>>()) return true;
  if (const auto* mapping = std::get_if<schema::DMValue::Mapping>(&value.value())) {
    for (const auto& [key, item] : *mapping)
      if (holds_attachment(item)) return true;
  } else if (const auto* sequence = std::get_if<schema::DMValue::Sequence>(&value.value())) {
    for (const auto& item : *sequence)
      if (holds_attachment(item)) return true;
  }
  return false;
}

// The scan runs to the end rather than stopping at the first hit, so with duplicate keys the last
// one wins, as in a map built by successive assignment. The result points into the mapping, or is
// null when the key is absent.
const schema::DMValue* entry(const schema::DMValue::Mapping& mapping, const std::string& key) {
  const schema::DMValue* found = nullptr;
  for (const auto& [name, value] : mapping)
    if (name == key) found = &value;
  return found;
}

}  // namespace

// The list follows the caller's question order, and the first question that cannot be formatted
// throws, so no partial list is returned.
Json OpenAIDMInvoker::format_questions(const schema::DMQuestions& questions) const {
  Json out = Json::array();
  for (const auto& [name, question] : questions) out.push_back(format_question(name, question));
  return out;
}

// Reduces the instructions to one string, then hands over to the formatter of the question's type.
// A string is used as it stands, even when empty; a number, a boolean, null or anything holding an
// attachment is refused.
Json OpenAIDMInvoker::format_question(const std::string& name, const schema::DMQuestion& question) const {
  std::string instructions;
  if (const auto* text = std::get_if<std::string>(&question.instructions.value())) {
    instructions = *text;
  } else if (!holds_attachment(question.instructions) &&
             (question.instructions.holds<schema::DMValue::Mapping>() ||
              question.instructions.holds<schema::DMValue::Sequence>())) {
    // Structured instructions (the tool selector's, for one) travel as the state's mapping text.
    Json images = Json::array();
    instructions = pyfmt::json_dumps(serialize_mapping_value(question.instructions, images),
                                     {.indent = 2, .ensure_ascii = false});
  } else {
    throw exceptions::RidiziradValueError(
        "Question instructions must be a string. Provide the instructions as a string and retry.");
  }
  // There is no default branch: each known type returns, so the throw after the switch is reached
  // only by a value outside these three.
  switch (question.type) {
    case schema::DMQuestionType::NOUL:
      return format_noul_question(name, instructions, question);
    case schema::DMQuestionType::CHOICE:
      return format_choice_question(name, instructions, question);
    case schema::DMQuestionType::SCORE:
      return format_score_question(name, instructions, question);
  }
  throw exceptions::RidiziradValueError("Unsupported question type: " + to_string(question.type) +
                                        ". Use a supported question type and retry.");
}

// A predicate question built here has no member for criteria, so they are appended to the
// instructions as lines of text. Instructions "Spam?" with the single criterion "it sells" become
// "Spam?", a blank line, then an "Answer ... if: it sells" line.
Json OpenAIDMInvoker::format_noul_question(const std::string& name, const std::string& instructions,
                                           const schema::DMQuestion& question) {
  // Absent criteria, or criteria that are not a mapping, fall back to this empty mapping, so the
  // loop below needs no null check.
  static const schema::DMValue::Mapping no_criteria;
  const schema::DMValue::Mapping* criteria = &no_criteria;
  if (question.criteria)
    if (const auto* mapping = std::get_if<schema::DMValue::Mapping>(&question.criteria->value())) criteria = mapping;
  std::vector<std::string> lines;
  // The fixed list sets the order of the lines, whatever order the caller's mapping has. A null or
  // empty description adds no line, and keys other than these two are ignored.
  for (const char* outcome : {oai::Key::TRUE, oai::Key::FALSE}) {
    const schema::DMValue* description = entry(*criteria, outcome);
    if (!description || description->holds<std::nullptr_t>()) continue;
    const auto* text = std::get_if<std::string>(&description->value());
    if (!text)
      throw exceptions::RidiziradValueError("Noul criteria must be strings. Provide the criteria as strings and retry.");
    if (!text->empty()) lines.push_back("Answer " + std::string(outcome) + " if: " + *text);
  }
  std::string folded = instructions;
  if (!lines.empty()) {
    std::string block;
    for (std::size_t i = 0; i < lines.size(); ++i) block += (i ? "\n" : "") + lines[i];
    // The blank line separates the criteria from the instructions; with empty instructions the
    // block stands alone, without leading newlines.
    folded = instructions.empty() ? block : instructions + "\n\n" + block;
  }
  Json out = Json::object();
  out[oai::Key::NAME] = name;
  out[oai::Key::TYPE] = oai::OutputType::PREDICATE;
  out[oai::Key::INSTRUCTIONS] = std::move(folded);
  return out;
}

// Each entry of the criteria mapping becomes one choice, in the mapping's order, with the label as
// its value. Process_answer later reads such values back as the string keys of the probabilities.
Json OpenAIDMInvoker::format_choice_question(const std::string& name, const std::string& instructions,
                                             const schema::DMQuestion& question) {
  Json choices = Json::array();
  if (question.criteria)
    if (const auto* mapping = std::get_if<schema::DMValue::Mapping>(&question.criteria->value()))
      for (const auto& [label, description] : *mapping) {
        Json choice = Json::object();
        choice[oai::Key::VALUE] = label;
        // A null description leaves the member out altogether, whereas an empty string is sent as
        // an empty description. Any other type is refused.
        if (!description.holds<std::nullptr_t>()) {
          const auto* text = std::get_if<std::string>(&description.value());
          if (!text)
            throw exceptions::RidiziradValueError(
                "Choice descriptions must be strings. Provide the descriptions as strings and retry.");
          choice[oai::Key::DESCRIPTION] = *text;
        }
        choices.push_back(std::move(choice));
      }
  Json out = Json::object();
  out[oai::Key::NAME] = name;
  out[oai::Key::TYPE] = oai::OutputType::CHOICE;
  out[oai::Key::INSTRUCTIONS] = instructions;
  out[oai::Key::CHOICES] = std::move(choices);
  return out;
}

// Levels are sent by position, with a label and no number: ["bad", "ok"] becomes two objects
// holding "bad" and "ok" in that order. Reordering the caller's sequence therefore changes the
// scale.
Json OpenAIDMInvoker::format_score_question(const std::string& name, const std::string& instructions,
                                            const schema::DMQuestion& question) {
  Json levels = Json::array();
  if (question.criteria)
    if (const auto* sequence = std::get_if<schema::DMValue::Sequence>(&question.criteria->value()))
      for (const auto& level : *sequence) {
        // Each level must be a string; unlike a choice's description, null is refused here,
        // because the label is all a level has.
        const auto* text = std::get_if<std::string>(&level.value());
        if (!text)
          throw exceptions::RidiziradValueError("Score criteria must be strings. Provide the criteria as strings and retry.");
        // The double braces build an object with one member; a single pair would make an array of
        // two strings.
        levels.push_back({{oai::Key::LABEL, *text}});
      }
  Json out = Json::object();
  out[oai::Key::NAME] = name;
  out[oai::Key::TYPE] = oai::OutputType::SCORE;
  out[oai::Key::INSTRUCTIONS] = instructions;
  out[oai::Key::LEVELS] = std::move(levels);
  return out;
}

}  // namespace zintra_ridizirad::dm_invoker
