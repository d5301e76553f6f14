// The Decisions route of the OpenAI fake: the Decision object of the official SDK's types
// (answers in question order, usage with its token details).
#include "support/openai_fake.hpp"

namespace zintra_test_support::openai_fake {

namespace {

Json error_body(std::string message, std::string type, std::string code) {
  return {{"error", {{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr}, {"code", std::move(code)}}}};
}

// The request's questions as (name, question) in order: the API's list, or a mapping by name.
std::vector<std::pair<Json, Json>> questions_of(const RecordedRequest& req) {
  std::vector<std::pair<Json, Json>> out;
  // A request without a JSON body or without "questions" yields an empty list, so the reply then
  // has an empty "answers" array.
  if (!req.json || !req.json->contains("questions")) return out;
  const Json& questions = (*req.json)["questions"];
  if (questions.is_array()) {
    // An entry that is not an object, or has no "name", keeps its place under a null name, so
    // answers still line up with questions.
    for (const auto& q : questions) out.emplace_back(q.is_object() ? q.value("name", Json(nullptr)) : Json(nullptr), q);
  } else if (questions.is_object()) {
    for (auto it = questions.begin(); it != questions.end(); ++it) out.emplace_back(Json(it.key()), it.value());
  }
  return out;
}

// Picks the answer's shape from the question's "type"; a missing or unknown type falls through to
// the predicate. A question that is not an object counts as a predicate too, so the value() calls
// below only run on objects.
Json answer_to(const Json& name, const Json& question) {
  const std::string type = question.is_object() ? question.value("type", std::string("predicate")) : "predicate";
  if (type == "choice") {
    Json choices = question.value("choices", Json::array());
    Json probabilities = Json::array();
    for (std::size_t i = 0; i < choices.size(); ++i) {
      // With four choices this gives 0.7, 0.1, 0.1, 0.1. A lone choice takes the first branch, so
      // the division by size - 1 never sees zero.
      double p = i == 0 ? 0.7 : 0.3 / static_cast<double>(choices.size() - 1);
      probabilities.push_back({{"value", choices[i].value("value", Json(""))}, {"probability", p}});
    }
    Json choice = choices.empty() ? Json("") : choices[0].value("value", Json(""));
    return {{"type", "choice"}, {"name", name}, {"choice", choice}, {"confidence", 0.7}, {"probabilities", probabilities}};
  }
  if (type == "score") {
    Json levels = question.value("levels", Json::array());
    Json probabilities = Json::array();
    const std::size_t n = levels.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The last level wins: three levels get 0.2, 0.2, 0.6 with values 1, 2, 3. A single level is
      // also the last, which keeps n - 1 from being a zero divisor.
      double p = i + 1 == n ? 0.6 : 0.4 / static_cast<double>(n - 1);
      probabilities.push_back({{"label", levels[i].value("label", std::string())}, {"probability", p}, {"value", i + 1}});
    }
    // The score is the level count because values start at 1, so n is the last level's value.
    return {{"type", "score"}, {"name", name}, {"score", n}, {"confidence", 0.6}, {"probabilities", probabilities}};
  }
  return {{"type", "predicate"}, {"name", name}, {"probability", 0.75}};
}

}  // namespace

// The counts agree with each other: 120 + 8 = 128, with the cached and reasoning tokens inside
// their totals.
Json decision_usage() {
  return {{"input_tokens", 120},
          {"input_tokens_details", {{"cache_write_tokens", 0}, {"cached_tokens", 100}}},
          {"output_tokens", 8},
          {"output_tokens_details", {{"reasoning_tokens", 3}}},
          {"total_tokens", 128}};
}

Reply decisions_reply(const RecordedRequest& req) {
  std::string model = "gpt-6-luna";
  if (req.json && req.json->contains("model") && (*req.json)["model"].is_string()) model = (*req.json)["model"];
  // Both failure models return before the questions are read, so they answer the same for any
  // body.
  if (model == "rate-limited") return rate_limited("retry-after", "20");
  if (model == kDecisionServerErrorModel)
    return Reply::json(error_body("The server had an error while processing your request. Sorry about that!", "server_error", "server_error"), 500);
  Json answers = Json::array();
  for (const auto& [name, question] : questions_of(req)) {
    if (model == kDecisionRefusalModel) {
      answers.push_back({{"type", "refusal"}, {"name", name}});
    } else if (model == kDecisionMalformedModel) {
      answers.push_back({{"type", "predicate"}, {"name", name}});
    } else {
      answers.push_back(answer_to(name, question));
    }
  }
  Json body = {{"answers", answers}, {"model", model}};
  if (model == kUsageCachedAboveInputModel) {
    Json usage = decision_usage();
    // Only the cached count breaks the rule, 20 of 12 input tokens; the total still adds up as 12
    // + 8 output tokens.
    usage["input_tokens"] = 12;
    usage["input_tokens_details"]["cached_tokens"] = 20;
    usage["total_tokens"] = 20;
    body["usage"] = usage;
  } else if (model != kNoUsageModel) {
    // For kNoUsageModel the key is left out altogether rather than set to null.
    body["usage"] = decision_usage();
  }
  return Reply::json(body);
}

}  // namespace zintra_test_support::openai_fake
