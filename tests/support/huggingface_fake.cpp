/*
 * Serves fixed feature-extraction replies: one handler factory checks the body, derives a
 * three-number vector from the text and nests it as the route requires, so tests can compute the
 * expected numbers through the same vector_of.
 */
#include "support/huggingface_fake.hpp"

namespace zintra_test_support::huggingface_fake {

namespace {

enum class Shape { pooled, batched, tokens };

Handler answer(Shape shape, Ms delay = Ms{0}) {
  return [shape, delay](const RecordedRequest& request) {
    // A request without a JSON body becomes null here, fails the object test below and gets the
    // 400.
    const Json body = request.json.value_or(Json());
    if (!body.is_object() || !body.contains("inputs") || !body["inputs"].is_string())
      return Reply::json({{"error", "Input should be a valid string"}, {"error_type", "Validation"}}, 400);
    const Json vector = vector_of(body["inputs"].get<std::string>());
    Json out;
    switch (shape) {
      case Shape::pooled: out = vector; break;
      case Shape::batched: out = Json::array({vector}); break;
      case Shape::tokens:
        out = Json::array();
        for (const Json& number : vector) out.push_back(Json::array({number}));
        break;
    }
    Reply reply = Reply::json(out);
    reply.head_delay = delay;
    return reply;
  };
}

}  // namespace

Json vector_of(const std::string& text) {
  // Going through unsigned char keeps bytes above 127 positive. "Hi" gives [2, 0.72, 0.25], since
  // 'H' is 72; an empty text gives 0 instead of reading a missing byte.
  const double first = text.empty() ? 0.0 : static_cast<double>(static_cast<unsigned char>(text.front())) / 100.0;
  return Json::array({static_cast<double>(text.size()), first, 0.25});
}

void add_routes(FakeServer& server) {
  server.on("POST", kPooledPath, answer(Shape::pooled));
  server.on("POST", kBatchedPath, answer(Shape::batched));
  server.on("POST", kTokensPath, answer(Shape::tokens));
  server.on("POST", kSlowPath, answer(Shape::pooled, kSlowDelay));
  server.on("POST", kOverloadedPath, [](const RecordedRequest&) {
    return Reply::json({{"error", "Model is overloaded"}, {"error_type", "overloaded"}}, 503);
  });
}

}  // namespace zintra_test_support::huggingface_fake
