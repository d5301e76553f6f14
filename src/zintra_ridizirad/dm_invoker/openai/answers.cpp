// OpenAIDMInvoker's answers and usage: the Decision object's "answers" and "usage".
#include <optional>
#include <string>
#include <utility>

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker {

using zintra_core::Json;
using zintra_core::types::ErrorDetail;
using zintra_core::types::ValidationError;
namespace oai = openai_schema;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// A list the answer records read; a member that is present but not a list fails as iterating it
// would (null included).
const Json& list_at(const Json& object, const char* key) {
  // A missing key throws from at() before the array check, so only a member that is present can
  // reach the TypeError below. The returned reference points into the caller's JSON and lives no
  // longer than that does.
  const Json& value = object.at(key);
  if (!value.is_array())
    throw zintra_core::TypeError("'" + std::string(value.type_name()) + "' object is not iterable");
  return value;
}

// Absent probabilities are read as an empty list, while a present null or other non-list still
// throws through list_at. The empty array is static because a reference is returned, and a local
// one would dangle.
const Json& entries_of(const Json& answer) {
  static const Json none = Json::array();
  return answer.contains(oai::Key::PROBABILITIES) ? list_at(answer, oai::Key::PROBABILITIES) : none;
}

// The answer's fixed members in the record's form, "confidence" only when given.
Json record_base(const Json& answer) {
  // A "confidence" that is present is copied as it is, null included; checking it is left to the
  // record's own validation.
  Json data = Json::object();
  if (auto it = answer.find(oai::Key::CONFIDENCE); it != answer.end()) data["confidence"] = *it;
  return data;
}

// A map key the record's strict validation refuses, reported as it reports one.
[[noreturn]] void refuse_key(const char* title, const char* field, const Json& value, const char* type,
                             const char* message) {
  // The error location names the field, the offending key and the "[key]" marker: a score value of
  // 3.5 gives ["probabilities", "3.5", "[key]"]. Because dump() is used, the key appears as JSON
  // text.
  throw ValidationError(title, {ErrorDetail{.loc = Json::array({field, value.dump(), "[key]"}),
                                            .type = type,
                                            .msg = message,
                                            .input = value}});
}

// A count of the usage: absent or null is none (0 for the record); anything but an integer is
// what the record refuses.
std::optional<std::int64_t> count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Only JSON integers pass: 12 is read as 12, while 12.0, "12" and true all raise the
  // ValidationError.
  if (!it->is_number_integer())
    throw ValidationError("TokenUsage", {ErrorDetail{.loc = Json::array({key}),
                                                     .type = "int_type",
                                                     .msg = "Input should be a valid integer",
                                                     .input = *it}});
  return it->get<std::int64_t>();
}

// `usage.get(key) or {}`.
Json details(const Json& usage, const char* key) {
  auto it = usage.find(key);
  // Absent, null and an empty object all become an empty object, so the later count calls find no
  // key and yield nothing.
  if (it == usage.end() || it->is_null() || (it->is_object() && it->empty())) return Json::object();
  return *it;
}

}  // namespace

// Answers keep the order of the response, and a repeated question name overwrites the earlier
// record in place: A, B, A yields A with the last record, then B. One malformed answer throws and
// discards those already read, so a partial result is never returned.
schema::DMAnswers OpenAIDMInvoker::process_answers(const Json& response) const {
  schema::DMAnswers answers;
  for (const Json& answer : list_at(response, oai::Key::ANSWERS)) {
    if (!answer.is_object())
      throw zintra_core::TypeError("'" + std::string(answer.type_name()) + "' object has no attribute 'model_dump'");
    // The name is checked before the body is processed, so a nameless answer reports the missing
    // name even when its body is faulty too.
    auto name = answer.find(oai::Key::NAME);
    if (name == answer.end() || !name->is_string())
      throw exceptions::RidiziradValueError("Answer does not contain a question name. Retry the request.");
    schema::DMAnswer record = process_answer(answer);
    const std::string& key = name->get_ref<const std::string&>();
    bool replaced = false;
    // A linear search finds an existing name because the answers are held as a sequence of pairs,
    // whose order has to survive. Once the record has been moved into a match, the flag keeps the
    // moved-from record from being appended as well.
    for (auto& [existing, value] : answers)
      if (existing == key) {
        value = std::move(record);
        replaced = true;
        break;
      }
    if (!replaced) answers.emplace_back(key, std::move(record));
  }
  return answers;
}

// The type is matched against the known kinds, and each branch reshapes the wire members into the
// form the matching record validates. Members read with at() are required and throw when absent;
// confidence and probabilities may be missing.
schema::DMAnswer OpenAIDMInvoker::process_answer(const Json& answer) {
  auto type_it = answer.find(oai::Key::TYPE);
  // A missing type becomes null, which matches none of the branches and so ends in the
  // unknown-type error rather than a lookup failure.
  const Json type = type_it == answer.end() ? Json(nullptr) : *type_it;
  if (type == oai::OutputType::REFUSAL) return schema::RefusalAnswer::create();
  if (type == oai::OutputType::PREDICATE)
    return schema::NoulAnswer::model_validate({{"noul", answer.at(oai::Key::PROBABILITY)}});
  if (type == oai::OutputType::CHOICE) {
    Json data = record_base(answer);
    Json probabilities = Json::object();
    // The list of value and probability pairs turns into a map keyed by value. A value that occurs
    // twice keeps its last probability.
    for (const Json& item : entries_of(answer)) {
      const Json& value = item.at(oai::Key::VALUE);
      const Json& probability = item.at(oai::Key::PROBABILITY);
      if (!value.is_string())
        refuse_key("ChoiceAnswer", "probabilities", value, "string_type", "Input should be a valid string");
      probabilities[value.get<std::string>()] = probability;
    }
    data["choice"] = answer.at(oai::Key::CHOICE);
    data["probabilities"] = std::move(probabilities);
    return schema::ChoiceAnswer::model_validate(data);
  }
  if (type == oai::OutputType::SCORE) {
    Json data = record_base(answer);
    Json probabilities = Json::object();
    // JSON object keys are strings, so each integer value travels as its decimal text. An item
    // with value 2, label "Good" and probability 0.7 gives probabilities {"2": 0.7} and legend
    // {"2": "Good"}; the key is turned back into the integer 2 during validation.
    for (const Json& item : entries_of(answer)) {
      const Json& value = item.at(oai::Key::VALUE);
      if (!value.is_number_integer())
        refuse_key("ScoreAnswer", "probabilities", value, "int_type", "Input should be a valid integer");
      probabilities[value.dump()] = item.at(oai::Key::PROBABILITY);
    }
    Json legend = Json::object();
    // This second pass needs no type check, since the loop above has already thrown on any value
    // that is not an integer.
    for (const Json& item : entries_of(answer)) legend[item.at(oai::Key::VALUE).dump()] = item.at(oai::Key::LABEL);
    data["score"] = answer.at(oai::Key::SCORE);
    data["legend"] = std::move(legend);
    data["probabilities"] = std::move(probabilities);
    // The keys are the decimal texts of integer JSON numbers, checked above.
    return schema::ScoreAnswer::model_validate_keyed(data, [](const std::string& key) { return std::stoll(key); });
  }
  throw exceptions::RidiziradValueError("The answer has an unknown type: " +
                                        (type.is_string() ? zintra_core::text::quoted_outside_value(type.get_ref<const std::string&>())
                                                          : zintra_core::text::quoted_outside_repr(type)) +
                                        ". Retry the request.");
}

std::optional<schema::TokenUsage> OpenAIDMInvoker::process_usage(const Json& response) const {
  auto it = response.find(oai::Key::USAGE);
  // No usage at all gives an empty optional, which invoke's span code tells apart from a usage of
  // zeros: it sets the token attributes only when a usage exists.
  if (it == response.end() || it->is_null()) return std::nullopt;
  const Json& usage = *it;
  if (!usage.is_object()) throw zintra_core::TypeError("'" + std::string(usage.type_name()) + "' object has no attribute 'model_dump'");
  const Json input_details = details(usage, oai::Key::INPUT_TOKENS_DETAILS);
  const Json output_details = details(usage, oai::Key::OUTPUT_TOKENS_DETAILS);
  // Input and output totals default to 0, while the cached, cache-write and reasoning counts stay
  // empty when not reported, so "not given" remains distinct from 0.
  return schema::TokenUsage::from_token_details(
      count(usage, oai::Key::INPUT_TOKENS).value_or(0), count(usage, oai::Key::OUTPUT_TOKENS).value_or(0),
      count(input_details, oai::Key::CACHED_TOKENS), count(input_details, oai::Key::CACHE_WRITE_TOKENS),
      count(output_details, oai::Key::REASONING_TOKENS));
}

}  // namespace zintra_ridizirad::dm_invoker
