#pragma once
// Shared by the OpenAI invoker tests: an invoker subclass that opens the protected hooks, and
// helpers for messages and outputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/lm_invoker/azure_openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker::testing {

using zintra_core::Json;
using zintra_core::Kwargs;

// OpenAILMInvoker with its hooks open to the tests.
class OpenHooksInvoker : public OpenAILMInvoker {
 public:
  using OpenAILMInvoker::OpenAILMInvoker;
  static std::shared_ptr<OpenHooksInvoker> create(Options options) { return make<OpenHooksInvoker>(std::move(options)); }

  using OpenAILMInvoker::build_embedded_error;
  using OpenAILMInvoker::do_count_input_tokens;
  using OpenAILMInvoker::format_messages;
  using OpenAILMInvoker::handle_system_message;
  using OpenAILMInvoker::process_standard_output;
  using OpenAILMInvoker::process_streaming_output;
  using OpenAILMInvoker::read_plain_reply;
  using OpenAILMInvoker::transform_mcp_connector_auth;
  using PersistentClientLMInvoker::client_kwargs;
};

inline OpenAILMInvoker::Options options_for(std::string model = "gpt-4.1-mini") {
  OpenAILMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = zintra_core::SecretStr("sk-test-key");
  return options;
}

// The built-in "tools" as JSON: every entry, unresolved authorizations left as they stand (null).
inline Json builtin_tools(const BaseLMInvoker& invoker) {
  Json out = Json::array();
  if (const auto* tools = invoker.builtin_config().handle<ResponsesTools>("tools"))
    for (const auto& tool : *tools) out.push_back(tool.entry);
  return out;
}

inline schema::Message message(schema::MessageRole role, std::vector<schema::MessageContent> contents) {
  schema::Message m;
  m.role = role;
  m.contents = std::move(contents);
  return m;
}

inline std::shared_ptr<schema::Attachment> attachment(std::string data, std::string mime_type, std::string filename) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime_type);
  a->filename = std::move(filename);
  return a;
}

// A record type for model-class response schemas.
struct WeatherRecord {
  std::string city;
  static WeatherRecord from_json(const Json& value) { return {value.value("city", std::string())}; }
  Json to_json() const { return {{"city", city}}; }
  std::string repr() const { return "Weather(city='" + city + "')"; }
};
inline schema::ModelClass weather_model() {
  return schema::ModelClass::of<WeatherRecord>(
      "Weather", Json{{"title", "Weather"}, {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

// An output's JSON form without what differs between two calls of the same content: the duration
// (per call), citation ids and generated attachment names (random per parse).
inline Json comparable_output(const schema::LMOutput& output) {
  Json json = output.to_json();
  json.erase("duration");
  std::vector<Json*> stack{&json};
  while (!stack.empty()) {
    Json* node = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      if (node->contains("content") && node->contains("metadata") && node->contains("score")) node->erase("id");
      if (node->contains("mime_type") && node->contains("data")) node->erase("filename");
      for (auto& [key, value] : node->items()) stack.push_back(&value);
    } else if (node->is_array()) {
      for (auto& value : *node) stack.push_back(&value);
    }
  }
  return json;
}

}  // namespace zintra_ridizirad::lm_invoker::testing
