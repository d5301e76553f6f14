// The decision records: questions and their criteria rule, requests, typed answers and outputs,
// all validated strictly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/dm_input.hpp"
#include "zintra_ridizirad/schema/dm_output.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;
using exceptions::RidiziradValueError;

// These texts are compared whole. expect_criteria_failure adds the "Value error, " prefix where
// the record's own error carries it, and expects the bare text on the cause.
constexpr const char* kDmNoulMessage =
    "Noul criteria keys must be `true` or `false`. Use `true` or `false` as the keys and retry.";
constexpr const char* kDmChoiceMessage =
    "Choice questions must have at least one criterion. Provide at least one criterion and retry.";
constexpr const char* kDmScoreMessage =
    "Score questions must have at least one criterion. Provide at least one criterion and retry.";

// The ValidationError `f` raises (a failed expectation when it raises none).
std::optional<ValidationError> dm_validation_error(const std::function<void()>& f) {
  // Only ValidationError is caught; anything else leaves the helper and fails the calling test.
  try {
    f();
  } catch (const ValidationError& e) {
    return e;
  }
  // ADD_FAILURE is used because an ASSERT cannot return from a function that has a result. The
  // empty optional lets the caller stop with an ASSERT of its own.
  ADD_FAILURE() << "no ValidationError";
  return std::nullopt;
}

// "type at a.b.c" of each error, in order.
std::vector<std::string> dm_error_lines(const ValidationError& error) {
  std::vector<std::string> out;
  for (const auto& detail : error.errors()) {
    std::string loc;
    for (const auto& part : detail.loc) {
      if (!loc.empty()) loc += ".";
      // Names are texts and list positions are numbers. A text is taken as it is because dump()
      // would put quotes around it; position 1 in a rubric gives "criteria.1.str".
      loc += part.is_string() ? part.get<std::string>() : part.dump();
    }
    // An error on the whole input has an empty path, so its line ends in "at " with nothing after
    // it. The union tag cases expect exactly that.
    out.push_back(detail.type + " at " + loc);
  }
  return out;
}

// The criteria rule failed with `message`: one value error in the record's ValidationError, whose
// cause is the RidiziradValueError itself.
void expect_criteria_failure(const std::function<void()>& f, const std::string& message) {
  auto error = dm_validation_error(f);
  // The ASSERTs guard the reads below them, but they return from this helper only; the calling
  // test goes on to its next case.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "DMQuestion");
  ASSERT_EQ(error->error_count(), 1u);
  EXPECT_EQ(error->errors()[0].type, "value_error");
  EXPECT_EQ(error->errors()[0].msg, "Value error, " + message);
  ASSERT_TRUE(error->cause());
  // Checks the cause's type as well as its text. The catch-all handler reports a wrong type as a
  // failure of this case, so that it does not end the whole test.
  try {
    std::rethrow_exception(error->cause());
  } catch (const RidiziradValueError& cause) {
    EXPECT_EQ(cause.message(), message);
  } catch (...) {
    ADD_FAILURE() << "the cause is not the RidiziradValueError";
  }
}

// dm_map and dm_seq name the alternative outright. An empty pair of braces is therefore a mapping
// in one and a sequence in the other, a difference the criteria rule depends on.
DMValue dm_map(DMValue::Mapping entries) { return DMValue(std::move(entries)); }
DMValue dm_seq(DMValue::Sequence items) { return DMValue(std::move(items)); }

TEST(DMQuestionTest, CriteriaRuleByKind) {
  // Absent criteria and empty criteria are different inputs, hence the optional around the value.
  struct Case {
    const char* name;
    DMQuestionType type;
    std::optional<DMValue> criteria;
    const char* message;  // null: accepted
  };
  // The cases pin down one shape per kind. A noul question may have no criteria, or a mapping with
  // no keys other than "true" and "false". A choice needs a mapping with at least one entry, and a
  // score a sequence with at least one item. The wrong container gets the same message as an empty
  // one, so a choice given the sequence a, b is told it has no criterion.
  const std::vector<Case> cases = {
      {"noul without criteria", DMQuestionType::NOUL, std::nullopt, nullptr},
      {"noul true and false:null", DMQuestionType::NOUL, dm_map({{"true", "yes"}, {"false", nullptr}}), nullptr},
      {"noul true alone", DMQuestionType::NOUL, dm_map({{"true", "yes"}}), nullptr},
      {"noul empty mapping", DMQuestionType::NOUL, dm_map({}), nullptr},
      {"noul another key", DMQuestionType::NOUL, dm_map({{"true", "yes"}, {"maybe", "?"}}), kDmNoulMessage},
      {"noul sequence", DMQuestionType::NOUL, dm_seq({"yes", "no"}), kDmNoulMessage},
      {"choice without criteria", DMQuestionType::CHOICE, std::nullopt, kDmChoiceMessage},
      {"choice empty mapping", DMQuestionType::CHOICE, dm_map({}), kDmChoiceMessage},
      {"choice sequence of labels", DMQuestionType::CHOICE, dm_seq({"a", "b"}), kDmChoiceMessage},
      {"choice labels", DMQuestionType::CHOICE, dm_map({{"a", nullptr}, {"b", "the b option"}}), nullptr},
      {"score without criteria", DMQuestionType::SCORE, std::nullopt, kDmScoreMessage},
      {"score empty sequence", DMQuestionType::SCORE, dm_seq({}), kDmScoreMessage},
      {"score mapping", DMQuestionType::SCORE, dm_map({{"low", "x"}}), kDmScoreMessage},
      {"score rubric", DMQuestionType::SCORE, dm_seq({"low", dm_map({{"level", "high"}})}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message) {
      // Rejected cases are tried through both entrances, direct construction and the mapping form,
      // so the rule cannot hold in one and be lost in the other.
      expect_criteria_failure([&] { DMQuestion::create(c.type, "Is it?", c.criteria); }, c.message);
      // The mapping form runs the same rule after its fields.
      Json data = {{"type", std::string(zintra_core::enums::value(c.type))}, {"instructions", "Is it?"}};
      // Absent criteria are left out of the mapping altogether, so the missing key is what gets
      // tested, not an explicit null.
      if (c.criteria) data["criteria"] = c.criteria->to_json();
      expect_criteria_failure([&] { DMQuestion::model_validate(data); }, c.message);
    } else {
      DMQuestion question = DMQuestion::create(c.type, "Is it?", c.criteria);
      EXPECT_EQ(question.type, c.type);
      // An empty mapping on a noul question must stay present and not be turned into absent
      // criteria.
      EXPECT_EQ(question.criteria.has_value(), c.criteria.has_value());
    }
  }
  // The kind constructors set the kind and run the same validation.
  EXPECT_FALSE(DMQuestion::noul("Is it?").criteria);
  EXPECT_EQ(DMQuestion::choice("Which?", dm_map({{"a", nullptr}})).type, DMQuestionType::CHOICE);
  EXPECT_EQ(DMQuestion::score("How much?", dm_seq({"low"})).type, DMQuestionType::SCORE);
  expect_criteria_failure([] { DMQuestion::choice("Which?", std::nullopt); }, kDmChoiceMessage);
}

TEST(DMQuestionTest, FieldValidationComesBeforeTheCriteriaRule) {
  struct Case {
    const char* name;
    Json data;
    std::vector<std::string> errors;
  };
  // A value that fits no member of a union gives one error per member, with the member's name as
  // the last part of the path. The text "low, high" fails the mapping and the sequence forms of
  // criteria, which makes two errors. A bare 5 as content fails text, attachment, mapping and
  // sequence, which makes four. The order of the lines is part of the expectation.
  const std::vector<Case> cases = {
      // A text is not a sequence: the score rule never sees it.
      {"score with text criteria",
       {{"type", "score"}, {"instructions", "q"}, {"criteria", "low, high"}},
       {"dict_type at criteria.dict[str,nullable[DMContent]]", "list_type at criteria.list[DMContent]"}},
      {"criteria entry that is no content",
       {{"type", "choice"}, {"instructions", "q"}, {"criteria", {{"a", 5}}}},
       {"string_type at criteria.a.str", "model_type at criteria.a.Attachment", "dict_type at criteria.a.dict[str,DMValue]",
        "list_type at criteria.a.list[DMValue]"}},
      {"rubric entry that is no content",
       {{"type", "score"}, {"instructions", "q"}, {"criteria", {"low", true}}},
       {"string_type at criteria.1.str", "model_type at criteria.1.Attachment", "dict_type at criteria.1.dict[str,DMValue]",
        "list_type at criteria.1.list[DMValue]"}},
      {"instructions 5",
       {{"type", "noul"}, {"instructions", 5}},
       {"string_type at instructions.str", "model_type at instructions.Attachment",
        "dict_type at instructions.dict[str,DMValue]", "list_type at instructions.list[DMValue]"}},
      {"unknown type text", {{"type", "maybe"}, {"instructions", "q"}}, {"enum at type"}},
      {"undeclared field", {{"type", "noul"}, {"instructions", "q"}, {"name", "x"}}, {"extra_forbidden at name"}},
      {"missing instructions", {{"type", "noul"}}, {"missing at instructions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = dm_validation_error([&] { DMQuestion::model_validate(c.data); });
    ASSERT_TRUE(error);
    EXPECT_EQ(dm_error_lines(*error), c.errors);
    // A criteria failure always carries a cause in these tests, so its absence shows that the rule
    // did not run on fields that were already invalid.
    EXPECT_FALSE(error->cause());
  }
  // The same checks on direct construction.
  auto direct = dm_validation_error([] { DMQuestion::score("q", DMValue("low, high")); });
  ASSERT_TRUE(direct);
  // The first member tried is the mapping, the same order as in the mapping form above.
  EXPECT_EQ(direct->errors()[0].type, "dict_type");
  auto bare = dm_validation_error([] { DMQuestion::noul(DMValue(5)); });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->errors()[0].msg, "Input should be a valid string");
  // One error per member of the content union, as pydantic reports a union no member accepts.
  EXPECT_EQ(std::string(bare->what()).rfind("4 validation errors for DMQuestion\ninstructions.str\n  Input should be a "
                                            "valid string [type=string_type, input_value=5, input_type=int]",
                                            0),
            0u);

  // A text of a member becomes the member; a list of numbers is a sequence of values.
  DMQuestion choice = DMQuestion::model_validate({{"type", "choice"}, {"instructions", {1, 2}}, {"criteria", {{"a", nullptr}}}});
  EXPECT_EQ(choice.type, DMQuestionType::CHOICE);
  // A bare number is refused as instructions, but numbers inside a list pass, because the items
  // are general values and not content.
  EXPECT_TRUE(choice.instructions.holds<DMValue::Sequence>());
  // The label "a" keeps its null: a choice label needs no description, and the label must not be
  // dropped on writing.
  EXPECT_EQ(choice.to_json(), Json({{"type", "choice"}, {"instructions", {1, 2}}, {"criteria", {{"a", nullptr}}}}));
  // The printed form follows Python's notation, with None for null and the enum shown by both name
  // and value.
  EXPECT_EQ(choice.repr(), "DMQuestion(type=<DMQuestionType.CHOICE: 'choice'>, instructions=[1, 2], criteria={'a': None})");
}

TEST(DMInputTest, RequestRecord) {
  DMQuestion choice = DMQuestion::choice("Which?", dm_map({{"a", nullptr}}));
  // The names are given in an order that is not alphabetical, so the checks below prove that
  // questions keep the order they were passed in and are not sorted.
  DMInput input = DMInput::create("state", {{"second", DMQuestion::noul("q2")}, {"first", choice}});
  EXPECT_FALSE(input.hyperparameters);
  EXPECT_FALSE(input.trace_attributes);
  ASSERT_EQ(input.questions.size(), 2u);
  EXPECT_EQ(input.questions[0].first, "second");
  EXPECT_EQ(input.questions[1].first, "first");

  // A question emptied after construction is not checked again.
  choice.criteria = dm_map({});
  // The same empty mapping is refused when a question is built. The request takes a finished
  // question as it stands, so whoever changes one afterwards has to keep the rule.
  EXPECT_NO_THROW(DMInput::create("state", {{"q", choice}}));

  // A repeated name keeps its first place and takes the last question.
  DMInput repeated = DMInput::create("s", {{"a", DMQuestion::noul("1")}, {"b", DMQuestion::noul("2")},
                                           {"a", DMQuestion::noul("3")}});
  // Entries a:1, b:2, a:3 become a:3, b:2. The later question replaces the earlier one in place,
  // so the order of the names does not move.
  ASSERT_EQ(repeated.questions.size(), 2u);
  EXPECT_EQ(repeated.questions[0].first, "a");
  EXPECT_EQ(repeated.questions[0].second.instructions.get<std::string>(), "3");

  struct Case {
    const char* name;
    Json data;
    std::vector<std::string> errors;
  };
  // A question that is valid by itself, so each error below comes only from the part its case
  // changes.
  const Json question = {{"type", "noul"}, {"instructions", "q"}};
  const std::vector<Case> cases = {
      {"undeclared field", {{"state", "s"}, {"questions", {{"q", question}}}, {"name", "x"}}, {"extra_forbidden at name"}},
      {"state 5",
       {{"state", 5}, {"questions", {{"q", question}}}},
       {"string_type at state.str", "model_type at state.Attachment", "dict_type at state.dict[str,DMValue]",
        "list_type at state.list[DMValue]"}},
      {"questions as a list", {{"state", "s"}, {"questions", {question}}}, {"dict_type at questions"}},
      {"hyperparameters as a list",
       {{"state", "s"}, {"questions", {{"q", question}}}, {"hyperparameters", {1}}},
       {"dict_type at hyperparameters"}},
      {"nested question failure",
       {{"state", "s"}, {"questions", {{"q", {{"type", "noul"}, {"instructions", "q"}, {"extra", 1}}}}}},
       {"extra_forbidden at questions.q.extra"}},
  };
  // Errors inside a question are reported under the request's title, with the path leading down to
  // them: an extra field in question q is "questions.q.extra".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = dm_validation_error([&] { DMInput::model_validate(c.data); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->title(), "DMInput");
    EXPECT_EQ(dm_error_lines(*error), c.errors);
  }
  // Direct construction checks the state as well. A bool is no content, just as 5 is not, and only
  // the first of the union's errors is compared.
  auto bad_state = dm_validation_error([] { DMInput::create(DMValue(true), {}); });
  ASSERT_TRUE(bad_state);
  EXPECT_EQ(dm_error_lines(*bad_state)[0], "string_type at state.str");

  // A question's criteria rule reaches the request's caller with its cause.
  auto nested = dm_validation_error([] {
    DMInput::model_validate({{"state", "s"}, {"questions", {{"q", {{"type", "score"}, {"instructions", "q"}}}}}});
  });
  ASSERT_TRUE(nested);
  // The path stops at the question's name because the rule judges the question as a whole and not
  // one of its fields.
  EXPECT_EQ(dm_error_lines(*nested), std::vector<std::string>{"value_error at questions.q"});
  // The cause must be carried from the inner record's error to the outer one, or the caller could
  // not reach the original RidiziradValueError.
  EXPECT_TRUE(nested->cause());

  DMInput read = DMInput::model_validate(
      {{"state", {{"k", {1, "x"}}}}, {"questions", {{"q", question}}}, {"hyperparameters", {{"t", 1}}}});
  // Optional fields that were not given are written as null and not left out, both in the request
  // and in the nested question.
  EXPECT_EQ(read.to_json(), Json({{"state", {{"k", {1, "x"}}}},
                                  {"questions", {{"q", {{"type", "noul"}, {"instructions", "q"}, {"criteria", nullptr}}}}},
                                  {"hyperparameters", {{"t", 1}}},
                                  {"trace_attributes", nullptr}}));
}

TEST(DMAnswerTest, ProbabilitiesAndStrictNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    const char* error;  // null: accepted
  };
  // Both ends of the range are allowed, and the smallest step outside tried here is 1e-9. NaN
  // compares false with everything, so a check that only asked whether the value is below 0 would
  // accept it; it has to be refused for not being at least 0.
  const std::vector<Case> cases = {{0.0, nullptr},
                                   {1.0, nullptr},
                                   {0.5, nullptr},
                                   {-1e-9, "greater_than_equal"},
                                   {1.0 + 1e-9, "less_than_equal"},
                                   {nan, "greater_than_equal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same range rule must hold for a noul value, a confidence and a single probability,
    // through create and through the mapping form. The lambdas refer to the current case, so the
    // list is rebuilt for each one. The score itself is 2.0 throughout, which shows that it is not
    // held to the range.
    const std::vector<std::function<void()>> builders = {
        [&] { NoulAnswer::create(c.value); },
        [&] { NoulAnswer::model_validate({{"noul", c.value}}); },
        [&] { ChoiceAnswer::create("a", c.value); },
        [&] { ChoiceAnswer::create("a", std::nullopt, {{"a", c.value}}); },
        [&] { ChoiceAnswer::model_validate({{"choice", "a"}, {"probabilities", {{"a", c.value}}}}); },
        [&] { ScoreAnswer::create(2.0, c.value); },
        [&] { ScoreAnswer::create(2.0, std::nullopt, {}, {{2, c.value}}); },
    };
    for (std::size_t i = 0; i < builders.size(); ++i) {
      SCOPED_TRACE("builder " + std::to_string(i));
      if (c.error) {
        auto error = dm_validation_error(builders[i]);
        ASSERT_TRUE(error);
        // Exactly one error: a NaN fails both ends of the range but is reported only against the
        // lower one.
        ASSERT_EQ(error->error_count(), 1u);
        EXPECT_EQ(error->errors()[0].type, c.error);
      } else {
        EXPECT_NO_THROW(builders[i]());
      }
    }
  }

  // An integer passes for a number; a bool or a text does not.
  EXPECT_EQ(NoulAnswer::model_validate({{"noul", 1}}).noul, 1.0);
  // A negative integer is read as a score and becomes a double; scores have no lower limit.
  EXPECT_EQ(ScoreAnswer::model_validate({{"score", -3}}).score, -3.0);
  struct Strict {
    const char* name;
    std::function<void()> build;
    const char* line;
  };
  // Nothing is converted on the way in: true is not 1, and the text "0.5" is not 0.5. In a map the
  // path ends with the entry's key, so the faulty value can be found.
  const std::vector<Strict> strict_cases = {
      {"bool noul", [] { NoulAnswer::model_validate({{"noul", true}}); }, "float_type at noul"},
      {"text noul", [] { NoulAnswer::model_validate({{"noul", "0.5"}}); }, "float_type at noul"},
      {"bool score", [] { ScoreAnswer::model_validate({{"score", false}}); }, "float_type at score"},
      {"bool confidence", [] { ChoiceAnswer::model_validate({{"choice", "a"}, {"confidence", true}}); },
       "float_type at confidence"},
      {"number choice", [] { ChoiceAnswer::model_validate({{"choice", 1}}); }, "string_type at choice"},
      {"probabilities as a list", [] { ChoiceAnswer::model_validate({{"choice", "a"}, {"probabilities", {0.5}}}); },
       "dict_type at probabilities"},
      {"missing noul", [] { NoulAnswer::model_validate(Json::object()); }, "missing at noul"},
      {"text probability", [] { ChoiceAnswer::model_validate({{"choice", "a"}, {"probabilities", {{"a", "0.5"}}}}); },
       "float_type at probabilities.a"},
      {"probability above one", [] { ChoiceAnswer::model_validate({{"choice", "a"}, {"probabilities", {{"a", 1.5}}}}); },
       "less_than_equal at probabilities.a"},
      {"confidence above one", [] { ScoreAnswer::model_validate({{"score", 1}, {"confidence", 2}}); },
       "less_than_equal at confidence"},
      {"level probability below zero",
       [] {
         // The key rule only has to return some integer here, since the value -0.5 is what fails.
         // The keyed form is needed because the plain one would refuse the text key first.
         ScoreAnswer::model_validate_keyed({{"score", 1}, {"probabilities", {{"1", -0.5}}}},
                                           [](const std::string& name) { return std::int64_t(name.size()); });
       },
       "greater_than_equal at probabilities.1"},
      {"legend as text", [] { ScoreAnswer::model_validate({{"score", 1}, {"legend", "low"}}); }, "dict_type at legend"},
  };
  for (const auto& c : strict_cases) {
    SCOPED_TRACE(c.name);
    auto error = dm_validation_error(c.build);
    ASSERT_TRUE(error);
    EXPECT_EQ(dm_error_lines(*error), std::vector<std::string>{c.line});
  }
  auto text_error = dm_validation_error([] { NoulAnswer::model_validate({{"noul", "0.5"}}); });
  // The text could be read as a number, yet the message asks for a number and does not complain
  // about its format.
  ASSERT_TRUE(text_error);
  EXPECT_EQ(text_error->errors()[0].msg, "Input should be a valid number");
}

TEST(DMAnswerTest, RecordsAndTheirTypes) {
  ChoiceAnswer choice = ChoiceAnswer::create("a");
  EXPECT_FALSE(choice.confidence);
  EXPECT_TRUE(choice.probabilities.empty());
  // The kind belongs to the type and is read without an object. It is an enum value for a choice,
  // but plain text for a refusal, which is no kind of question.
  EXPECT_EQ(ChoiceAnswer::type(), DMQuestionType::CHOICE);
  EXPECT_EQ(RefusalAnswer::type(), "refusal");

  // A repeated label keeps its place and takes the last value.
  ChoiceAnswer repeated = ChoiceAnswer::create("a", 0.9, {{"a", 0.1}, {"b", 0.2}, {"a", 0.7}});
  // The entries a:0.1, b:0.2, a:0.7 leave a:0.7, b:0.2. They add up to 0.9 and are accepted: each
  // probability is checked alone, not their sum.
  ASSERT_EQ(repeated.probabilities.size(), 2u);
  EXPECT_EQ(repeated.probabilities[0], (std::pair<std::string, double>{"a", 0.7}));
  EXPECT_EQ(repeated.to_json(), Json({{"type", "choice"}, {"choice", "a"}, {"confidence", 0.9},
                                      {"probabilities", {{"a", 0.7}, {"b", 0.2}}}}));
  EXPECT_EQ(repeated.repr(),
            "ChoiceAnswer(type=<DMQuestionType.CHOICE: 'choice'>, choice='a', confidence=0.9, "
            "probabilities={'a': 0.7, 'b': 0.2})");

  // first_message defaults to null, so a case may leave it out and have only its error lines
  // compared.
  struct Case {
    const char* name;
    std::function<void()> build;
    std::vector<std::string> lines;
    const char* first_message = nullptr;
  };
  // The tag is looked at before any member is chosen, so a missing or unknown tag is an error on
  // the whole value, with an empty path. Once the tag has picked a member, its text comes first in
  // the path: in "noul.noul" the first part is the tag and the second the field. Score maps are
  // keyed by integers, so the plain form refuses text keys even when they are digits, and "[key]"
  // marks that the key is at fault and not its value.
  const std::vector<Case> cases = {
      {"refusal with an extra field", [] { RefusalAnswer::model_validate({{"type", "refusal"}, {"reason", "x"}}); },
       {"extra_forbidden at reason"}},
      {"refusal of another type", [] { RefusalAnswer::model_validate({{"type", "noul"}}); }, {"literal_error at type"},
       "Input should be 'refusal'"},
      {"noul answer typed choice", [] { NoulAnswer::model_validate({{"type", "choice"}, {"noul", 0.5}}); },
       {"literal_error at type"}, "Input should be <DMQuestionType.NOUL: 'noul'>"},
      {"score keyed by digit texts",
       [] { ScoreAnswer::model_validate({{"score", 2}, {"legend", {{"1", "low"}}}, {"probabilities", {{"1", 0.5}}}}); },
       {"int_type at legend.1.[key]", "int_type at probabilities.1.[key]"}, "Input should be a valid integer"},
      {"answer without a type", [] { dm_answer_validate({{"noul", 0.5}}); }, {"union_tag_not_found at "},
       "Unable to extract tag using discriminator 'type'"},
      {"answer of an unknown type", [] { dm_answer_validate({{"type", "maybe"}}); }, {"union_tag_invalid at "},
       "Input tag 'maybe' found using 'type' does not match any of the expected tags: <DMQuestionType.NOUL: 'noul'>, "
       "<DMQuestionType.CHOICE: 'choice'>, <DMQuestionType.SCORE: 'score'>, 'refusal'"},
      {"tagged member failure", [] { dm_answer_validate({{"type", "noul"}, {"noul", 2}}); },
       {"less_than_equal at noul.noul"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = dm_validation_error(c.build);
    ASSERT_TRUE(error);
    EXPECT_EQ(dm_error_lines(*error), c.lines);
    if (c.first_message) {
      EXPECT_EQ(error->errors()[0].msg, c.first_message);
    }
  }

  // "type" may be left out or given as the record's own text.
  EXPECT_TRUE(std::holds_alternative<RefusalAnswer>(dm_answer_validate({{"type", "refusal"}})));
  // The whole number 0 is accepted as a noul value here too, as it is when the record is validated
  // directly.
  EXPECT_TRUE(std::holds_alternative<NoulAnswer>(dm_answer_validate({{"type", "noul"}, {"noul", 0}})));
  EXPECT_NO_THROW(RefusalAnswer::model_validate(Json::object()));
  EXPECT_EQ(RefusalAnswer().repr(), "RefusalAnswer(type='refusal')");

  // Scores are unbounded and need not be levels; levels are integers.
  ScoreAnswer score = ScoreAnswer::create(-1.5, std::nullopt, {{1, "low"}, {2, nullptr}}, {{1, 0.25}, {2, 0.75}});
  // Levels are integers in the record but become text keys in JSON. The plain model_validate
  // refuses such keys, so a score with levels has to be read back through model_validate_keyed.
  EXPECT_EQ(score.to_json(), Json({{"type", "score"}, {"score", -1.5}, {"confidence", nullptr},
                                   {"legend", {{"1", "low"}, {"2", nullptr}}},
                                   {"probabilities", {{"1", 0.25}, {"2", 0.75}}}}));
  EXPECT_EQ(score.repr(),
            "ScoreAnswer(type=<DMQuestionType.SCORE: 'score'>, score=-1.5, confidence=None, legend={1: 'low', 2: None}, "
            "probabilities={1: 0.25, 2: 0.75})");
}

TEST(DMAnswerTest, KeyedScoreMaps) {
  // stoll reads "01" as 1 and throws std::invalid_argument for "x"; both are used below.
  const auto to_level = [](const std::string& name) -> std::int64_t { return std::stoll(name); };
  // "1" and "01" give one level: the first place, the later value.
  ScoreAnswer keyed = ScoreAnswer::model_validate_keyed(
      {{"type", "score"}, {"score", 1}, {"legend", {{"1", "low"}, {"2", "high"}, {"01", "lowest"}}},
       {"probabilities", {{"2", 0.4}, {"1", 0.6}}}},
      to_level);
  // Level 1 is set to "low", level 2 to "high", and then "01" gives level 1 again, which changes
  // the first entry to "lowest" without moving it.
  ASSERT_EQ(keyed.legend.size(), 2u);
  EXPECT_EQ(keyed.legend[0].first, 1);
  EXPECT_EQ(keyed.legend[0].second.get<std::string>(), "lowest");
  EXPECT_EQ(keyed.legend[1].first, 2);
  ASSERT_EQ(keyed.probabilities.size(), 2u);
  // Level 2 was given before level 1 and stays first, so the entries follow the input and are not
  // sorted by level.
  EXPECT_EQ(keyed.probabilities[0], (std::pair<std::int64_t, double>{2, 0.4}));

  // The key rule's own error passes unchanged; the values are still validated strictly.
  EXPECT_THROW(ScoreAnswer::model_validate_keyed({{"score", 1}, {"legend", {{"x", "low"}}}}, to_level),
               std::invalid_argument);
  auto error = dm_validation_error(
      [&] { ScoreAnswer::model_validate_keyed({{"score", 1}, {"probabilities", {{"1", true}}}}, to_level); });
  ASSERT_TRUE(error);
  // The key rule accepted "1" as a level, so the path ends in that key with no "[key]" mark: the
  // bool value is what was refused.
  EXPECT_EQ(dm_error_lines(*error), std::vector<std::string>{"float_type at probabilities.1"});
}

TEST(DMOutputTest, OutputRecord) {
  DMOutput empty = DMOutput::create({});
  EXPECT_TRUE(empty.answers.empty());
  EXPECT_FALSE(empty.token_usage);
  EXPECT_FALSE(empty.duration);
  // Metadata that was not given is an empty object, unlike the usage and the duration, which stay
  // unset.
  EXPECT_EQ(empty.metadata, Json::object());
  EXPECT_EQ(empty.repr(), "DMOutput(answers={}, token_usage=None, duration=None, metadata={})");
  // A duration of 0 is valid and stays different from one that was never set.
  EXPECT_EQ(DMOutput::create({}, std::nullopt, 0.0).duration, 0.0);

  struct Case {
    const char* name;
    std::function<void()> build;
    std::vector<std::string> lines;
  };
  // Cases built directly and cases read from JSON must give the same path and error type. A bad
  // tag inside the map is reported at "answers.q", because the path of the surrounding record is
  // put in front of the empty one.
  const std::vector<Case> cases = {
      {"negative duration", [] { DMOutput::create({}, std::nullopt, -1.0); }, {"greater_than_equal at duration"}},
      {"negative duration read", [] { DMOutput::model_validate({{"answers", Json::object()}, {"duration", -1}}); },
       {"greater_than_equal at duration"}},
      {"bool duration read", [] { DMOutput::model_validate({{"answers", Json::object()}, {"duration", true}}); },
       {"float_type at duration"}},
      {"unknown answer type", [] { DMOutput::model_validate({{"answers", {{"q", {{"type", "maybe"}}}}}}); },
       {"union_tag_invalid at answers.q"}},
      {"missing answers", [] { DMOutput::model_validate(Json::object()); }, {"missing at answers"}},
      {"undeclared field", [] { DMOutput::model_validate({{"answers", Json::object()}, {"name", 1}}); },
       {"extra_forbidden at name"}},
      {"metadata as a list", [] { DMOutput::create({}, std::nullopt, std::nullopt, Json::array()); },
       {"dict_type at metadata"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = dm_validation_error(c.build);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->title(), "DMOutput");
    EXPECT_EQ(dm_error_lines(*error), c.lines);
  }

  // A "refusal" in the answers is a RefusalAnswer; the JSON form reads back the same.
  const Json data = {{"answers", {{"r", {{"type", "refusal"}}}, {"n", {{"type", "noul"}, {"noul", 0.25}}}}},
                     {"token_usage", {{"input_tokens", 3}, {"output_tokens", 4}}},
                     {"duration", 0.5},
                     {"metadata", {{"provider", "x"}}}};
  DMOutput output = DMOutput::model_validate(data);
  // The size is checked first because the next line reads the first entry by position. That entry
  // is "r" although "n" comes earlier in the alphabet, so the order of the input must survive both
  // the JSON object and the record.
  ASSERT_EQ(output.answers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RefusalAnswer>(output.answers[0].second));
  EXPECT_EQ(output.token_usage->output_tokens, 4);
  // Writing, reading and writing again must change nothing.
  EXPECT_EQ(DMOutput::model_validate(output.to_json()).to_json(), output.to_json());
  // This compares with the original input, so the answers must also be written back with their
  // type texts and without extra fields.
  EXPECT_EQ(output.to_json()["answers"], data["answers"]);
}

}  // namespace
}  // namespace zintra_ridizirad::schema
