#pragma once
// Shared by the request-processor tests: scripted invokers under chosen model ids, a function
// tool, outputs and error capture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../lm_invoker/lm_invoker_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"

namespace zintra_ridizirad::request_processor::testing {

using lm_invoker::testing::ScriptedLMInvoker;
using lm_invoker::testing::ScriptStep;
using zintra_core::Json;
using zintra_core::Kwargs;

// A scripted invoker of "openai/<model>" playing `steps`, with `tools`.
inline std::shared_ptr<ScriptedLMInvoker> scripted_invoker(std::string model, std::vector<ScriptStep> steps = {},
                                                           std::vector<schema::LMTool> tools = {}) {
  ScriptedLMInvoker::Options options;
  options.model_id = schema::ModelId{schema::ModelProvider::OPENAI, std::move(model), std::nullopt};
  options.script = std::move(steps);
  options.common.tools = std::move(tools);
  return ScriptedLMInvoker::create(std::move(options));
}

// A scripted invoker of "openai/<model>" whose one call outlasts its retry configuration's time
// limit: the invoker raises the retry's TimeoutError.
inline std::shared_ptr<ScriptedLMInvoker> timing_out_invoker(std::string model) {
  ScriptedLMInvoker::Options options;
  options.model_id = schema::ModelId{schema::ModelProvider::OPENAI, std::move(model), std::nullopt};
  options.script = {ScriptStep{.delay_seconds = 30.0}};
  options.common.retry_config = zintra_core::RetryConfig{.timeout = 0.01};
  return ScriptedLMInvoker::create(std::move(options));
}

// The texts `logger` logged at `level` while `logs` lived.
inline std::vector<std::string> logged_by(const zintra_core::logging::LogCapture& logs, const std::string& logger,
                                          zintra_core::logging::Level level) {
  std::vector<std::string> out;
  for (const auto& record : logs.records())
    if (record.logger == logger && record.level == level) out.push_back(record.text);
  return out;
}

inline std::shared_ptr<prompt_builder::PromptBuilder> user_prompt(std::string user_template = "{query}",
                                                                  std::string system_template = "") {
  return std::make_shared<prompt_builder::PromptBuilder>(std::move(system_template), std::move(user_template));
}

// A function tool named `name` that answers "done".
inline zintra_core::Tool processor_tool(std::string name, std::string description = "A tool.") {
  return zintra_core::Tool(std::move(name), std::move(description), Json{{"type", "object"}},
                           [](Json) -> zintra_core::Task<Json> { co_return "done"; });
}

// One step whose output asks for the tool `name`.
inline ScriptStep tool_call_step(std::string name = "lookup") {
  schema::LMOutput output;
  output.add_tool_call(schema::ToolCall{.id = "call-1", .name = std::move(name)});
  return ScriptStep::answer(std::move(output));
}

// The text of the user message the scripted invoker's `attempt` received.
inline std::string last_user_text(const ScriptedLMInvoker& invoker, std::size_t attempt = 0) {
  const Json messages = invoker.attempts().at(attempt).formatted_messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->value("role", "") == "user") return it->at("contents").at(0).get<std::string>();
  return "";
}

// The component name a span reports, if any.
inline std::optional<std::string> span_component_name(const observability::SpanData& span) {
  auto value = span.attribute(observability::SpanAttribute::COMPONENT_NAME);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// A record for model-class response schemas.
struct ProcessorWeatherRecord {
  std::string city;
  static ProcessorWeatherRecord from_json(const Json& value) { return {value.value("city", std::string())}; }
  Json to_json() const { return {{"city", city}}; }
  std::string repr() const { return "Weather(city='" + city + "')"; }
};

// What `call` raised as E (its message), or a test failure.
template <class E, class F>
std::string raised_message(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "nothing of the expected class was raised";
  return "";
}

}  // namespace zintra_ridizirad::request_processor::testing
