// VodIzoDMInvoker: construction over the registered VodIzo implementation, the serialised
// blocking decision, question translation and the typed answers of a decision set.
#include <cctype>

#include "zintra_clients/vodizo/vodizo.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "zintra_ridizirad/dm_invoker/schema/vodizo.hpp"
#include "zintra_ridizirad/dm_invoker/vodizo_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::dm_invoker {

using exceptions::RidiziradValueError;
using zintra_clients::vodizo::Question;
using vkey = vodizo_schema::Key;
namespace zc = zintra_core::concurrency;

namespace {

// Used both by the package check and by the direct factory check in initialize_provider(), so
// either failure gives the caller the same instructions.
constexpr const char* MISSING_PACKAGE_MESSAGE =
    "The optional package 'vodizo' (extra 'vodizo') is not available: no VodIzo implementation is registered. "
    "Register one with zintra_clients::vodizo::register_vodizo_implementation() and retry.";

// Marked noreturn so that functions with a return value can end in this call without a further
// return statement.
[[noreturn]] void unsupported_type(DMQuestionType type) {
  throw RidiziradValueError("Unsupported question type: " + std::string(zintra_core::enums::value(type)) +
                            ". Use a supported question type and retry.");
}

// Python's str.capitalize() for the ASCII keys a noul question has.
std::string capitalized(const std::string& key) {
  std::string out = key;
  // Lower-cases the rest as well as raising the first letter, so "true" and "TRUE" both become
  // "True". The cast to unsigned char is needed because toupper and tolower are undefined for
  // negative char values.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Python's float() of a library value: numbers and bools; anything else is a TypeError.
double as_float(const Json& decision, const char* field) {
  auto it = decision.find(field);
  if (it == decision.end()) throw zintra_core::AttributeError("'Decision' object has no attribute '" + std::string(field) + "'");
  // Booleans are tested before numbers because the JSON library does not count them as numbers;
  // without this branch, true would be rejected instead of giving 1.0.
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (!it->is_number())
    throw zintra_core::TypeError("float() argument must be a string or a real number, not " +
                                 std::string(it->is_null() ? "'NoneType'" : "'" + std::string(it->type_name()) + "'"));
  return it->get<double>();
}

std::vector<double> probabilities_of(const Json& decision) {
  auto it = decision.find("probs");
  if (it == decision.end()) throw zintra_core::AttributeError("'Decision' object has no attribute 'probs'");
  if (!it->is_array()) throw zintra_core::TypeError("'" + std::string(it->type_name()) + "' object is not iterable");
  std::vector<double> out;
  out.reserve(it->size());
  // Wrapping each element in a one-field object lets as_float() apply the same conversion and
  // errors to list elements as to named fields.
  for (const auto& p : *it) out.push_back(as_float(Json{{"p", p}}, "p"));
  return out;
}

// The question a response carries, read back without validation: criteria replaced after the
// record was built reach the answer hooks as they were sent.
schema::DMQuestion question_of(const Json& data) {
  schema::DMQuestion question;
  question.type = zintra_core::enums::from_value<DMQuestionType>(data.at("type").get<std::string>());
  question.instructions = DMValue::from_json(data.at("instructions"));
  // Missing and null criteria both leave the field unset, which mapping_criteria() and the score
  // branch of process_answer() then treat as having no criteria.
  if (auto it = data.find("criteria"); it != data.end() && !it->is_null()) question.criteria = DMValue::from_json(*it);
  return question;
}

// Returns null both when criteria are absent and when they are not a mapping, so callers need one
// check. The pointer refers into the question and is valid as long as that question lives.
const DMValue::Mapping* mapping_criteria(const schema::DMQuestion& question) {
  return question.criteria ? std::get_if<DMValue::Mapping>(&question.criteria->value()) : nullptr;
}

bool is_none(const DMValue& value) { return value.holds<std::nullptr_t>(); }

}  // namespace

// The invoker's turn at the decider, waited for on the event loop.
struct VodIzoDMInvoker::Turn {
  // There is one mutex per invoker, so requests on the same invoker take turns while separate
  // invokers do not block each other here.
  zc::AsyncMutex mutex;
};

// ---- Construction -------------------------------------------------------------------------------

const DMInvokerClassInfo& VodIzoDMInvoker::info() {
  static const DMInvokerClassInfo record{.class_name = "VodIzoDMInvoker"};
  return record;
}

// The model id copies the model name and base URL before the options move into options_. The
// common options have gone to the base class by then, so options_.common should not be read
// afterwards.
VodIzoDMInvoker::VodIzoDMInvoker(Passkey key, Options options, SecretStr api_key)
    : BaseDMInvoker(key, schema::ModelId{schema::ModelProvider::VODIZO, options.model_name, options.base_url},
                    std::move(options.common)),
      options_(std::move(options)),
      api_key_(std::move(api_key)),
      turn_(std::make_unique<Turn>()) {}

// Defined here, where Turn is a complete type, because destroying a unique_ptr needs the full
// definition of what it owns.
VodIzoDMInvoker::~VodIzoDMInvoker() = default;

std::shared_ptr<VodIzoDMInvoker> VodIzoDMInvoker::create(Options options) {
  SecretStr key = utils::resolve_api_key(options.api_key, VODIZO_API_KEY_ENV_VAR);
  return make<VodIzoDMInvoker>(std::move(options), std::move(key));
}

std::shared_ptr<VodIzoDMInvoker> VodIzoDMInvoker::from_kwargs(const Kwargs& kwargs) {
  const DMInitKeywords read(kwargs, "VodIzoDMInvoker",
                            {"model_name", "base_url", "api_key", "model_kwargs", "decider_kwargs"});
  Options options;
  // The two results come back in the order of the names in the list, so the indices below must
  // follow any change to that order.
  auto required = read.required_texts({"model_name", "base_url"}, utils::NullIs::MISSING);
  options.model_name = std::move(required[0]);
  options.base_url = std::move(required[1]);
  options.api_key = read.secret("api_key");
  if (auto model_kwargs = read.object("model_kwargs")) options.model_kwargs = std::move(*model_kwargs);
  if (auto decider_kwargs = read.object("decider_kwargs")) options.decider_kwargs = std::move(*decider_kwargs);
  options.common = read.common();
  return create(std::move(options));
}

void VodIzoDMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("vodizo", "vodizo", MISSING_PACKAGE_MESSAGE);
  // Looks up the factory itself after the package check, since the decider is built by calling it;
  // an empty factory gives the same error as a failed check.
  auto factory = zintra_clients::vodizo::vodizo_implementation();
  if (!factory) throw zintra_core::ImportError(MISSING_PACKAGE_MESSAGE);

  Json backend = Json::object();
  backend[vkey::BASE_URL] = options_.base_url;
  backend[vkey::MODEL] = options_.model_name;
  backend[vkey::API_KEY] = api_key_.get_secret_value();
  if (options_.model_kwargs.is_object())
    for (const auto& [key, value] : options_.model_kwargs.items()) backend[key] = value;
  // A backend request must not outlive the attempt that waits for it: the attempt's timeout
  // bounds it unless the caller chose the backend's own.
  if (!backend.contains("timeout") && retry_config().timeout) backend["timeout"] = *retry_config().timeout;
  const Json decider_kwargs = options_.decider_kwargs.is_object() ? options_.decider_kwargs : Json::object();
  decider_ = factory(backend, decider_kwargs);
  // Checked at construction, so that decide() can use the pointer without testing it on each call.
  if (!decider_) throw zintra_core::RuntimeError("The VodIzo implementation built no decider.");
}

// ---- The request --------------------------------------------------------------------------------

Task<schema::DMOutput> VodIzoDMInvoker::do_invoke(schema::DMInput dm_input) {
  // Questions and state are translated before the turn is requested, so invalid criteria fail at
  // once without waiting behind another request. dm_input.questions itself stays intact, as it is
  // needed again for the response below.
  std::vector<Question> questions = format_library_questions(dm_input.questions);
  Json state = format_state(dm_input.state);
  Json hyperparameters = dm_input.hyperparameters && dm_input.hyperparameters->is_object() ? *dm_input.hyperparameters
                                                                                             : Json::object();
  // The turn is awaited on the loop, so a waiting request holds no pool thread. The guard lives
  // until the blocking call has returned (asyncify resumes a cancelled caller only then), so a
  // timed-out attempt keeps the turn while the decider is still busy with its call.
  auto locking = turn_->mutex.lock();
  zc::AsyncMutex::Guard turn = co_await std::move(locking);
  // The blocking decider call runs off the event loop. The translated inputs are moved into the
  // call, so it works on data of its own rather than on this coroutine's locals.
  auto call = zc::asyncify([this](const Json& s, const std::vector<Question>& q, const Json& h) { return decide(s, q, h); },
                           std::move(state), std::move(questions), std::move(hyperparameters));
  Json decision_set = co_await std::move(call);
  // The turn is given up as soon as the decider has finished, so the next request can start while
  // this one is still assembling its answers.
  turn.unlock();

  // The questions travel with the reply because the decisions are matched to them by position. An
  // array of [name, question] pairs fixes that order, and process_answers() relies on it.
  Json pairs = Json::array();
  for (const auto& [name, question] : dm_input.questions) pairs.push_back(Json::array({name, question.to_json()}));
  Json response = Json::object();
  response["questions"] = std::move(pairs);
  response["decision_set"] = std::move(decision_set);
  co_return process_output(response);
}

// Runs on the pool thread and blocks until the decider returns; do_invoke() holds the turn around
// it, so calls made through there do not overlap on one decider.
Json VodIzoDMInvoker::decide(const Json& state, const std::vector<Question>& questions, const Json& hyperparameters) {
  return decider_->decide(state, questions, hyperparameters);
}

// ---- Questions ----------------------------------------------------------------------------------

std::vector<Question> VodIzoDMInvoker::format_library_questions(const schema::DMQuestions& questions) const {
  std::vector<Question> out;
  out.reserve(questions.size());
  // The order of the result is that of the input, which matters because the decisions are later
  // paired with the questions by index.
  for (const auto& [name, question] : questions) out.push_back(format_library_question(name, question));
  return out;
}

Question VodIzoDMInvoker::format_library_question(const std::string& name, const schema::DMQuestion& question) const {
  const std::string instructions = render_content(question.instructions);
  switch (question.type) {
    case DMQuestionType::NOUL:
      return format_noul_question(name, instructions, question);
    case DMQuestionType::CHOICE:
      return format_choice_question(name, instructions, question);
    case DMQuestionType::SCORE:
      return format_score_question(name, instructions, question);
  }
  // Reached when the type holds a value outside the three cases; the call does not return, so the
  // function needs no return here.
  unsupported_type(question.type);
}

Question VodIzoDMInvoker::format_noul_question(const std::string& name, const std::string& instructions,
                                               const schema::DMQuestion& question) const {
  // The criteria have no field of their own in a noul question, so they are folded into the
  // instructions. With true described as "it is spam" and false as "it is not", the text ends in a
  // blank line and "True means: it is spam; False means: it is not".
  std::string phrases;
  if (question.criteria && !is_none(*question.criteria)) {
    const auto* criteria = mapping_criteria(question);
    if (!criteria) throw zintra_core::AttributeError("'" + std::string(question.criteria->to_json().type_name()) +
                                                     "' object has no attribute 'items'");
    for (const auto& [key, description] : *criteria) {
      // A key without a description adds no phrase. If none has one, the phrases stay empty and
      // the instructions are sent unchanged.
      if (is_none(description)) continue;
      if (!phrases.empty()) phrases += "; ";
      phrases += capitalized(key) + " means: " + render_content(description);
    }
  }
  return Question::noul(phrases.empty() ? instructions : instructions + "\n\n" + phrases, name);
}

Question VodIzoDMInvoker::format_choice_question(const std::string& name, const std::string& instructions,
                                                 const schema::DMQuestion& question) const {
  // Each option is its label, followed by ": " and the description if there is one. The order of
  // the mapping is kept, because process_answer() finds the label of a probability by its index.
  const auto* criteria = mapping_criteria(question);
  if (!criteria) throw RidiziradValueError("Choice questions must have mapping criteria. Provide mapping criteria and retry.");
  std::vector<std::string> options;
  options.reserve(criteria->size());
  for (const auto& [label, description] : *criteria)
    options.push_back(is_none(description) ? label : label + ": " + render_content(description));
  // Distinct labels can still produce the same text: "x" described as "y" and a bare label "x: y"
  // both become "x: y". The check therefore compares the formatted options and not the labels.
  for (std::size_t i = 0; i < options.size(); ++i)
    for (std::size_t j = i + 1; j < options.size(); ++j)
      if (options[i] == options[j])
        throw RidiziradValueError(
            "Choice question options must be unique after formatting. Make the options distinct and retry.");
  return Question::choice(instructions, std::move(options), name);
}

Question VodIzoDMInvoker::format_score_question(const std::string& name, const std::string& instructions,
                                                const schema::DMQuestion& question) const {
  // Levels must be a sequence because a level's number is its position in it, starting at 0;
  // process_answer() numbers them in the same way.
  const auto* levels = question.criteria ? std::get_if<DMValue::Sequence>(&question.criteria->value()) : nullptr;
  if (!levels) throw RidiziradValueError("Score questions must have sequence criteria. Provide sequence criteria and retry.");
  std::vector<std::string> rendered;
  rendered.reserve(levels->size());
  for (const auto& level : *levels) rendered.push_back(render_content(level));
  return Question::score(instructions, std::move(rendered), name);
}

// Text is returned as it is, without JSON quotes, so it reads naturally inside a prompt. Other
// values become JSON text with non-ASCII characters left unescaped.
std::string VodIzoDMInvoker::render_content(const DMValue& content) {
  if (const auto* text = std::get_if<std::string>(&content.value())) return *text;
  return pyfmt::json_dumps(content.to_json(), {.ensure_ascii = false});
}

// ---- Answers ------------------------------------------------------------------------------------

schema::DMAnswers VodIzoDMInvoker::process_answers(const Json& response) const {
  const Json& questions = response.at("questions");
  const Json& decisions = response.at("decision_set").at("decisions");
  if (!decisions.is_array()) throw zintra_core::TypeError("'" + std::string(decisions.type_name()) + "' object is not iterable");
  // Without equal counts an answer could be attached to the wrong question or an index could run
  // past the end, so a mismatch rejects the whole reply.
  if (decisions.size() != questions.size())
    throw RidiziradValueError(
        "The decision service returned a different number of decisions than requested questions. Retry the request.");
  schema::DMAnswers out;
  out.reserve(questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i)
    out.emplace_back(questions[i].at(0).get<std::string>(), process_answer(question_of(questions[i].at(1)), decisions[i]));
  return out;
}

schema::DMAnswer VodIzoDMInvoker::process_answer(const schema::DMQuestion& question, const Json& decision) const {
  if (!decision.is_object()) throw zintra_core::AttributeError("The decision is not an object.");
  if (question.type == DMQuestionType::NOUL) return schema::NoulAnswer::create(as_float(decision, "p_true"));
  if (question.type == DMQuestionType::CHOICE) {
    const std::vector<double> probabilities = probabilities_of(decision);
    const auto* criteria = mapping_criteria(question);
    if (!criteria) throw RidiziradValueError("Choice questions must have mapping criteria. Provide mapping criteria and retry.");
    // The loops below index the criteria and the probabilities with the same counter, so equal
    // lengths must be established first.
    validate_probability_count(probabilities.size(), criteria->size(), "choice");
    std::size_t selected = 0;
    for (std::size_t i = 1; i < probabilities.size(); ++i)
      if (probabilities[i] > probabilities[selected]) selected = i;
    std::vector<std::pair<std::string, double>> by_label;
    by_label.reserve(criteria->size());
    for (std::size_t i = 0; i < criteria->size(); ++i) by_label.emplace_back((*criteria)[i].first, probabilities[i]);
    // The label answered is the original mapping key, not the formatted "label: description" text
    // that was sent. The confidence is the library's own figure and is not derived from the
    // selected probability.
    return schema::ChoiceAnswer::create((*criteria)[selected].first, as_float(decision, "confidence"), std::move(by_label));
  }
  if (question.type == DMQuestionType::SCORE) {
    const std::vector<double> probabilities = probabilities_of(decision);
    const auto* levels = question.criteria ? std::get_if<DMValue::Sequence>(&question.criteria->value()) : nullptr;
    if (!levels) throw RidiziradValueError("Score questions must have sequence criteria. Provide sequence criteria and retry.");
    validate_probability_count(probabilities.size(), levels->size(), "score");
    std::vector<std::pair<std::int64_t, DMValue>> legend;
    std::vector<std::pair<std::int64_t, double>> by_level;
    // Levels are numbered by position. For "bad", "ok", "good" with [0.1, 0.2, 0.7], the legend
    // maps 0, 1 and 2 to those words, and level 2 gets 0.7. The overall value is read from the
    // decision and not computed from these.
    for (std::size_t i = 0; i < levels->size(); ++i) {
      legend.emplace_back(static_cast<std::int64_t>(i), (*levels)[i]);
      by_level.emplace_back(static_cast<std::int64_t>(i), probabilities[i]);
    }
    return schema::ScoreAnswer::create(as_float(decision, "value"), as_float(decision, "confidence"), std::move(legend),
                                       std::move(by_level));
  }
  unsupported_type(question.type);
}

Json VodIzoDMInvoker::process_metadata(const Json& response) const {
  Json metadata = Json::object();
  const auto set = response.find("decision_set");
  // Metadata is optional, so a missing or malformed decision set gives an empty object here rather
  // than an error.
  if (set == response.end() || !set->is_object()) return metadata;
  // A null level is dropped like a missing one, so a level key in the metadata means that there is
  // a value.
  if (auto level = set->find(vkey::LEVEL); level != set->end() && !level->is_null()) metadata[vkey::LEVEL] = *level;
  return metadata;
}

// The question type serves only the message: two probabilities for three options read "2
// probabilities for 3 choice criteria". Asking for a retry fits because the count comes from the
// service's reply.
void VodIzoDMInvoker::validate_probability_count(std::size_t probability_count, std::size_t expected_count,
                                                 const std::string& question_type) {
  if (probability_count == expected_count) return;
  throw RidiziradValueError("The decision service returned " + std::to_string(probability_count) + " probabilities for " +
                            std::to_string(expected_count) + " " + question_type + " criteria. Retry the request.");
}

}  // namespace zintra_ridizirad::dm_invoker

ZINTRA_REGISTER_DM_INVOKER(VodIzoDMInvoker)
