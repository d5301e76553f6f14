// Quickstart: what the library does today, end to end without a network.
//
//   scripts/run-example.sh
//
// It parses model ids, builds a conversation and an output the way an invoker returns one, shows
// the typed error a caller catches when a model id is wrong, and calls a model through the OpenAI
// Responses invoker, streaming its answer: OpenAI itself when OPENAI_API_KEY is set, otherwise the
// examples' loopback fake of the Responses API (no network), which it says on screen.
//
// The standalone example projects beside this file (one directory each) show the rest: tools,
// structured output, embeddings, decisions, Bedrock, catalogs and realtime sessions.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/version.hpp"

#include "fake/openai_responses.hpp"

namespace schema = zintra_ridizirad::schema;
namespace exceptions = zintra_ridizirad::exceptions;
using zintra_ridizirad::lm_invoker::OpenAILMInvoker;

// The fake model's answer.
example_fake::Reply fake_openai(const example_fake::Request& request) {
  auto body = example_fake::openai::Json::parse(request.body);
  auto answer = example_fake::openai::message_item("Hello there, nice to meet you!");
  return example_fake::openai::reply(body, example_fake::openai::Json::array({answer}));
}

// Calls a model and prints its answer as it streams in.
void call_a_model() {
  OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1-mini";
  std::optional<example_fake::FakeServer> fake;
  if (std::getenv("OPENAI_API_KEY")) {
    std::cout << "\nCalling OpenAI (" << options.model_name << ") with the key in OPENAI_API_KEY:\n";
  } else {
    fake.emplace(fake_openai);
    options.base_url = fake->base_url() + "/v1";
    options.api_key = zintra_core::SecretStr("sk-fake");
    std::cout << "\nOPENAI_API_KEY is not set: calling the loopback fake OpenAI server at " << options.base_url
              << " (no network, a scripted answer):\n";
  }
  auto invoker = OpenAILMInvoker::create(std::move(options));
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_handler([](const zintra_core::schema::Event& event) -> zintra_core::Task<void> {
    if (event.type == "response" && event.value.is_string()) std::cout << event.value.get<std::string>() << std::flush;
    co_return;
  });
  auto output = zintra_core::concurrency::syncify(invoker->invoke("Say hello in five words.", {.event_emitter = emitter}));
  std::cout << "\n" << output.repr() << "\n";
}

int main() {
  std::cout << "zintra_ridizirad " << zintra_ridizirad::version() << "\n\n";

  for (const char* text : {"openai/gpt-5-nano", "azure-openai/https://example.openai.azure.com:gpt-4o",
                           "anthropic/claude-sonnet-4-5"}) {
    auto id = schema::ModelId::from_string(text);
    std::cout << text << "\n  -> " << id.repr() << "\n";
  }

  auto question = schema::Message::user("What is the capital of France?");
  std::cout << "\n" << question.repr() << "\n";

  schema::LMOutput output;
  output.add_text("Paris.");
  output.add_tool_call(schema::ToolCall{.id = "call_1", .name = "lookup", .args = {{"city", "Paris"}}});
  std::cout << "\n" << output.repr() << "\n";

  try {
    schema::ModelId::from_string("no-such-provider/model");
  } catch (const zintra_core::ValueError& e) {
    std::cout << "\n" << e.class_name() << ": " << e.what() << "\n";
  }

  // Library errors carry a stable code and, for transient failures, a retryable hint.
  exceptions::ProviderRateLimitError limited(exceptions::InvokerErrorArgs{.class_name = "OpenAILMInvoker"});
  std::cout << limited.class_name() << " [" << limited.code().value_or("") << "] retryable="
            << (limited.retryable() ? "true" : "false") << ": " << limited.what() << "\n";

  call_a_model();
  return 0;
}
