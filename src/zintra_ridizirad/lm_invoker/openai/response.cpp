// OpenAILMInvoker: a complete Responses API response (a standard reply, the response of a
// stream's terminal event, a batch result) into an LMOutput.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../json_members.hpp"
#include "../reply_members.hpp"
#include "reply_shape.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/provider/errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/schema/chunk.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_repair.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/reply_tool_call.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/utils/openai.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
namespace oai = openai_schema;

namespace {

const Json& null_json() {
  static const Json null = nullptr;
  return null;
}

const Json& field(const Json& object, const char* key) {
  const Json* found = detail::find_member(object, key);
  return found ? *found : null_json();
}

bool is_type(const Json& item, const char* type) {
  const Json& value = field(item, oai::Key::TYPE);
  return value.is_string() && value.get_ref<const std::string&>() == type;
}

// A field that must be text, or "" when it is absent or null.
std::string text_field(const Json& object, const char* key) {
  const Json& value = field(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The same, moved out of an object the caller gives up.
std::string take_text_field(Json& object, const char* key) {
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string();
  return std::move(it->get_ref<std::string&>());
}

std::optional<std::int64_t> count_field(const Json& object, const char* key) {
  const Json* found = detail::find_member(object, key);
  if (!found || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

}  // namespace

namespace openai_reply {

Json read_response_fields(std::string_view body) {
  using namespace std::literals;
  static constexpr std::string_view members[] = {"output"sv, "usage"sv, "status"sv, "error"sv, "incomplete_details"sv};
  return detail::read_reply_members(body, members);
}

}  // namespace openai_reply

const Json& OpenAILMInvoker::get_value(const Json& object, const char* key) { return field(object, key); }

schema::LMOutput OpenAILMInvoker::process_standard_output(const Json& response) const {
  openai_reply::check_response_shape(response);
  raise_for_embedded_error(response);
  schema::LMOutput output;
  process_output_components(response, output);
  return output;
}

schema::LMOutput OpenAILMInvoker::process_standard_reply(std::string_view body) const {
  const Json response =
      zintra_clients::provider::guard_memory("reading a reply as JSON", [&] { return openai_reply::read_response_fields(body); });
  return process_standard_output(response);
}

void OpenAILMInvoker::raise_for_embedded_error(const Json& response) const {
  const Json& status = get_value(response, oai::Key::STATUS);
  if (status.is_string() && status.get_ref<const std::string&>() == oai::ResponseStatus::FAILED)
    throw build_embedded_error(get_value(response, oai::Key::ERROR));
}

zintra_core::ExternalError OpenAILMInvoker::build_embedded_error(const Json& error) const {
  const Json& message = get_value(error, oai::Key::MESSAGE);
  std::optional<std::string> text;
  if (message.is_string()) text = message.get<std::string>();
  Json code = get_value(error, oai::Key::CODE);
  Json status_code = get_value(error, oai::Key::STATUS_CODE);
  // A server (or a proxy before it) may echo the request's key in its error ("failed Bearer
  // sk-..."): blanked here, before it can reach the error's text, its debug info or a span.
  const std::optional<std::string> key = connection().api_key
                                             ? std::optional<std::string>(connection().api_key->get_secret_value())
                                             : zintra_clients::provider::env("OPENAI_API_KEY");
  if (key) {
    if (text) zintra_core::text::blank_secret(*text, *key);
    zintra_core::text::blank_secret(code, *key);
    zintra_core::text::blank_secret(status_code, *key);
  }
  return utils::build_openai_embedded_error(text, code, status_code);
}

void OpenAILMInvoker::process_output_components(const Json& response, schema::LMOutput& output) const {
  read_output_components(response, nullptr, output);
}

void OpenAILMInvoker::take_output_components(Json& response, schema::LMOutput& output) const {
  read_output_components(response, output_hooks_.empty() ? &response : nullptr, output);
}

void OpenAILMInvoker::read_output_components(const Json& response, Json* owned, schema::LMOutput& output) const {
  const Json& items = get_value(response, oai::Key::OUTPUT);
  if (items.is_array()) {
    for (std::size_t index = 0; index < items.size(); ++index) {
      const Json& item = items[index];
      process_texts(item, output, owned ? &(*owned)[oai::Key::OUTPUT][index] : nullptr);
      process_attachments(item, output);
      process_tool_calls(item, output);
      process_thinkings(item, output);
      process_mcp_calls(item, output);
      process_code_exec_results(item, output);
      process_citations(item, output);
      for (const auto& hook : output_hooks_) hook(item, output);
    }
  }
  process_analytics(response, output);
}

void OpenAILMInvoker::process_texts(const Json& item, schema::LMOutput& output, Json* owned_item) const {
  if (!is_type(item, oai::OutputType::MESSAGE)) return;
  const Json& content = get_value(item, oai::Key::CONTENT);
  if (!content.is_array()) return;
  const auto& schema = response_schema();
  const bool structured = schema && (std::holds_alternative<schema::ModelClass>(*schema) ||
                                     zintra_core::pyfmt::truthy(std::get<Json>(*schema)));
  for (std::size_t index = 0; index < content.size(); ++index) {
    const Json& part = content[index];
    if (is_type(part, oai::OutputType::REFUSAL)) {
      output.add_text(text_field(part, oai::Key::REFUSAL));
      continue;
    }
    std::string text = owned_item ? take_text_field((*owned_item)[oai::Key::CONTENT][index], oai::Key::TEXT)
                                   : text_field(part, oai::Key::TEXT);
    if (text.empty()) continue;
    if (structured) {
      auto extracted = extract_structured_output(zintra_core::text::json_repair_loads(text));
      if (auto* model = std::get_if<std::shared_ptr<const schema::ModelInstance>>(&extracted)) {
        output.add_structured(std::move(*model));
      } else {
        output.add_structured(std::move(std::get<Json>(extracted)));
      }
    } else {
      output.add_text(std::move(text));
    }
  }
}

void OpenAILMInvoker::process_attachments(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::IMAGE_GENERATION_CALL)) return;
  const Json& result = get_value(item, "result");
  // An image call without a result (a failed or pending generation) has nothing to add.
  if (!result.is_string() || result.get_ref<const std::string&>().empty()) return;
  output.add_attachment(std::make_shared<schema::Attachment>(schema::Attachment::from_base64(result.get<std::string>())));
}

void OpenAILMInvoker::process_tool_calls(const Json& item, schema::LMOutput& output) const {
  if (tools().empty() || !is_type(item, oai::OutputType::FUNCTION_CALL)) return;
  // Read as the chat-completions invokers read theirs (reply_tool_call.hpp): arguments that are not
  // a JSON object ([1,2], "x", null) are refused here, not in the tool round.
  const std::optional<std::string> key =
      connection().api_key ? std::optional<std::string>(connection().api_key->get_secret_value()) : std::nullopt;
  output.add_tool_call(read_reply_tool_call(Json{{"id", text_field(item, oai::Key::CALL_ID)},
                                                 {"name", text_field(item, oai::Key::NAME)},
                                                 {"args", zintra_core::text::json_loads(text_field(item, oai::Key::ARGUMENTS))}},
                                            key ? std::optional<std::string_view>(*key) : std::nullopt));
}

void OpenAILMInvoker::process_thinkings(const Json& item, schema::LMOutput& output) const {
  if (!thinking().enabled || !is_type(item, oai::OutputType::REASONING)) return;
  const Json& summary = get_value(item, oai::Key::SUMMARY);
  if (!summary.is_array() || summary.empty()) return;
  std::vector<schema::Thinking> thinkings;
  const std::string id = text_field(item, oai::Key::ID);
  for (const auto& part : summary) {
    std::string text = text_field(part, oai::Key::TEXT);
    if (text.empty()) continue;
    thinkings.push_back(schema::Thinking{.id = id, .thinking = std::move(text)});
  }
  if (!thinkings.empty()) output.add_thinking(std::move(thinkings));
}

void OpenAILMInvoker::process_mcp_calls(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::MCP_CALL)) return;
  schema::MCPCall call;
  call.id = text_field(item, oai::Key::ID);
  call.server_name = text_field(item, oai::Key::SERVER_LABEL);
  call.tool_name = text_field(item, oai::Key::NAME);
  const std::string arguments = text_field(item, oai::Key::ARGUMENTS);
  call.args = arguments.empty() ? Json::object() : zintra_core::text::json_loads(arguments);
  const Json& result = get_value(item, oai::Key::OUTPUT);
  if (result.is_string()) call.output = result.get<std::string>();
  output.add_mcp_call(std::move(call));
}

void OpenAILMInvoker::process_code_exec_results(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::CODE_INTERPRETER_CALL)) return;
  schema::CodeExecResult result;
  result.id = text_field(item, oai::Key::ID);
  result.code = text_field(item, oai::Key::CODE);
  // "outputs" is null when the request did not ask for them: a result without outputs.
  const Json& outputs = get_value(item, oai::Key::OUTPUTS);
  if (outputs.is_array()) {
    for (const auto& entry : outputs) {
      if (is_type(entry, oai::OutputType::IMAGE)) {
        result.output.emplace_back(
            std::make_shared<schema::Attachment>(schema::Attachment::from_data_url(text_field(entry, oai::Key::URL))));
      } else {
        result.output.emplace_back(text_field(entry, "logs"));
      }
    }
  }
  output.add_code_exec_result(std::move(result));
}

void OpenAILMInvoker::process_citations(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::MESSAGE)) return;
  const Json& content = get_value(item, oai::Key::CONTENT);
  if (!content.is_array()) return;
  for (const auto& part : content) {
    if (is_type(part, oai::OutputType::REFUSAL)) continue;
    const Json& annotations = get_value(part, oai::Key::ANNOTATIONS);
    if (!annotations.is_array() || annotations.empty()) continue;
    std::vector<zintra_core::schema::Chunk> citations;
    for (const auto& annotation : annotations)
      citations.emplace_back(get_value(annotation, oai::Key::TYPE), annotation.is_object() ? annotation : Json::object());
    output.add_citation(std::move(citations));
  }
}

void OpenAILMInvoker::process_analytics(const Json& response, schema::LMOutput& output) const {
  using observability::SpanAttribute;
  const Json& usage = get_value(response, oai::Key::USAGE);
  output.token_usage.reset();
  if (usage.is_object()) {
    // Counts the usage record refuses must not discard a delivered answer: the output stays,
    // its usage is reported as not valid.
    record_token_usage(output, [&] {
      return schema::TokenUsage::from_token_details(
          count_field(usage, "input_tokens"), count_field(usage, "output_tokens"),
          count_field(get_value(usage, "input_tokens_details"), "cached_tokens"),
          count_field(get_value(usage, "input_tokens_details"), "cache_write_tokens"),
          count_field(get_value(usage, "output_tokens_details"), "reasoning_tokens"));
    });
  } else {
    if (!output.metadata.is_object()) output.metadata = Json::object();
    output.metadata[SpanAttribute::USAGE_STATUS] = OutputType::INVALID;
    output.metadata[SpanAttribute::USAGE_INVALID_REASON] = "The response carried no usage.";
  }
  const Json& details = get_value(response, oai::Key::INCOMPLETE_DETAILS);
  Json reason = nullptr;
  if (zintra_core::pyfmt::truthy(details)) reason = get_value(details, oai::Key::REASON);
  output.finish_details = detail::json_object(oai::Key::STATUS, get_value(response, oai::Key::STATUS),
                                              oai::Key::INCOMPLETE_DETAILS,
                                              detail::json_object(oai::Key::REASON, std::move(reason)));
}

}  // namespace zintra_ridizirad::lm_invoker
