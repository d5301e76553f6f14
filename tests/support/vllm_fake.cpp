/*
 * Answers chat-style embedding requests with a small vector derived from the messages, as a list
 * of numbers or as base64. The handler requires a "messages" field, has embedding_for reduce it to
 * three numbers, and converts those only when base64 was asked for. No state is kept between
 * requests.
 */
#include "support/vllm_fake.hpp"

#include <cstring>

#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::vllm_fake {

// Totals run over all messages. One message with the text part "Hi" and one image part gives {2,
// 2, 72}: two parts, two bytes of text, and 72 for "H".
Json embedding_for(const Json& messages) {
  double parts = 0, length = 0, first = 0;
  for (const auto& message : messages) {
    if (!message.is_object() || !message.contains("content")) continue;
    for (const auto& part : message["content"]) {
      ++parts;
      if (part.value("type", std::string()) != "text") continue;
      const std::string text = part.value("text", std::string());
      // Zero means that no character has been taken yet, and empty texts are passed over. The cast
      // to unsigned char keeps bytes above 127 from turning negative.
      if (first == 0 && !text.empty()) first = static_cast<unsigned char>(text[0]);
      length += static_cast<double>(text.size());
    }
  }
  return Json::array({parts, length, first});
}

// embeddings_reply does not produce this by itself; it is for a test to serve.
Reply rate_limited_reply() {
  return Reply::json({{"object", "error"},
                      {"message", "Too many requests."},
                      {"type", "TooManyRequestsError"},
                      {"param", nullptr},
                      {"code", 429}},
                     429)
      .with_header("retry-after", "0");
}

Reply embeddings_reply(const RecordedRequest& request) {
  if (!request.json || !request.json->is_object() || !request.json->contains("messages"))
    return Reply::json({{"object", "error"}, {"message", "Field required: messages"}, {"type", "BadRequestError"},
                        {"param", nullptr}, {"code", 400}},
                       400);
  const Json& body = *request.json;
  Json embedding = embedding_for(body["messages"]);
  if (body.value("encoding_format", std::string()) == "base64") {
    std::string bytes;
    for (const auto& value : embedding) {
      // The numbers are narrowed to 4-byte floats before their bytes are copied, so the three
      // values make 12 bytes, or 16 base64 characters.
      const float f = value.get<float>();
      char raw[4];
      std::memcpy(raw, &f, 4);  // this host is little-endian, as the wire is
      bytes.append(raw, 4);
    }
    embedding = zintra_core::text::base64_encode(bytes);
  }
  return Reply::json({{"id", "embd-7f1c2a"},
                      {"object", "list"},
                      {"created", 1765900000},
                      {"model", body.value("model", std::string())},
                      {"data", Json::array({{{"index", 0}, {"object", "embedding"}, {"embedding", std::move(embedding)}}})},
                      {"usage", {{"prompt_tokens", 7}, {"total_tokens", 7}, {"completion_tokens", 0}, {"prompt_tokens_details", nullptr}}}});
}

void add_routes(FakeServer& server, const std::string& prefix) {
  server.on("POST", prefix + "/embeddings", [](const RecordedRequest& request) { return embeddings_reply(request); });
}

}  // namespace zintra_test_support::vllm_fake
