// The embedding routes of the Google fake: the Gemini API's :batchEmbedContents, Vertex AI's
// :embedContent, :batchEmbedContents and :predict, each answering in its own reply shape.
#include <string_view>

#include "support/google_fake.hpp"

namespace zintra_test_support::google_fake {

namespace {

// The parts of a Content as the fake reads them.
std::size_t parts_of(const Json& content) {
  // Anything but an object with a parts array counts as zero parts, so a malformed content still
  // gets an embedding instead of an error.
  return content.is_object() && content.contains("parts") && content["parts"].is_array() ? content["parts"].size() : 0;
}

// Callers pass whichever object carries the setting in their own request shape: the entry itself,
// embedContentConfig or parameters. A missing or non-integer value gives the default, while zero
// or a negative number passes through and yields an empty vector.
int dimensions_of(const Json& settings) {
  if (settings.is_object())
    if (auto it = settings.find("outputDimensionality"); it != settings.end() && it->is_number_integer())
      return it->get<int>();
  return kEmbeddingDimensions;
}

Reply limited(const RecordedRequest&) { return rate_limited_reply(); }

Reply refused(const std::string& message) { return error_reply(400, "INVALID_ARGUMENT", message); }

Reply gemini_batch(const RecordedRequest& request) {
  // A request without JSON becomes null here, fails the object test and is answered with 400. The
  // tests must come before the lookups, because operator[] on a const value must not be given a
  // missing key.
  const Json body = request.json.value_or(Json());
  if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array())
    return refused("requests is required.");
  Json embeddings = Json::array();
  const Json& requests = body["requests"];
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Json& entry = requests[i];
    // One bad entry refuses the whole batch, and the embeddings built so far are dropped.
    if (!entry.is_object() || !entry.contains("content") || !entry.contains("model"))
      return refused("Each request needs a content and a model.");
    // The position goes into the values, so a reply in the wrong order shows: with one part each,
    // entry 0 starts at 1.0625 and entry 1 at 2.0625.
    embeddings.push_back({{"values", embedding_values(i, parts_of(entry["content"]), dimensions_of(entry))}});
  }
  return Reply::json({{"embeddings", std::move(embeddings)}});
}

Reply vertex_single(const RecordedRequest& request) {
  const Json body = request.json.value_or(Json());
  if (!body.is_object() || !body.contains("content")) return refused("content is required.");
  const Json settings = body.value("embedContentConfig", Json::object());
  return Reply::json({{"embedding", {{"values", embedding_values(0, parts_of(body["content"]), dimensions_of(settings))}}},
                      {"usageMetadata", {{"promptTokenCount", 3}, {"totalTokenCount", 3}}},
                      {"truncated", false}});
}

Reply vertex_batch(const RecordedRequest& request) {
  const Json body = request.json.value_or(Json());
  if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array())
    return refused("requests is required.");
  Json embeddings = Json::array();
  const Json& requests = body["requests"];
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The settings sit one level deeper than in gemini_batch, and a request without content is
    // embedded with zero parts rather than refused.
    const Json settings = requests[i].value("embedContentConfig", Json::object());
    embeddings.push_back({{"values", embedding_values(i, parts_of(requests[i].value("content", Json())), dimensions_of(settings))}});
  }
  return Reply::json({{"embeddings", std::move(embeddings)}});
}

Reply vertex_predict(const RecordedRequest& request) {
  const Json body = request.json.value_or(Json());
  if (!body.is_object() || !body.contains("instances") || !body["instances"].is_array())
    return refused("instances is required.");
  // One parameters object serves all instances, so they share the same dimensions.
  const Json parameters = body.value("parameters", Json::object());
  Json predictions = Json::array();
  const Json& instances = body["instances"];
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (!instances[i].is_object() || !instances[i].contains("content") || !instances[i]["content"].is_string())
      return refused("Each instance needs a text content.");
    // An instance holds plain text instead of a Content, so it counts as exactly one part.
    predictions.push_back(
        {{"embeddings",
          {{"values", embedding_values(i, 1, dimensions_of(parameters))},
           {"statistics", {{"token_count", 2}, {"truncated", false}}}}}});
  }
  return Reply::json({{"predictions", std::move(predictions)}, {"metadata", {{"billableCharacterCount", 10}}}});
}

}  // namespace

Reply rate_limited_reply() {
  return error_reply(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota).").with_header("retry-after", "7");
}

// Index 1 with one part gives 2.3125 at j = 2: 2 + 0.25 + 0.0625. Each term is a multiple of 1/16,
// which a double holds exactly, so results can be compared for equality.
Json embedding_values(std::size_t index, std::size_t parts, int dimensions) {
  Json values = Json::array();
  for (int j = 0; j < dimensions; ++j)
    values.push_back(static_cast<double>(index + 1) + 0.125 * j + 0.0625 * static_cast<double>(parts));
  return values;
}

// Values run from -1.0 to 0.999 and depend only on the two positions: i = 1, j = 0 gives 7919 %
// 2000 = 1919, hence about 0.919.
std::string embeddings_body(std::size_t count, int dimensions) {
  Json embeddings = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json values = Json::array();
    for (int j = 0; j < dimensions; ++j) values.push_back(0.001 * static_cast<double>((i * 7919 + j * 104729) % 2000) - 1.0);
    embeddings.push_back({{"values", std::move(values)}});
  }
  return Json{{"embeddings", std::move(embeddings)}}.dump();
}

void add_embed_routes(FakeServer& server, const Wrap& wrap) {
  // An empty wrap leaves the handler as it is.
  auto w = [&](Handler h) { return wrap ? wrap(std::move(h)) : h; };
  const std::string gemini = "/v1beta/models/";
  const std::string vertex = std::string("/v1beta1/projects/") + kProject + "/locations/" + kLocation +
                             "/publishers/google/models/";
  // The handlers never look at the model, so the action at the end of the path alone picks the
  // reply shape.
  for (const char* model : {kEmbedModel, kMultimodalEmbedModel, kMaasEmbedModel, kTextEmbedModel}) {
    server.on("POST", gemini + model + ":batchEmbedContents", w(gemini_batch));
    server.on("POST", vertex + model + ":embedContent", w(vertex_single));
    server.on("POST", vertex + model + ":batchEmbedContents", w(vertex_batch));
    server.on("POST", vertex + model + ":predict", w(vertex_predict));
  }
  server.on("POST", gemini + "rate-limited:batchEmbedContents", w(limited));
  server.on("POST", vertex + "rate-limited:embedContent", w(limited));
}

}  // namespace zintra_test_support::google_fake
