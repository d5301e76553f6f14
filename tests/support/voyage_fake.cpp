/*
 * Serves three embedding routes through one handler, which uses the path to choose the input field
 * and the reply's shape. Vectors are computed from positions rather than content, so a test can
 * check that results are matched to the right input or chunk. A model name can script an error
 * status, and drop makes a reply shorter than its request.
 */
#include "support/voyage_fake.hpp"

namespace zintra_test_support::voyage_fake {

Json embedding(std::size_t index) { return Json::array({0.5 + static_cast<double>(index), 0.25, 0.0}); }
Json chunk_embedding(std::size_t document, std::size_t chunk) {
  return Json::array({0.5 + static_cast<double>(document), 0.25 + static_cast<double>(chunk), 0.0});
}

Reply error_reply(int status) {
  Reply reply = Reply::json({{"detail", "The request failed with status " + std::to_string(status) + "."}}, status);
  if (status == 429) reply.with_header("retry-after", "0");
  return reply;
}

Reply embed_reply(const std::string& path, const RecordedRequest& request, std::size_t drop) {
  const bool context = path.ends_with("/contextualizedembeddings");
  const char* input_name = context || path.ends_with("/multimodalembeddings") ? "inputs" : "input";
  if (!request.json || !request.json->is_object() || !request.json->contains("model") || !request.json->contains(input_name))
    return Reply::json({{"detail", std::string("Request body is missing '") + input_name + "' or 'model'."}}, 400);
  const Json& body = *request.json;
  const std::string model = body["model"].is_string() ? body["model"].get<std::string>() : "";
  if (model.starts_with("status-")) return error_reply(std::stoi(model.substr(7)));
  Json inputs = body[input_name];
  // A single string is treated as a list of one, so the loop below handles both forms.
  if (inputs.is_string()) inputs = Json::array({inputs});
  // Leaves out the last drop entries: three inputs with drop 2 yield one result. The size
  // comparison keeps the unsigned subtraction from wrapping, so a drop as large as the list yields
  // none.
  const std::size_t count = inputs.is_array() && inputs.size() > drop ? inputs.size() - drop : 0;
  Json data = Json::array();
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (context) {
      Json chunks = Json::array();
      const std::size_t chunk_count = inputs[i].is_array() ? inputs[i].size() : 0;
      for (std::size_t j = 0; j < chunk_count; ++j)
        chunks.push_back({{"object", "embedding"}, {"embedding", chunk_embedding(i, j)}, {"index", j}});
      // Tokens are counted per chunk here and per input below, 2 each: documents of two and one
      // chunks give 6. Dropped inputs add nothing.
      tokens += 2 * chunk_count;
      data.push_back({{"object", "list"}, {"data", std::move(chunks)}, {"index", i}});
    } else {
      tokens += 2;
      data.push_back({{"object", "embedding"}, {"embedding", embedding(i)}, {"index", i}});
    }
  }
  Json reply = {{"object", "list"}, {"data", std::move(data)}, {"model", model}, {"usage", {{"total_tokens", tokens}}}};
  return Reply::json(std::move(reply));
}

void add_routes(FakeServer& server, const std::string& prefix) {
  for (const char* route : {"/embeddings", "/multimodalembeddings", "/contextualizedembeddings"}) {
    const std::string path = prefix + route;
    // path is captured by value because the handler outlives this loop and needs its own route to
    // choose the reply's shape.
    server.on("POST", path, [path](const RecordedRequest& request) { return embed_reply(path, request); });
  }
}

}  // namespace zintra_test_support::voyage_fake
