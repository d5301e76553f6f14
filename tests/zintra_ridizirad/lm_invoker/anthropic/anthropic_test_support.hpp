#pragma once
// Shared by the Anthropic invoker tests: an invoker with its hooks open, options pointing at the
// loopback fake (support/anthropic_fake.hpp), and helpers for messages and outputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/anthropic_fake.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker::testing {

using zintra_core::Json;
using zintra_core::Kwargs;

class OpenAnthropicInvoker : public AnthropicLMInvoker {
 public:
  using AnthropicLMInvoker::AnthropicLMInvoker;
  static std::shared_ptr<OpenAnthropicInvoker> create(Options options) {
    return make<OpenAnthropicInvoker>(std::move(options));
  }
  using AnthropicLMInvoker::do_count_input_tokens;
  using AnthropicLMInvoker::do_get_context_window;
  using AnthropicLMInvoker::format_messages;
  using AnthropicLMInvoker::handle_system_message;
  using AnthropicLMInvoker::invoke_streaming;
  using AnthropicLMInvoker::process_standard_output;
  using AnthropicLMInvoker::read_plain_message;
  using AnthropicLMInvoker::process_input;
  using PersistentClientLMInvoker::client_kwargs;
};

inline constexpr const char* kTestKey = "sk-ant-test-key-0001";

// Options for `model` against `server` (no server: a base URL nothing listens on).
inline AnthropicLMInvoker::Options options_for(const zintra_test_support::FakeServer* server,
                                               std::string model = zintra_test_support::anthropic_fake::kModel) {
  AnthropicLMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = zintra_core::SecretStr(kTestKey);
  options.model_kwargs.set("base_url", server ? server->base_url() : std::string("http://127.0.0.1:9"));
  return options;
}

inline schema::Message message(schema::MessageRole role, std::vector<schema::MessageContent> contents) {
  schema::Message m;
  m.role = role;
  m.contents = std::move(contents);
  return m;
}

inline std::shared_ptr<schema::Attachment> attachment(std::string data, std::string mime_type) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime_type);
  a->filename = "file";
  return a;
}

// An output's JSON form without what differs between two calls of the same content: the
// duration and the citation chunks' ids (random per parse).
inline Json comparable_output(const schema::LMOutput& output) {
  Json json = output.to_json();
  json.erase("duration");
  for (auto& item : json["outputs"])
    if (item["type"] == "citation") item["output"].erase("id");
  return json;
}

}  // namespace zintra_ridizirad::lm_invoker::testing
