// Embeddings with a vector fuser: a document given as a tuple (its title and its body) is embedded
// piece by piece and the pieces' vectors are fused into one, here a weighted average.
//
// With OPENAI_API_KEY set it calls OpenAI; otherwise a loopback fake speaking the embeddings API.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"

#include "fake/fake_server.hpp"

#include <nlohmann/json.hpp>

using zintra_core::Json;
using zintra_ridizirad::em_invoker::OpenAIEMInvoker;
using zintra_ridizirad::schema::EMContent;
using zintra_ridizirad::schema::EMContentItem;

// float32 values, little-endian, in base64: the form the API sends for encoding_format "base64".
std::string float32_base64(const std::vector<float>& values) {
  return example_fake::base64({reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)});
}

// The fake POST /v1/embeddings: a small vector per input, made from the input's text.
example_fake::Reply fake_openai(const example_fake::Request& request) {
  auto body = nlohmann::ordered_json::parse(request.body);
  auto inputs = body["input"].is_array() ? body["input"] : nlohmann::ordered_json::array({body["input"]});
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : inputs[i].dump();
    std::vector<float> vector = {text.size() / 10.0f, (text.size() % 7) / 7.0f, 1.0f / (1 + text.size())};
    nlohmann::ordered_json embedding = vector;
    if (body.value("encoding_format", "float") == "base64") embedding = float32_base64(vector);
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embedding}});
  }
  nlohmann::ordered_json reply = {{"object", "list"}, {"data", data}, {"model", body["model"]},
                                  {"usage", {{"prompt_tokens", 8}, {"total_tokens", 8}}}};
  return {.body = reply.dump()};
}

int main() {
  OpenAIEMInvoker::Options options{.model_name = "text-embedding-3-small"};
  std::optional<example_fake::FakeServer> fake;
  if (!std::getenv("OPENAI_API_KEY")) {
    fake.emplace(fake_openai);
    options.base_url = fake->base_url() + "/v1";
    options.api_key = zintra_core::SecretStr("sk-fake");
    std::cout << "(OPENAI_API_KEY is not set: using a loopback fake at " << options.base_url << ")\n";
  }
  // The title counts for 30 %, the body for 70 %.
  options.common.vector_fuser = Json{{"type", "average"}, {"weights", {0.3, 0.7}}};
  auto embedder = OpenAIEMInvoker::create(std::move(options));

  EMContent document = std::vector<EMContentItem>{"Fjords of Norway", "Long, narrow inlets carved by glaciers ..."};
  auto vectors = zintra_core::concurrency::syncify(embedder->invoke({"a plain text", document}));
  for (const auto& vector : vectors) {
    double norm = 0;
    for (double x : vector) norm += x * x;
    std::cout << vector.size() << " dimensions, norm " << std::sqrt(norm) << "\n";
  }
  return vectors.size() == 2 ? EXIT_SUCCESS : EXIT_FAILURE;
}
