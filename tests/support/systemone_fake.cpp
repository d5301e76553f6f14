/*
 * Answers decision requests with fixed, predictable results, so a client can be tested without the
 * real service. The route handler passes the recorded request to reply_to, which rejects a body
 * without questions, then lets the model name pick a scripted failure, and otherwise has
 * answers_for build one answer per question. Nothing is kept between requests, so equal requests
 * get equal replies.
 */
#include "support/systemone_fake.hpp"

namespace zintra_test_support::systemone_fake {

Json answers_for(const Json& questions) {
  Json answers = Json::object();
  if (!questions.is_object()) return answers;
  for (const auto& [name, question] : questions.items()) {
    const std::string type = question.value("type", "");
    const Json criteria = question.value("criteria", Json(nullptr));
    if (type == "choice") {
      Json probabilities = Json::object();
      const std::size_t count = criteria.is_object() ? criteria.size() : 0;
      std::size_t i = 0;
      std::string first;
      for (const auto& [label, description] : criteria.items()) {
        if (i == 0) first = label;
        // The first label gets 0.9 and the others split the remaining 0.1 evenly: three labels
        // give 0.9, 0.05 and 0.05. A single label never reaches the division and keeps 0.9.
        probabilities[label] = i == 0 ? 0.9 : 0.1 / static_cast<double>(count - 1);
        ++i;
      }
      answers[name] = {{"type", "choice"}, {"choice", first}, {"confidence", 0.9}, {"probabilities", probabilities}};
    } else if (type == "score") {
      Json legend = Json::object(), probabilities = Json::object();
      const std::size_t count = criteria.is_array() ? criteria.size() : 0;
      for (std::size_t i = 0; i < count; ++i) {
        legend[std::to_string(i)] = criteria[i];
        // Level 1 takes the whole probability, matching the fixed score of 1 below.
        probabilities[std::to_string(i)] = i == 1 ? 1.0 : 0.0;
      }
      answers[name] = {{"type", "score"}, {"score", 1}, {"confidence", 0.8}, {"legend", legend}, {"probabilities", probabilities}};
    } else {
      // A type other than choice or score, including a missing one, lands here.
      answers[name] = {{"type", "noul"}, {"noul", 0.75}};
    }
  }
  return answers;
}

Reply error_reply(int status) {
  Reply reply = Reply::json({{"error", {{"code", status}, {"message", "The request failed with status " + std::to_string(status) + "."}}}}, status);
  if (status == 429 || status == 503) reply.with_header("retry-after", "0");
  return reply;
}

Reply reply_to(const RecordedRequest& request) {
  if (!request.json || !request.json->is_object() || !request.json->contains("questions"))
    return Reply::json({{"error", {{"code", 400}, {"message", "Request body is missing 'questions'."}}}}, 400);
  const Json& body = *request.json;
  const std::string model = body.value("model", "");
  // substr(7) drops the prefix, so "status-429" yields 429. The rest must start with a number,
  // because std::stoi throws otherwise.
  if (model.starts_with("status-")) return error_reply(std::stoi(model.substr(7)));
  if (model == "not-object") return Reply::json(Json::array({1, 2}));
  Json reply = Json::object();
  if (model != "no-answers") reply["answers"] = answers_for(body["questions"]);
  reply["usage"] = {{"input_tokens", 12}, {"output_tokens", 3}};
  reply["provider"] = "VozaDuru";
  reply["model"] = model;
  reply["id"] = "gen-systemone-1";
  return Reply::json(std::move(reply));
}

void add_routes(FakeServer& server, const std::string& prefix) {
  server.on("POST", prefix + "/v1/systemone", [](const RecordedRequest& request) { return reply_to(request); });
}

}  // namespace zintra_test_support::systemone_fake
