/*
 * Answers embedding requests with one computed vector per array element, picking the rate-limit
 * reply by model name and keeping no state between requests.
 */
#include "support/jina_fake.hpp"

#include <algorithm>

namespace zintra_test_support::jina_fake {

Json embedding_for(std::size_t index) {
  const double i = static_cast<double>(index);
  // These fractions are exact in binary, so tests can compare small indexes for equality: index 2
  // gives 2.5, 2.25, 2.125.
  return Json::array({i + 0.5, i + 0.25, i + 0.125});
}

Reply rate_limited_reply() {
  return Reply::json({{"detail", "Rate limit exceeded. Please try again later."}}, 429).with_header("retry-after", "0");
}

Reply embeddings_reply(const RecordedRequest& request, std::size_t drop) {
  if (!request.json || !request.json->is_object()) return Reply::json({{"detail", "Invalid JSON body"}}, 422);
  const Json& body = *request.json;
  const std::string model = body.value("model", std::string());
  if (model == "rate-limited") return rate_limited_reply();
  std::size_t inputs = body.contains("input") && body["input"].is_array() ? body["input"].size() : 0;
  // The count is unsigned, so the drop is capped first: two inputs with a drop of 3 leave 0 rather
  // than wrapping to a huge number.
  inputs -= std::min(drop, inputs);
  Json data = Json::array();
  for (std::size_t i = 0; i < inputs; ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embedding_for(i)}});
  return Reply::json({{"model", model},
                      {"object", "list"},
                      {"usage", {{"total_tokens", 4 * inputs}, {"prompt_tokens", 4 * inputs}}},
                      {"data", std::move(data)}});
}

void add_routes(FakeServer& server, const std::string& prefix) {
  server.on("POST", prefix + "/embeddings", [](const RecordedRequest& request) { return embeddings_reply(request); });
}

}  // namespace zintra_test_support::jina_fake
