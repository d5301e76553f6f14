/*
 * Builds embed replies from the request alone, with no state between calls, so a test can work out
 * the expected vectors itself. embed_reply() settles the errors first, then makes the vectors,
 * cuts them if asked and places them under one embedding type. The route uses it without a cut; a
 * test that wants too few vectors calls it from a handler of its own.
 */
#include "support/cohere_fake.hpp"

#include <algorithm>

namespace zintra_test_support::cohere_fake {

// The offset of 0.5 keeps the first element from being zero, so text 0 and image 0 differ in sign.
// All values are exact in binary and survive a JSON round trip.
Json text_embedding(std::size_t index) { return Json::array({0.5 + static_cast<double>(index), 0.25, 0.0}); }
Json image_embedding(std::size_t index) { return Json::array({-(0.5 + static_cast<double>(index)), 0.0, 0.25}); }

Reply error_reply(int status) {
  Reply reply = Reply::json({{"id", "err-5f1d"}, {"message", "The request failed with status " + std::to_string(status) + "."}}, status);
  // A client that honours the header retries at once, which keeps retry tests fast.
  if (status == 429) reply.with_header("retry-after", "0");
  return reply;
}

Reply embed_reply(const RecordedRequest& request, std::size_t drop) {
  if (!request.json || !request.json->is_object() || !request.json->contains("model"))
    return Reply::json({{"id", "err-0"}, {"message", "model is required"}}, 400);
  const Json& body = *request.json;
  const std::string model = body["model"].is_string() ? body["model"].get<std::string>() : "";
  // Checked before the inputs are read, so such a model fails for any input; "status-503" leaves
  // "503" after its 7-character prefix. The rest must be a number, or std::stoi throws.
  if (model.starts_with("status-")) return error_reply(std::stoi(model.substr(7)));
  const Json texts = body.contains("texts") && body["texts"].is_array() ? body["texts"] : Json::array();
  const Json images = body.contains("images") && body["images"].is_array() ? body["images"] : Json::array();
  Json vectors = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) vectors.push_back(text_embedding(i));
  for (std::size_t j = 0; j < images.size(); ++j) vectors.push_back(image_embedding(j));
  // Vectors go from the end, images before texts: 2 texts and 1 image with `drop` 2 leave text 0.
  // A `drop` beyond the count stops at an empty list, and "texts" is still echoed in full.
  for (std::size_t k = 0; k < drop && !vectors.empty(); ++k) vectors.erase(vectors.end() - 1);
  // A request without an "embedding_types" list gets floats.
  bool wants_float = true;
  if (body.contains("embedding_types") && body["embedding_types"].is_array()) {
    const auto& types = body["embedding_types"];
    wants_float = std::find(types.begin(), types.end(), Json("float")) != types.end();
  }
  Json embeddings = Json::object();
  if (wants_float) {
    embeddings["float"] = vectors;
  } else {
    Json int8 = Json::array();
    // One fixed triple per vector that is left, so the count follows `drop` here too.
    for (std::size_t k = 0; k < vectors.size(); ++k) int8.push_back(Json::array({1, 2, 3}));
    embeddings["int8"] = std::move(int8);
  }
  Json image_records = Json::array();
  for (std::size_t j = 0; j < images.size(); ++j)
    image_records.push_back({{"width", 1}, {"height", 1}, {"format", "png"}, {"bit_depth", 8}});
  Json reply = {{"id", "emb-7c1e"},
                {"embeddings", std::move(embeddings)},
                {"texts", texts},
                {"meta", {{"api_version", {{"version", "2"}}}, {"billed_units", {{"input_tokens", 3 * texts.size()}, {"images", images.size()}}}}},
                {"response_type", "embeddings_by_type"}};
  if (!images.empty()) reply["images"] = std::move(image_records);
  return Reply::json(std::move(reply));
}

void add_routes(FakeServer& server, const std::string& prefix) {
  server.on("POST", prefix + "/v2/embed", [](const RecordedRequest& request) { return embed_reply(request); });
}

}  // namespace zintra_test_support::cohere_fake
