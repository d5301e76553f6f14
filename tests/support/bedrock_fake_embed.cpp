// The Bedrock fake's embedding models on InvokeModel (Cohere Embed, Titan Text Embeddings,
// TwelveLabs Marengo) and the inference profile that names a Cohere model.
#include <string>

#include "support/bedrock_fake.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_test_support::bedrock_fake {

// The divisors are powers of two, so no element is rounded. For "ab" the bytes sum to 97 + 98 =
// 195, which gives [2, 24.375, 24.25].
Json embedding_of(const std::string& input) {
  // Distinct per input and exact in binary, so vectors compare equal after a round trip.
  double sum = 0;
  // Reading bytes as unsigned makes 0x80 and above add 128 to 255, whether or not the platform's
  // char is signed.
  for (unsigned char c : input) sum += c;
  // front() is undefined on an empty string, so the empty input takes 0.0 and its vector is all
  // zeros.
  return Json::array({static_cast<double>(input.size()), sum / 8.0, input.empty() ? 0.0 : input.front() / 4.0});
}

// The error type header holds more than the bare name: a colon and a URI follow it, so a client
// has to cut at the first colon to get "ThrottlingException" and the like.
Reply error_reply(const std::string& type, const std::string& message, int status) {
  return Reply::json({{"message", message}}, status)
      .with_header("x-amzn-ErrorType", type + ":http://internal.amazon.com/coral/com.amazon.bedrock/")
      .with_header("x-amzn-RequestId", "fake-request-id");
}

void add_signed(FakeServer& server, const std::string& method, const std::string& path, Handler handler,
                const std::string& secret) {
  // The secret and the handler are captured by value because the route runs long after the
  // arguments of this call are gone.
  server.on(method, path, [secret, handler = std::move(handler)](const RecordedRequest& r) {
    // A refused request never reaches the handler, so the handlers below look only at the body.
    if (auto refused = refusal(r, secret)) return *refused;
    return handler(r);
  });
}

// An ARN contains slashes, which would split the path into more segments; quoting has to match the
// client's encoding or the route is not found.
std::string profile_path(const std::string& identifier) {
  return "/inference-profiles/" + zintra_clients::transport::quote(identifier, "");
}

namespace {

std::string invoke_path(const std::string& model) {
  return "/model/" + zintra_clients::transport::quote(model, "") + "/invoke";
}

Reply answer(Json body) { return Reply::json(std::move(body)).with_header("x-amzn-RequestId", "fake-request-id"); }

Reply malformed() { return error_reply("ValidationException", "Malformed input request, please reformat your input and try again.", 400); }

// Answers one vector per text, in the order of "texts"; a single element that is no string refuses
// the whole request.
Reply cohere(const RecordedRequest& r) {
  if (!r.json || !r.json->is_object() || !(*r.json)["texts"].is_array()) return malformed();
  Json vectors = Json::array();
  for (const Json& text : (*r.json)["texts"]) {
    if (!text.is_string()) return malformed();
    vectors.push_back(embedding_of(text.get<std::string>()));
  }
  // The presence of the key picks the reply form, not its content: an empty list still gives the
  // by-type form, with an empty "embeddings" object.
  if (r.json->contains("embedding_types")) {
    // One member per type asked for; the integer types as whole numbers.
    Json by_type = Json::object();
    for (const Json& type : (*r.json)["embedding_types"]) {
      if (!type.is_string()) return malformed();
      // Each type starts from its own copy of the float vectors, so the conversion for one type
      // leaves the next one unaffected.
      Json typed = vectors;
      // Any name but "float" is treated as an integer type. The fraction is cut off and the
      // remainder by 128 keeps the value in int8 range: "ab" becomes [2, 24, 24], and a length of
      // 300 becomes 44.
      if (type != "float")
        for (Json& vector : typed)
          for (Json& element : vector) element = static_cast<int>(element.get<double>()) % 128;
      by_type[type.get<std::string>()] = std::move(typed);
    }
    return answer({{"id", "emb-fake"}, {"texts", (*r.json)["texts"]}, {"embeddings", by_type}, {"response_type", "embeddings_by_type"}});
  }
  return answer({{"embeddings", vectors}, {"id", "emb-fake"}, {"response_type", "embeddings_floats"}, {"texts", (*r.json)["texts"]}});
}

Reply titan(const RecordedRequest& r) {
  if (!r.json || !r.json->is_object() || !(*r.json)["inputText"].is_string()) return malformed();
  const std::string text = (*r.json)["inputText"];
  // Only an exact match is refused, so a test can make one text of several fail while the others
  // succeed.
  if (text == kFailingText) return error_reply("ValidationException", "Input text is refused.", 400);
  const Json vector = embedding_of(text);
  // The same vector appears under both members, so a client may read either; the token count is a
  // fixed 3 whatever the text.
  return answer({{"embedding", vector}, {"embeddingsByType", {{"float", vector}}}, {"inputTextTokenCount", 3}});
}

// "inputType" decides which input is read. An image is not decoded: its base64 string is embedded
// as text, so "QUJD" gives [4, 38.5, 20.25]. A missing or different "inputType" is malformed.
Reply marengo(const RecordedRequest& r) {
  if (!r.json || !r.json->is_object()) return malformed();
  const Json& body = *r.json;
  std::string input;
  if (body.value("inputType", "") == "text" && body["inputText"].is_string()) {
    input = body["inputText"];
  } else if (body.value("inputType", "") == "image" && body["mediaSource"]["base64String"].is_string()) {
    input = body["mediaSource"]["base64String"];
  } else {
    return malformed();
  }
  return answer({{"data", Json::array({{{"embedding", embedding_of(input)}}})}});
}

}  // namespace

// Each handler is wrapped first and signed second, so `wrap` sees only requests that have passed
// refusal().
void add_embedding_routes(FakeServer& server, const std::string& secret, const std::function<Handler(Handler)>& wrap) {
  // Capturing by reference is enough here, since `route` is used only before this function
  // returns; add_signed() makes the copies that last.
  auto route = [&](const std::string& method, const std::string& path, Handler handler) {
    add_signed(server, method, path, wrap(std::move(handler)), secret);
  };
  route("POST", invoke_path(kCohereModel), cohere);
  route("POST", invoke_path(kCohereProfileArn), cohere);
  route("POST", invoke_path(kTitanModel), titan);
  route("POST", invoke_path(kMarengoModel), marengo);
  route("POST", invoke_path(kThrottledTitanModel), [](const RecordedRequest&) {
    return error_reply("ThrottlingException", "Too many requests, please wait before trying again.", 429);
  });
  route("POST", invoke_path(kInvalidTitanModel), [](const RecordedRequest&) {
    return error_reply("ValidationException", "Malformed input request: #: extraneous key [foo] is not permitted, please reformat your input and try again.", 400);
  });
  // A well-formed success without the vector, which a client has to detect itself because no error
  // status tells it.
  route("POST", invoke_path(kBareTitanModel), [](const RecordedRequest&) { return answer({{"inputTextTokenCount", 3}}); });
  route("POST", invoke_path(kBareMarengoModel), [](const RecordedRequest&) { return answer(Json::object()); });
  // Registered under the full ARN, not the short id. The modelArn below spells out the value of
  // kCohereModel, so a change to that constant has to be made there too.
  route("GET", profile_path(kCohereProfileArn), [](const RecordedRequest&) {
    return answer({{"inferenceProfileName", "cohere-profile"},
                   {"inferenceProfileArn", kCohereProfileArn},
                   {"inferenceProfileId", "cohere1"},
                   {"models", Json::array({{{"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3"}}})},
                   {"status", "ACTIVE"},
                   {"type", "APPLICATION"}});
  });
}

}  // namespace zintra_test_support::bedrock_fake
