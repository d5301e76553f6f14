// A catalog of LM invokers loaded from a CSV file (invokers.csv beside this file): each row names
// an invoker, its model id, where its key comes from and its configuration and prompt.
//
// A catalog file is trusted configuration, like a shell script: "${OPENAI_BASE_URL}" and
// "env:OPENAI_API_KEY" are read from the environment when the catalog is built.
//
// With OPENAI_API_KEY set it calls OpenAI; otherwise a loopback fake speaking the Responses API.
#include <cstdlib>
#include <iostream>
#include <optional>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

#include "fake/openai_responses.hpp"

using zintra_ridizirad::catalog::LMInvokerCatalog;

// The fake model answers after the system prompt it was given.
example_fake::Reply fake_openai(const example_fake::Request& request) {
  auto body = example_fake::openai::Json::parse(request.body);
  bool translate = request.body.find("French") != std::string::npos;
  std::string text = translate ? "Le chat dort sur le canapé." : "A cat is asleep.";
  return example_fake::openai::reply(body, example_fake::openai::Json::array({example_fake::openai::message_item(text)}));
}

int main() {
  std::optional<example_fake::FakeServer> fake;
  if (!std::getenv("OPENAI_API_KEY")) {
    fake.emplace(fake_openai);
    setenv("OPENAI_API_KEY", "sk-fake", 1);
    setenv("OPENAI_BASE_URL", (fake->base_url() + "/v1").c_str(), 1);
    std::cout << "(OPENAI_API_KEY is not set: using a loopback fake at " << fake->base_url() << ")\n";
  } else if (!std::getenv("OPENAI_BASE_URL")) {
    setenv("OPENAI_BASE_URL", "https://api.openai.com/v1", 1);
  }

  auto catalog = LMInvokerCatalog::from_csv(EXAMPLE_CATALOG_CSV);
  for (const auto& [name, invoker] : catalog.components()) std::cout << "catalog entry: " << name << "\n";

  const std::string text = "The cat, having eaten well, is now sleeping on the sofa.";
  for (const char* name : {"translator", "summarizer"}) {
    auto invoker = catalog.get(name);
    auto output = zintra_core::concurrency::syncify(invoker->prompt().invoke({{"text", text}}));
    std::cout << name << ": " << output.text() << "\n";
    if (output.text().empty()) return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
