// OpenAIDMInvoker's questions, answers and usage: the question list, the answers and usage read
// from Decision objects, the bodies the invoker sends beside the official SDK's, and whole calls
// against the fake (refusals, usage the record refuses, a rate limit, the tool selector).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "openai_dm_test_support.hpp"
#include "support/test_data.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/tool_selector/dm_tool_selector.hpp"

namespace zintra_ridizirad::dm_invoker::testing {
namespace {

using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;
using M = DMValue::Mapping;
using S = DMValue::Sequence;

// Opens the invoker's answer and usage hooks, so that the first tests can feed them hand-written
// JSON and compare the records without any server. The later tests build the same class with
// options pointing at a FakeServer and go through invoke(), which covers the request body, the
// HTTP exchange and the translation of errors. What a hook throws on its own in the first group
// comes back wrapped as the cause of an InvokerRuntimeError in the second.
class Probe : public OpenAIDMProbe {
 public:
  using OpenAIDMProbe::OpenAIDMProbe;
  // The default options suit tests that only call hooks; a test that invokes must pass options
  // aimed at its server.
  static std::shared_ptr<Probe> create(Options options = {.model_name = "m"}) { return make<Probe>(std::move(options)); }
  using OpenAIDMInvoker::process_answer;
  using OpenAIDMInvoker::process_answers;
  using OpenAIDMInvoker::process_usage;
};

// Turns a thrown error into its text, so that a message can be checked with one exact comparison.
// A call that does not throw yields "no error", which then shows up as an ordinary mismatch.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// ---- Questions -----------------------------------------------------------------------------------

TEST(OpenAIDMQuestions, QuestionsBecomeTheDecisionsListInTheCallersOrder) {
  auto invoker = Probe::create();
  const auto noul = [](DMValue instructions, std::optional<DMValue> criteria = std::nullopt) {
    return DMQuestion::noul(std::move(instructions), std::move(criteria));
  };
  struct Case {
    const char* name;
    DMQuestion question;
    Json expected;  // the one question object
  };
  // Noul criteria have no field of their own in the request: they are folded into the instructions
  // after a blank line, true first whatever the mapping's order. A null or empty criterion adds no
  // line, and with empty instructions the blank line goes too. Choice descriptions differ: null
  // leaves the key out, while an empty string is sent as it is, so "calm" has no description and
  // "flat" has "".
  const std::vector<Case> cases = {
      {"noul without criteria", noul("Is it spam?"), {{"name", "q"}, {"type", "predicate"}, {"instructions", "Is it spam?"}}},
      {"false before true", noul("Is it spam?", M{{"false", "It is personal."}, {"true", "It sells."}}),
       {{"name", "q"}, {"type", "predicate"}, {"instructions", "Is it spam?\n\nAnswer true if: It sells.\nAnswer false if: It is personal."}}},
      {"only false", noul("Is it spam?", M{{"false", "It is personal."}}),
       {{"name", "q"}, {"type", "predicate"}, {"instructions", "Is it spam?\n\nAnswer false if: It is personal."}}},
      {"empty true, no false", noul("Is it spam?", M{{"true", ""}, {"false", nullptr}}),
       {{"name", "q"}, {"type", "predicate"}, {"instructions", "Is it spam?"}}},
      {"empty instructions", noul("", M{{"true", "It sells."}}),
       {{"name", "q"}, {"type", "predicate"}, {"instructions", "Answer true if: It sells."}}},
      {"choice", DMQuestion::choice("Tone?", M{{"calm", nullptr}, {"angry", "Shouting."}, {"flat", ""}}),
       {{"name", "q"}, {"type", "choice"}, {"instructions", "Tone?"},
        {"choices", {{{"value", "calm"}}, {{"value", "angry"}, {"description", "Shouting."}}, {{"value", "flat"}, {"description", ""}}}}}},
      {"score", DMQuestion::score("Urgent?", S{"Low", "Mid", "High"}),
       {{"name", "q"}, {"type", "score"}, {"instructions", "Urgent?"},
        {"levels", {{{"label", "Low"}}, {{"label", "Mid"}}, {{"label", "High"}}}}}},
      // Structured instructions (as the tool selector sends) travel as the state's mapping text.
      {"mapping instructions", noul(M{{"task", "Pick"}, {"ids", S{1, 2}}}, M{{"true", "Yes."}}),
       {{"name", "q"}, {"type", "predicate"},
        {"instructions", "{\n  \"task\": \"Pick\",\n  \"ids\": [\n    1,\n    2\n  ]\n}\n\nAnswer true if: Yes."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Json::array spells out the one-element list, because plain braces around a single Json can
    // be taken as a copy of it.
    EXPECT_EQ(invoker->format_questions({{"q", c.question}}).dump(), Json::array({c.expected}).dump());
  }

  // The list follows the mapping, not a sorted order.
  const Json listed = invoker->format_questions({{"zeta", noul("a")}, {"alpha", noul("b")}});
  EXPECT_EQ(listed[0]["name"], "zeta");
  EXPECT_EQ(listed[1]["name"], "alpha");

  // One bad entry is enough to refuse a question, even beside a good one such as "fine". The last
  // row marks the limit of structured instructions: a mapping of plain values is turned into text
  // above, but a mapping holding an attachment is refused.
  const std::vector<std::pair<DMQuestion, std::string>> refused = {
      {noul("x", M{{"true", M{{"k", "v"}}}, {"false", "fine"}}),
       "Noul criteria must be strings. Provide the criteria as strings and retry."},
      {DMQuestion::choice("x", M{{"a", M{{"k", "v"}}}}),
       "Choice descriptions must be strings. Provide the descriptions as strings and retry."},
      {DMQuestion::score("x", S{"ok", M{{"k", "v"}}}),
       "Score criteria must be strings. Provide the criteria as strings and retry."},
      {noul(M{{"look", image("a.png")}}),
       "Question instructions must be a string. Provide the instructions as a string and retry."},
  };
  for (const auto& [question, message] : refused) {
    SCOPED_TRACE(message);
    // The init-capture gives the lambda a name of its own for the structured binding, since not
    // every compiler lets a plain [&] capture one.
    EXPECT_EQ(error_text([&, &question = question] { invoker->format_questions({{"q", question}}); }), message);
  }
}

// ---- Answers and usage ---------------------------------------------------------------------------

TEST(OpenAIDMAnswers, AnswersAreReadAsTheRecordsDemand) {
  struct Case {
    const char* name;
    Json answer;
    Json expected;  // dm_answer_to_json of the record
  };
  // The wire type "predicate" becomes the record type "noul". In a score, each entry's value is
  // the key that ties the two maps together: the entry with label Mid, probability 0.6 and value 2
  // gives "2": "Mid" in the legend and "2": 0.6 in the probabilities. A choice absent from its own
  // probabilities is kept as sent, and a refusal drops whatever else it carries.
  const std::vector<Case> cases = {
      {"predicate 1", {{"name", "q"}, {"type", "predicate"}, {"probability", 1}}, {{"type", "noul"}, {"noul", 1.0}}},
      {"bare choice", {{"name", "q"}, {"type", "choice"}, {"choice", "calm"}},
       {{"type", "choice"}, {"choice", "calm"}, {"confidence", nullptr}, {"probabilities", Json::object()}}},
      {"choice not among its probabilities",
       {{"name", "q"}, {"type", "choice"}, {"choice", "x"}, {"confidence", 0.5}, {"probabilities", {{{"value", "a"}, {"probability", 0.5}}}}},
       {{"type", "choice"}, {"choice", "x"}, {"confidence", 0.5}, {"probabilities", {{"a", 0.5}}}}},
      {"score with legend",
       {{"name", "q"}, {"type", "score"}, {"score", 2}, {"confidence", 0.6},
        {"probabilities", {{{"label", "Low"}, {"probability", 0.2}, {"value", 1}},
                           {{"label", "Mid"}, {"probability", 0.6}, {"value", 2}},
                           {{"label", "High"}, {"probability", 0.2}, {"value", 3}}}}},
       {{"type", "score"}, {"score", 2.0}, {"confidence", 0.6}, {"legend", {{"1", "Low"}, {"2", "Mid"}, {"3", "High"}}},
        {"probabilities", {{"1", 0.2}, {"2", 0.6}, {"3", 0.2}}}}},
      {"refusal carrying a probability", {{"name", "q"}, {"type", "refusal"}, {"probability", 0.3}}, {{"type", "refusal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped texts makes the number type count: the integer probability 1 has to
    // come back as 1.0, a difference that comparing values would miss.
    EXPECT_EQ(schema::dm_answer_to_json(Probe::process_answer(c.answer)).dump(), c.expected.dump());
  }

  const Json score_entry = {{"label", "Low"}, {"probability", 0.2}, {"value", 1}};
  // Score values must be integers, so both "1" and 1.0 fail although they look like the number 1.
  // Null probabilities fail as well, whereas the bare choice above, which leaves the key out, is
  // accepted.
  const std::vector<std::pair<const char*, Json>> failing = {
      {"predicate without probability", {{"name", "q"}, {"type", "predicate"}}},
      {"score entry without label", {{"name", "q"}, {"type", "score"}, {"score", 1}, {"probabilities", {{{"probability", 0.2}, {"value", 1}}}}}},
      {"score values as digit texts", {{"name", "q"}, {"type", "score"}, {"score", 1}, {"probabilities", {{{"label", "L"}, {"probability", 0.2}, {"value", "1"}}}}}},
      {"score values as whole floats", {{"name", "q"}, {"type", "score"}, {"score", 1}, {"probabilities", {{{"label", "L"}, {"probability", 0.2}, {"value", 1.0}}}}}},
      {"probabilities null", {{"name", "q"}, {"type", "choice"}, {"choice", "a"}, {"probabilities", nullptr}}},
      {"probability out of range", {{"name", "q"}, {"type", "predicate"}, {"probability", 1.5}}},
  };
  for (const auto& [name, answer] : failing) {
    SCOPED_TRACE(name);
    // Only the fact of throwing is pinned here, not the error's type or text.
    EXPECT_ANY_THROW(Probe::process_answer(answer));
  }
  // A missing type takes the same path as an unknown one and is reported as None.
  EXPECT_EQ(error_text([] { Probe::process_answer({{"name", "q"}}); }),
            "The answer has an unknown type: None. Retry the request.");
  // "noul" is the name used in the record, not on the wire, so a reply that uses it is refused.
  EXPECT_EQ(error_text([] { Probe::process_answer({{"name", "q"}, {"type", "noul"}}); }),
            "The answer has an unknown type: noul. Retry the request.");
}

TEST(OpenAIDMAnswers, AnswersKeepReplyOrderAndNamesMustBeText) {
  auto invoker = Probe::create();
  // The name "zeta" comes twice. The later answer replaces the value but keeps the first one's
  // place, so three entries give two answers: zeta with 0.9, then alpha.
  const Json response = {{"answers",
                          {{{"name", "zeta"}, {"type", "predicate"}, {"probability", 0.1}},
                           {{"name", "alpha"}, {"type", "refusal"}},
                           {{"name", "zeta"}, {"type", "predicate"}, {"probability", 0.9}}}}};
  const auto answers = invoker->process_answers(response);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "zeta");
  EXPECT_DOUBLE_EQ(std::get<schema::NoulAnswer>(answers[0].second).noul, 0.9);
  EXPECT_EQ(answers[1].first, "alpha");
  // An empty list is a valid reply with no answers, while a reply without the "answers" key
  // throws, as the last check shows.
  EXPECT_TRUE(invoker->process_answers({{"answers", Json::array()}}).empty());
  // A numeric name is refused rather than turned into the text "7".
  EXPECT_EQ(error_text([&] { invoker->process_answers({{"answers", {{{"name", 7}, {"type", "refusal"}}}}}); }),
            "Answer does not contain a question name. Retry the request.");
  EXPECT_ANY_THROW(invoker->process_answers(Json::object()));
}

TEST(OpenAIDMAnswers, UsageIsNoneOnlyWhenAbsentOrNull) {
  auto invoker = Probe::create();
  EXPECT_FALSE(invoker->process_usage({{"answers", Json::array()}}));
  EXPECT_FALSE(invoker->process_usage({{"usage", nullptr}}));
  struct Case {
    const char* name;
    Json usage;
    schema::TokenUsage expected;
  };
  // An object that is present always gives a record, even when it is empty. Missing and null
  // counts are read as zero, and null details give the same record as leaving the details out.
  const std::vector<Case> cases = {
      {"empty object", Json::object(), schema::TokenUsage::from_token_details(0, 0, 0, 0, 0)},
      {"without details", {{"input_tokens", 10}, {"output_tokens", 4}}, schema::TokenUsage::from_token_details(10, 4)},
      {"null details", {{"input_tokens", 10}, {"output_tokens", 4}, {"input_tokens_details", nullptr}, {"output_tokens_details", nullptr}},
       schema::TokenUsage::from_token_details(10, 4)},
      {"full", fake::decision_usage(), schema::TokenUsage::from_token_details(120, 8, 100, 0, 3)},
      {"null counts", {{"input_tokens", nullptr}, {"input_tokens_details", {{"cached_tokens", nullptr}}}},
       schema::TokenUsage::from_token_details(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = invoker->process_usage({{"usage", c.usage}});
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, c.expected);
  }
  // 20 cached tokens cannot be part of 12 input tokens. The contradiction is raised as an error,
  // not clamped or dropped.
  EXPECT_THROW(invoker->process_usage({{"usage", {{"input_tokens", 12}, {"input_tokens_details", {{"cached_tokens", 20}}}}}}),
               exceptions::RidiziradValueError);
}

// ---- Request parity with the official SDK --------------------------------------------------------

Json sdk_requests() {
  // If the file cannot be opened the text stays empty and the parse throws, so a missing fixture
  // fails the test instead of passing unnoticed.
  std::ifstream in(zintra_test_support::test_data_path("openai_client/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Bodies are compared whole with recorded ones, so the state, questions, image data and extra
// argument used here must stay in step with the fixture file. Changing either side alone breaks
// the test.
TEST(OpenAIDMParity, TheInvokerSendsTheBodiesTheSdkSendsForTheSameDecisions) {
  const Json fixture = sdk_requests();
  FakeServer server;
  fake::add_routes(server);
  auto invoker = Probe::create(fake_options(server));
  const DMQuestions questions = {
      {"spam", DMQuestion::noul("Is this spam?", M{{"false", "It is personal."}, {"true", "It sells something."}})},
      {"tone", DMQuestion::choice("Which tone?", M{{"calm", nullptr}, {"angry", "Shouting."}})},
      {"urgency", DMQuestion::score("How urgent?", S{"Not at all", "Somewhat", "Very"})},
  };
  auto styled = image("b.png", "img2");
  // The settings are keyed by provider and sit on the second image only, so the second body covers
  // an image with a setting beside one without.
  styled->provider_config = {{"openai", {{"detail", "low"}}}};
  syncify(invoker->invoke("Buy now! Limited offer.", questions, Json{{"prompt_cache_key", "k"}}));
  syncify(invoker->invoke(M{{"before", image("a.png")}, {"after", styled}}, {questions[0]}));
  // Both calls have finished by now and ran one after the other, so sent[0] and sent[1] are the
  // first and second invocation.
  const auto sent = server.requests_to("/v1/decisions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*sent[0].json, fixture["decisions.create"][0]["json"]);
  EXPECT_EQ(*sent[1].json, fixture["decisions.create (mapping state with two images)"][0]["json"]);
}

// ---- Whole calls against the fake ----------------------------------------------------------------

class OpenAIDMInvoke : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so every test has its own server, and a route
  // added by one is not seen by another.
  void SetUp() override { fake::add_routes(server_); }
  FakeServer server_;
};

TEST_F(OpenAIDMInvoke, AnswersRefusalsAndUsageComeBackTyped) {
  const DMQuestions questions = {{"spam", DMQuestion::noul("Spam?")},
                                 {"tone", DMQuestion::choice("Tone?", M{{"calm", nullptr}, {"angry", nullptr}})},
                                 {"urgency", DMQuestion::score("Urgent?", S{"Low", "High"})}};
  auto out = syncify(Probe::create(fake_options(server_))->invoke("Buy now!", questions));
  // The positions checked below follow the order of the questions, and this assertion guards the
  // indexing. std::get throws if an answer has another type than its question calls for.
  ASSERT_EQ(out.answers.size(), 3u);
  EXPECT_DOUBLE_EQ(std::get<schema::NoulAnswer>(out.answers[0].second).noul, 0.75);
  EXPECT_EQ(std::get<schema::ChoiceAnswer>(out.answers[1].second).choice, "calm");
  EXPECT_DOUBLE_EQ(std::get<schema::ScoreAnswer>(out.answers[2].second).score, 2.0);
  ASSERT_TRUE(out.token_usage);
  // The same record that the hook test expects from fake::decision_usage(), now read from a reply
  // that came over HTTP.
  EXPECT_EQ(*out.token_usage, schema::TokenUsage::from_token_details(120, 8, 100, 0, 3));

  // The model name selects the fake's behaviour, so the questions stay the same and only the reply
  // changes.
  auto refused = syncify(Probe::create(fake_options(server_, fake::kDecisionRefusalModel))->invoke("x", questions));
  for (const auto& [name, answer] : refused.answers) EXPECT_TRUE(std::holds_alternative<schema::RefusalAnswer>(answer)) << name;
  EXPECT_FALSE(syncify(Probe::create(fake_options(server_, fake::kNoUsageModel))->invoke("x", questions)).token_usage);
}

TEST_F(OpenAIDMInvoke, UnreadableRepliesAndUsageFailTheWholeInvocation) {
  const DMQuestions questions = {{"spam", DMQuestion::noul("Spam?")}};
  // One model sends usage that contradicts itself, the other a malformed decision. Both must end
  // in the same error text, so bad usage costs the caller the answers too instead of just leaving
  // token_usage empty.
  for (const char* model : {fake::kUsageCachedAboveInputModel, fake::kDecisionMalformedModel}) {
    SCOPED_TRACE(model);
    try {
      syncify(Probe::create(fake_options(server_, model))->invoke("x", questions));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("The decision model returned output that could not be parsed. Retry the request."),
                std::string::npos);
      // Rethrowing a null exception_ptr is undefined behaviour, so the cause has to be checked
      // first.
      ASSERT_TRUE(e.cause());
      // Comparing as std::string compares the characters, not the pointers. For the usage model
      // the cause must be the same RidiziradValueError that process_usage throws when called
      // directly; for the malformed one it is enough that a cause exists.
      if (std::string(model) == fake::kUsageCachedAboveInputModel) {
        EXPECT_THROW(std::rethrow_exception(e.cause()), exceptions::RidiziradValueError);
      }
    }
  }
}

TEST_F(OpenAIDMInvoke, RateLimitIsTranslatedWithItsRetryHint) {
  std::exception_ptr refused;
  try {
    syncify(Probe::create(fake_options(server_, "rate-limited"))->invoke("x", {{"spam", DMQuestion::noul("Spam?")}}));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::ProviderRateLimitError&) {
    // Keeps the exception alive beyond the handler, because retry_after_of takes an exception_ptr.
    refused = std::current_exception();
  }
  ASSERT_TRUE(refused);
  // The hint has to survive the translation into ProviderRateLimitError, since it is read from the
  // translated error and not from the HTTP reply.
  EXPECT_EQ(zintra_core::retry::retry_after_of(refused), 20.0);
}

TEST_F(OpenAIDMInvoke, ToolSelectorKeepsTheToolsTheModelFindsRelevant) {
  // Relevant: the candidates whose question text names an even tool.
  server_.on("POST", "/selector/decisions", [](const RecordedRequest& request) {
    Json answers = Json::array();
    // The handler answers every question it receives and repeats its name, which is what links an
    // answer to its question.
    for (const auto& q : (*request.json)["questions"]) {
      const std::string text = q["instructions"];
      // The selector's structured instructions arrive as indented JSON text, so the match depends
      // on the exact spacing after the colon. If that layout changed, nothing would match and
      // every tool would get 0.1. The closing quote keeps "tool0" from matching a longer name that
      // starts the same way.
      const bool relevant = text.find("\"candidate_name\": \"tool0\"") != std::string::npos ||
                            text.find("\"candidate_name\": \"tool2\"") != std::string::npos;
      // The result below needs the selector to keep a tool at 0.9 and drop one at 0.1; its exact
      // threshold is not pinned.
      answers.push_back({{"name", q["name"]}, {"type", "predicate"}, {"probability", relevant ? 0.9 : 0.1}});
    }
    return Reply::json({{"answers", answers}, {"model", "gpt-6-luna"}, {"usage", fake::decision_usage()}});
  });
  auto options = fake_options(server_);
  // Replaces the whole model_kwargs so that the client posts to /selector/decisions, the handler
  // above, instead of the /v1/decisions route.
  options.model_kwargs = Kwargs{{"base_url", server_.base_url() + "/selector"}};
  tool_selector::DMToolSelector selector(Probe::create(std::move(options)));
  std::vector<zintra_core::Tool> tools;
  for (const char* name : {"tool0", "tool1", "tool2"})
    tools.emplace_back(name, std::string("Does ") + name, Json{{"type", "object"}, {"properties", Json::object()}});
  const auto selected = syncify(selector.select({schema::Message::user(schema::MessageContent("Find the weather."))}, tools));
  // tool1 is dropped and the other two keep the order in which they were offered.
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].name(), "tool0");
  EXPECT_EQ(selected[1].name(), "tool2");
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker::testing
