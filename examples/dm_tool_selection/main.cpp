// Tool selection by a decision model: of many tools, only those relevant to the conversation are
// kept (one yes/no question per tool, all asked in one decision request), so that an LM call
// sends only those.
//
// With OPENAI_API_KEY set it calls OpenAI's Decisions API; otherwise a loopback fake speaking it.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/tool_selector/dm_tool_selector.hpp"

#include "fake/fake_server.hpp"

#include <nlohmann/json.hpp>

using zintra_core::Json;
using zintra_ridizirad::dm_invoker::OpenAIDMInvoker;
using zintra_ridizirad::schema::Message;
using zintra_ridizirad::tool_selector::DMToolSelector;

// The fake POST /v1/decisions: each question names its candidate tool; weather tools are relevant.
example_fake::Reply fake_openai(const example_fake::Request& request) {
  auto body = nlohmann::ordered_json::parse(request.body);
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  auto answer = [&](const nlohmann::ordered_json& name, const nlohmann::ordered_json& question) {
    bool relevant = question.dump().find("weather") != std::string::npos;
    answers.push_back({{"type", "predicate"}, {"name", name}, {"probability", relevant ? 0.93 : 0.04}});
  };
  const auto& questions = body["questions"];
  if (questions.is_array()) {
    for (const auto& q : questions) answer(q["name"], q);
  } else {
    for (auto it = questions.begin(); it != questions.end(); ++it) answer(it.key(), it.value());
  }
  nlohmann::ordered_json reply = {
      {"answers", answers}, {"model", body["model"]},
      {"usage", {{"input_tokens", 120}, {"input_tokens_details", {{"cache_write_tokens", 0}, {"cached_tokens", 0}}},
                 {"output_tokens", 8}, {"output_tokens_details", {{"reasoning_tokens", 0}}}, {"total_tokens", 128}}}};
  return {.body = reply.dump()};
}

zintra_core::Tool tool(const std::string& name, const std::string& description) {
  return zintra_core::Tool(name, description,
                           Json{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}});
}

int main() {
  OpenAIDMInvoker::Options options{.model_name = "gpt-6-luna"};
  std::optional<example_fake::FakeServer> fake;
  if (!std::getenv("OPENAI_API_KEY")) {
    fake.emplace(fake_openai);
    options.api_key = zintra_core::SecretStr("sk-fake");
    options.model_kwargs = {{"base_url", fake->base_url() + "/v1"}};
    std::cout << "(OPENAI_API_KEY is not set: using a loopback fake at " << fake->base_url() << ")\n";
  }
  DMToolSelector selector(OpenAIDMInvoker::create(std::move(options)), /*threshold=*/0.5);

  std::vector<zintra_core::Tool> tools = {
      tool("get_weather", "The current weather of a city."),
      tool("send_email", "Sends an email."),
      tool("weather_forecast", "The weather forecast of a city for the next days."),
      tool("convert_currency", "Converts an amount between currencies."),
  };
  std::vector<Message> conversation = {Message::user("Should I take an umbrella in Bergen tomorrow?")};

  auto selected = zintra_core::concurrency::syncify(selector.select(conversation, tools, 3));
  std::cout << "selected " << selected.size() << " of " << tools.size() << " tools:";
  for (const auto& t : selected) std::cout << " " << t.name();
  std::cout << "\n";
  return selected.empty() ? EXIT_FAILURE : EXIT_SUCCESS;
}
