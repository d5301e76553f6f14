/*
 * Reads, builds and prints the answers to decision questions and the output record that holds them
 * by name. An answer is one of four record types: dm_answer_validate() picks it by the "type"
 * text, and the visitors further down dispatch on the variant's current type. The create()
 * functions check typed values and throw at once, while the model_validate() functions gather
 * errors in a RecordReader and throw from finish(), so a field that failed may hold a filler value
 * until then. Errors of an answer are moved under its tag and then its name on the way out.
 */
#include "zintra_ridizirad/schema/dm_output.hpp"

#include <cmath>

#include "dm_strict.hpp"
#include "record_support.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::schema {

namespace pyfmt = zintra_core::pyfmt;
namespace strict = detail::strict;
using zintra_core::Json;
using zintra_core::RecordReader;

namespace {

// Has to run before finish(): errors still in the local list are unknown to the reader and would
// be lost.
void flush(RecordReader& reader, strict::Errors& errors) {
  for (auto& error : errors) reader.add_error(std::move(error));
  errors.clear();
}

// "type" may be left out; when given it must be the record's own value text (its repr is made
// only for the error).
template <class Repr>
void check_type(RecordReader& reader, std::string_view own, Repr expected_repr) {
  const Json& value = reader.raw("type");
  if (!reader.has("type")) return;
  // get_ref() compares the text in place without copying it. Another record's text, such as
  // "score" in a noul answer, falls through to the error.
  if (value.is_string() && value.get_ref<const std::string&>() == own) return;
  reader.add_error({Json::array({"type"}), "literal_error", "Input should be " + expected_repr(), value, true});
}

std::string type_repr(DMQuestionType type) { return zintra_core::enums::repr(type); }

auto repr_of(DMQuestionType type) {
  return [type] { return type_repr(type); };
}

// The strict number and probability reads with the value's location made by `loc` only for an
// error: a well-formed answer builds none.
template <class Loc>
std::optional<double> number_at(strict::Errors& errors, const Json& value, Loc loc) {
  // Integers and floats both count, so 1 reads as 1.0, while true and "1" go on to read_number(),
  // which records the error and returns none.
  if (value.is_number()) return value.get<double>();
  return strict::read_number(errors, loc(), value);
}

template <class Loc>
std::optional<double> probability_at(strict::Errors& errors, const Json& value, Loc loc) {
  auto number = number_at(errors, value, loc);
  // An out-of-range number is reported and still returned: 1.2 adds one error and comes back as
  // 1.2, so callers depend on finish() to reject the record.
  if (number && !dm_output::is_probability(*number)) strict::check_probability(errors, loc(), *number);
  return number;
}

auto loc_of(const char* key) {
  // Captures the pointer and not the text, so the key has to outlive the lambda; the keys used
  // here are string literals.
  return [key] { return Json::array({key}); };
}

// A required strict number at `key`.
std::optional<double> required_number(RecordReader& reader, const char* key) {
  if (!reader.has(key)) {
    (void)reader.required<Json>(key);
    return std::nullopt;
  }
  strict::Errors errors;
  auto value = number_at(errors, reader.raw(key), loc_of(key));
  flush(reader, errors);
  return value;
}

std::optional<double> required_probability(RecordReader& reader, const char* key) {
  auto value = required_number(reader, key);
  strict::Errors errors;
  // A value of the wrong type came back as none with its error already recorded, so the bounds are
  // tested only on real numbers and one fault gives one error.
  if (value && !dm_output::is_probability(*value)) strict::check_probability(errors, Json::array({key}), *value);
  flush(reader, errors);
  return value;
}

// An optional probability; null is none.
std::optional<double> optional_probability(RecordReader& reader, const char* key) {
  const Json& value = reader.raw(key);
  if (value.is_null()) return std::nullopt;
  strict::Errors errors;
  auto number = probability_at(errors, value, loc_of(key));
  flush(reader, errors);
  return number;
}

// A probability given to a record's constructor: refused outside [0, 1].
void check_given_probability(strict::Errors& errors, Json loc, double value) {
  strict::check_probability(errors, loc, value);
}

// JSON member names are text, so a level such as 3 becomes "3"; text keys pass through unchanged.
template <class K>
Json key_json(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) return key;
  else return std::to_string(key);
}

// A score map's entries under strict rules. Text member names are refused as keys unless a key
// rule turns them into levels (then dict semantics apply to levels that coincide).
template <class V, class ReadValue>
std::vector<std::pair<std::int64_t, V>> read_level_map(RecordReader& reader, const char* key,
                                                       const ScoreAnswer::KeyParser* parse_key,
                                                       ReadValue read_value) {
  std::vector<std::pair<std::int64_t, V>> out;
  const Json& map = reader.raw(key);
  // A map that is left out is an empty map, not an error.
  if (!reader.has(key)) return out;
  strict::Errors errors;
  if (!map.is_object()) {
    strict::check_mapping(errors, Json::array({key}), map);
    flush(reader, errors);
    return out;
  }
  out.reserve(map.size());
  for (const auto& [name, value] : map.items()) {
    auto loc = [key, &name = name] { return Json::array({key, name}); };
    std::optional<std::int64_t> level;
    if (parse_key) level = (*parse_key)(name);
    else strict::add(errors, strict::at(loc(), "[key]"), "int_type", "Input should be a valid integer", name);
    // The value is read even when its key was refused, so one pass reports both faults. Without a
    // key rule, {"3": 1.5} in probabilities gives an int_type error at ["probabilities", "3",
    // "[key]"] and a less_than_equal error at ["probabilities", "3"].
    std::optional<V> read = read_value(errors, loc, value);
    if (level && read) out.emplace_back(*level, std::move(*read));
  }
  flush(reader, errors);
  // Two names that the key rule turns into the same level, say "1" and "01" into 1, leave one
  // entry with the value read later.
  return strict::as_dict(std::move(out));
}

ScoreAnswer read_score_answer(const Json& data, const ScoreAnswer::KeyParser* parse_key) {
  RecordReader reader(data, "ScoreAnswer");
  check_type(reader, "score", repr_of(DMQuestionType::SCORE));
  ScoreAnswer answer;
  // The 0.0 is used only after a recorded error, and finish() throws before a caller can see it.
  answer.score = required_number(reader, "score").value_or(0.0);
  answer.confidence = optional_probability(reader, "confidence");
  // Legend values get no type or range check of their own, unlike the probabilities below, which
  // must be numbers in [0, 1].
  answer.legend = read_level_map<DMValue>(reader, "legend", parse_key,
                                          [](strict::Errors&, const auto&, const Json& value) -> std::optional<DMValue> {
                                            return DMValue::from_json(value);
                                          });
  answer.probabilities = read_level_map<double>(
      reader, "probabilities", parse_key,
      [](strict::Errors& errors, const auto& loc, const Json& value) -> std::optional<double> {
        return probability_at(errors, value, loc);
      });
  reader.finish();
  return answer;
}

std::string optional_float_repr(const std::optional<double>& value) {
  return value ? pyfmt::float_repr(*value) : std::string("None");
}

}  // namespace

// Both ends pass, so 0 and 1 are probabilities; NaN fails the comparisons and is refused. This has
// to agree with check_probability(), which the JSON readers call only for values refused here: a
// value refused here but accepted there would go unreported.
bool dm_output::is_probability(double value) noexcept { return value >= 0.0 && value <= 1.0; }

// ---- NoulAnswer ------------------------------------------------------------------------------

NoulAnswer NoulAnswer::create(double noul) {
  // 0.5 yields an answer; 1.5 or NaN throws a ValidationError titled NoulAnswer before one is
  // made.
  strict::Errors errors;
  check_given_probability(errors, Json::array({"noul"}), noul);
  strict::raise_if_any("NoulAnswer", errors);
  return NoulAnswer{noul};
}

NoulAnswer NoulAnswer::model_validate(const Json& data) {
  RecordReader reader(data, "NoulAnswer");
  check_type(reader, "noul", repr_of(DMQuestionType::NOUL));
  NoulAnswer answer;
  answer.noul = required_probability(reader, "noul").value_or(0.0);
  reader.finish();
  return answer;
}

// The tag is written although model_validate() can do without it, because dm_answer_validate()
// needs it to choose the record type.
Json NoulAnswer::to_json() const { return Json{{"type", "noul"}, {"noul", noul}}; }

std::string NoulAnswer::repr() const {
  return detail::FieldTexts()
      .raw("type", type_repr(type()))
      .raw("noul", pyfmt::float_repr(noul))
      .repr("NoulAnswer");
}

// ---- ChoiceAnswer ----------------------------------------------------------------------------

ChoiceAnswer ChoiceAnswer::create(std::string choice, std::optional<double> confidence,
                                  std::vector<std::pair<std::string, double>> probabilities) {
  strict::Errors errors;
  if (confidence) check_given_probability(errors, Json::array({"confidence"}), *confidence);
  // Merging comes before the bounds check, so only surviving entries are tested: "a" with 1.5 and
  // then "a" with 0.5 passes as a: 0.5.
  auto entries = strict::as_dict(std::move(probabilities));
  for (const auto& [label, probability] : entries)
    check_given_probability(errors, Json::array({"probabilities", label}), probability);
  strict::raise_if_any("ChoiceAnswer", errors);
  return ChoiceAnswer{std::move(choice), confidence, std::move(entries)};
}

ChoiceAnswer ChoiceAnswer::model_validate(const Json& data) {
  RecordReader reader(data, "ChoiceAnswer");
  check_type(reader, "choice", repr_of(DMQuestionType::CHOICE));
  ChoiceAnswer answer;
  strict::Errors errors;
  if (!reader.has("choice")) {
    (void)reader.required<Json>("choice");
  } else if (const Json& choice = reader.raw("choice"); choice.is_string()) {
    answer.choice = choice.get_ref<const std::string&>();
  } else {
    // Reached only for a value that is not text, so this call records the error and the empty text
    // is just a filler.
    answer.choice = strict::read_string(errors, Json::array({"choice"}), choice).value_or("");
    flush(reader, errors);
  }
  answer.confidence = optional_probability(reader, "confidence");
  const Json& probabilities = reader.raw("probabilities");
  if (reader.has("probabilities") &&
      (probabilities.is_object() || strict::check_mapping(errors, Json::array({"probabilities"}), probabilities))) {
    std::vector<std::pair<std::string, double>> entries;
    entries.reserve(probabilities.size());
    for (const auto& [label, value] : probabilities.items()) {
      // A value that is not a number is left out with its error recorded, while the other labels
      // are still read.
      if (auto number = probability_at(errors, value, [&label = label] { return Json::array({"probabilities", label}); }))
        entries.emplace_back(label, *number);
    }
    answer.probabilities = strict::as_dict(std::move(entries));
  }
  flush(reader, errors);
  reader.finish();
  return answer;
}

Json ChoiceAnswer::to_json() const {
  Json probs = Json::object();
  for (const auto& [label, probability] : probabilities) probs[label] = probability;
  return Json{{"type", "choice"},
              {"choice", choice},
              {"confidence", confidence ? Json(*confidence) : Json(nullptr)},
              {"probabilities", std::move(probs)}};
}

std::string ChoiceAnswer::repr() const {
  std::string probs = "{";
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    if (i) probs += ", ";
    probs += pyfmt::repr(probabilities[i].first) + ": " + pyfmt::float_repr(probabilities[i].second);
  }
  probs += "}";
  // raw() gets texts that are already in repr form; choice is still the plain string and goes
  // through text().
  return detail::FieldTexts()
      .raw("type", type_repr(type()))
      .text("choice", choice)
      .raw("confidence", optional_float_repr(confidence))
      .raw("probabilities", std::move(probs))
      .repr("ChoiceAnswer");
}

// ---- ScoreAnswer -----------------------------------------------------------------------------

ScoreAnswer ScoreAnswer::create(double score, std::optional<double> confidence,
                                std::vector<std::pair<std::int64_t, DMValue>> legend,
                                std::vector<std::pair<std::int64_t, double>> probabilities) {
  strict::Errors errors;
  if (confidence) check_given_probability(errors, Json::array({"confidence"}), *confidence);
  auto levels = strict::as_dict(std::move(probabilities));
  // The location carries the level as an integer, while errors from model_validate() carry the
  // member name as text.
  for (const auto& [level, probability] : levels)
    check_given_probability(errors, Json::array({"probabilities", level}), probability);
  strict::raise_if_any("ScoreAnswer", errors);
  return ScoreAnswer{score, confidence, strict::as_dict(std::move(legend)), std::move(levels)};
}

// With no key rule each member name is refused, so a legend or probabilities map with entries
// fails here, while an empty or absent one passes. Levels that to_json() wrote as text are read
// back through model_validate_keyed().
ScoreAnswer ScoreAnswer::model_validate(const Json& data) { return read_score_answer(data, nullptr); }

ScoreAnswer ScoreAnswer::model_validate_keyed(const Json& data, const KeyParser& parse_key) {
  return read_score_answer(data, &parse_key);
}

Json ScoreAnswer::to_json() const {
  Json legend_json = Json::object();
  // Distinct levels give distinct texts, so no entry overwrites another.
  for (const auto& [level, value] : legend) legend_json[key_json(level).get<std::string>()] = value.to_json();
  Json probs = Json::object();
  for (const auto& [level, probability] : probabilities) probs[key_json(level).get<std::string>()] = probability;
  return Json{{"type", "score"},
              {"score", score},
              {"confidence", confidence ? Json(*confidence) : Json(nullptr)},
              {"legend", std::move(legend_json)},
              {"probabilities", std::move(probs)}};
}

std::string ScoreAnswer::repr() const {
  std::string legend_text = "{";
  for (std::size_t i = 0; i < legend.size(); ++i) {
    if (i) legend_text += ", ";
    // Levels print as bare integers, unlike the quoted labels of a choice answer.
    legend_text += std::to_string(legend[i].first) + ": " + legend[i].second.repr();
  }
  legend_text += "}";
  std::string probs = "{";
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    if (i) probs += ", ";
    probs += std::to_string(probabilities[i].first) + ": " + pyfmt::float_repr(probabilities[i].second);
  }
  probs += "}";
  return detail::FieldTexts()
      .raw("type", type_repr(type()))
      .raw("score", pyfmt::float_repr(score))
      .raw("confidence", optional_float_repr(confidence))
      .raw("legend", std::move(legend_text))
      .raw("probabilities", std::move(probs))
      .repr("ScoreAnswer");
}

// ---- RefusalAnswer ---------------------------------------------------------------------------

RefusalAnswer RefusalAnswer::model_validate(const Json& data) {
  RecordReader reader(data, "RefusalAnswer");
  // The expected text here is the quoted tag itself, while the other three answers show the repr
  // of their DMQuestionType.
  check_type(reader, "refusal", [] { return pyfmt::repr(std::string(RefusalAnswer::type())); });
  reader.finish();
  return RefusalAnswer{};
}

Json RefusalAnswer::to_json() const { return Json{{"type", "refusal"}}; }

std::string RefusalAnswer::repr() const { return "RefusalAnswer(type='refusal')"; }

// ---- DMAnswer --------------------------------------------------------------------------------

DMAnswer dm_answer_validate(const Json& data) {
  strict::Errors errors;
  if (!data.is_object()) {
    strict::add(errors, Json::array(), "model_attributes_type",
                "Input should be a valid dictionary or object to extract fields from", data);
    // Throws, since an error was just added; the lookup below can therefore rely on `data` being
    // an object.
    strict::raise_if_any("DMAnswer", errors);
  }
  auto tag = data.find("type");
  if (tag == data.end()) {
    strict::add(errors, Json::array(), "union_tag_not_found", "Unable to extract tag using discriminator 'type'",
                data);
    strict::raise_if_any("DMAnswer", errors);
  }
  // A tag that is not text is turned into text, so that a number, for instance, ends in the
  // unknown-tag error with its printed form.
  const std::string tag_text = tag->is_string() ? tag->get<std::string>() : pyfmt::str(*tag);
  // A noul of 1.5 in answer "a" fails at ["noul"], is moved to ["noul", "noul"] here and to
  // ["answers", "a", "noul", "noul"] by DMOutput.
  try {
    if (tag_text == "noul") return NoulAnswer::model_validate(data);
    if (tag_text == "choice") return ChoiceAnswer::model_validate(data);
    if (tag_text == "score") return ScoreAnswer::model_validate(data);
    if (tag_text == "refusal") return RefusalAnswer::model_validate(data);
  } catch (const zintra_core::ValidationError& error) {
    // pydantic places a tagged member's errors under its tag.
    strict::nest(errors, Json::array({tag_text}), error);
    strict::raise_if_any("DMAnswer", errors);
  }
  strict::add(errors, Json::array(), "union_tag_invalid",
              "Input tag " + pyfmt::repr(tag_text) + " found using 'type' does not match any of the expected tags: " +
                  type_repr(DMQuestionType::NOUL) + ", " + type_repr(DMQuestionType::CHOICE) + ", " +
                  type_repr(DMQuestionType::SCORE) + ", 'refusal'",
              data);
  strict::raise_if_any("DMAnswer", errors);
  return RefusalAnswer{};  // not reached
}

// A new answer type needs to_json() and repr() for these two visitors, and its own tag branch in
// dm_answer_validate().
Json dm_answer_to_json(const DMAnswer& answer) {
  return std::visit([](const auto& a) { return a.to_json(); }, answer);
}

std::string dm_answer_repr(const DMAnswer& answer) {
  return std::visit([](const auto& a) { return a.repr(); }, answer);
}

// ---- DMOutput --------------------------------------------------------------------------------

DMOutput DMOutput::create(DMAnswers answers, std::optional<TokenUsage> token_usage, std::optional<double> duration,
                          Json metadata) {
  strict::Errors errors;
  // The negated comparison refuses NaN as well as negative numbers; 0 passes, and an absent
  // duration is not checked.
  if (duration && !(*duration >= 0.0))
    strict::add(errors, Json::array({"duration"}), "greater_than_equal", "Input should be greater than or equal to 0",
                *duration);
  // Metadata has no none state: a null is refused here like any other value that is not a mapping.
  strict::check_mapping(errors, Json::array({"metadata"}), metadata);
  strict::raise_if_any("DMOutput", errors);
  return DMOutput{strict::as_dict(std::move(answers)), std::move(token_usage), duration, std::move(metadata)};
}

DMOutput DMOutput::model_validate(const Json& data) {
  RecordReader reader(data, "DMOutput");
  DMOutput output;
  strict::Errors errors;
  if (!reader.has("answers")) {
    (void)reader.required<Json>("answers");
  } else if (const Json& answers = reader.raw("answers");
             strict::check_mapping(errors, Json::array({"answers"}), answers)) {
    DMAnswers read;
    for (const auto& [name, value] : answers.items()) {
      // Catching per answer keeps one bad answer from hiding the errors of the others.
      try {
        read.emplace_back(name, dm_answer_validate(value));
      } catch (const zintra_core::ValidationError& error) {
        strict::nest(errors, Json::array({"answers", name}), error);
      }
    }
    output.answers = strict::as_dict(std::move(read));
  }
  flush(reader, errors);
  if (const Json& usage = reader.raw("token_usage"); !usage.is_null()) {
    // TokenUsage throws its errors itself, so they are caught and placed under "token_usage"
    // beside the record's other errors.
    try {
      output.token_usage = TokenUsage::from_json(usage);
    } catch (const zintra_core::ValidationError& error) {
      strict::nest(errors, Json::array({"token_usage"}), error);
    }
    flush(reader, errors);
  }
  if (const Json& duration = reader.raw("duration"); !duration.is_null()) {
    output.duration = strict::read_number(errors, Json::array({"duration"}), duration);
    // Text has already given none and a type error, so only numbers meet the bound; -1 is reported
    // with the given JSON as its input.
    if (output.duration && !(*output.duration >= 0.0))
      strict::add(errors, Json::array({"duration"}), "greater_than_equal",
                  "Input should be greater than or equal to 0", duration);
    flush(reader, errors);
  }
  // Unlike token_usage and duration, metadata has no null test: when the reader has it, it must be
  // a mapping, and when it is left out the record keeps its default.
  if (reader.has("metadata")) {
    const Json& metadata = reader.raw("metadata");
    if (strict::check_mapping(errors, Json::array({"metadata"}), metadata)) output.metadata = metadata;
    flush(reader, errors);
  }
  reader.finish();
  return output;
}

Json DMOutput::to_json() const {
  Json answer_json = Json::object();
  for (const auto& [name, answer] : answers) answer_json[name] = dm_answer_to_json(answer);
  return Json{{"answers", std::move(answer_json)},
              {"token_usage", token_usage ? token_usage->to_json() : Json(nullptr)},
              {"duration", duration ? Json(*duration) : Json(nullptr)},
              {"metadata", metadata}};
}

std::string DMOutput::repr() const {
  std::string answer_text = "{";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i) answer_text += ", ";
    answer_text += pyfmt::repr(answers[i].first) + ": " + dm_answer_repr(answers[i].second);
  }
  answer_text += "}";
  // Metadata is handed over as JSON for json() to print, while the other fields arrive as finished
  // text.
  return detail::FieldTexts()
      .raw("answers", std::move(answer_text))
      .raw("token_usage", token_usage ? token_usage->repr() : std::string("None"))
      .raw("duration", optional_float_repr(duration))
      .json("metadata", metadata)
      .repr("DMOutput");
}

}  // namespace zintra_ridizirad::schema
