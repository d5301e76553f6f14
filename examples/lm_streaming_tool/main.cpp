// An LM call that streams its answer and uses a tool: the model asks for the weather, the library
// runs get_weather and calls the model again with its result.
//
// With OPENAI_API_KEY set it calls OpenAI; otherwise a loopback fake speaking the Responses API.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"

#include "fake/openai_responses.hpp"

using zintra_core::Json;
using zintra_ridizirad::lm_invoker::OpenAILMInvoker;

// The fake model: a call of get_weather first, then an answer built on the tool's result.
example_fake::Reply fake_openai(const example_fake::Request& request) {
  auto body = example_fake::openai::Json::parse(request.body);
  bool has_tool_result = body["input"].dump().find("function_call_output") != std::string::npos;
  auto output = has_tool_result
                    ? example_fake::openai::message_item("It is sunny in Oslo, 24 degrees: a fine day for a walk.")
                    : example_fake::openai::function_call_item("get_weather", {{"city", "Oslo"}});
  return example_fake::openai::reply(body, example_fake::openai::Json::array({output}));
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

  options.common.tools = {zintra_core::schema::Tool::from_sync(
      "get_weather", "The current weather of a city.",
      Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}},
      [](const Json& args) -> Json {
        std::cout << "[get_weather(" << args.at("city").get<std::string>() << ")]\n";
        return "sunny, 24 degrees";
      })};
  auto invoker = OpenAILMInvoker::create(std::move(options));

  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_sync_handler([](const zintra_core::schema::Event& event) {
    if (event.type == "response" && event.value.is_string()) std::cout << event.value.get<std::string>() << std::flush;
  });

  // Up to three model calls: the tool runs between them.
  auto output = zintra_core::concurrency::syncify(
      invoker->invoke("What is the weather in Oslo? Answer in one sentence.", {.event_emitter = emitter, .max_calls = 3}));
  std::cout << "\n\nfinal text: " << output.text() << "\n";
  return output.text().empty() ? EXIT_FAILURE : EXIT_SUCCESS;
}
