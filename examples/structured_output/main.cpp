// Structured output: the model answers with JSON that follows a schema, and the output holds it
// parsed.
//
// With OPENAI_API_KEY set it calls OpenAI; otherwise a loopback fake speaking the Responses API.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <variant>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"

#include "fake/openai_responses.hpp"

using zintra_core::Json;
using zintra_ridizirad::lm_invoker::OpenAILMInvoker;

// The fake model answers with JSON text, as the API does for a json_schema text format.
example_fake::Reply fake_openai(const example_fake::Request& request) {
  auto body = example_fake::openai::Json::parse(request.body);
  Json city = {{"name", "Oslo"}, {"country", "Norway"}, {"population", 717710}};
  return example_fake::openai::reply(body, example_fake::openai::Json::array({example_fake::openai::message_item(city.dump())}));
}

int main() {
  OpenAILMInvoker::Options options{.model_name = "gpt-4.1-mini"};
  std::optional<example_fake::FakeServer> fake;
  if (!std::getenv("OPENAI_API_KEY")) {
    fake.emplace(fake_openai);
    options.base_url = fake->base_url() + "/v1";
    options.api_key = zintra_core::SecretStr("sk-fake");
    std::cout << "(OPENAI_API_KEY is not set: using a loopback fake at " << options.base_url << ")\n";
  }

  options.common.response_schema = Json{
      {"title", "City"},
      {"type", "object"},
      {"properties",
       {{"name", {{"type", "string"}}}, {"country", {{"type", "string"}}}, {"population", {{"type", "integer"}}}}},
      {"required", {"name", "country", "population"}},
      {"additionalProperties", false}};
  auto invoker = OpenAILMInvoker::create(std::move(options));

  auto output = zintra_core::concurrency::syncify(invoker->invoke("The capital of Norway and its population?"));
  auto structured = output.structured_output();
  if (!structured) {
    std::cerr << "no structured output: " << output.repr() << "\n";
    return EXIT_FAILURE;
  }
  const Json& city = std::get<Json>(*structured);
  std::cout << city["name"].get<std::string>() << " (" << city["country"].get<std::string>()
            << "): " << city["population"].get<long>() << " inhabitants\n";
  return EXIT_SUCCESS;
}
