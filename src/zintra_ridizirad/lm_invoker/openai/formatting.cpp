// OpenAILMInvoker: messages to Responses input items, the system message to "instructions".
#include <string>
#include <utility>
#include <vector>

#include "../json_members.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace oai = openai_schema;

namespace {

// The major type of a MIME type that splits in exactly two at "/"; else the ValueError of
// Python's two-name unpacking.
std::string major_type(const std::string& mime_type) {
  std::size_t parts = 1;
  for (char c : mime_type) parts += c == '/';
  if (parts < 2) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  if (parts > 2) throw zintra_core::ValueError("too many values to unpack (expected 2, got " + std::to_string(parts) + ")");
  return mime_type.substr(0, mime_type.find('/'));
}

// The attachment's OpenAI options under the fixed keys of its part: options may add keys, never
// replace one the part sets.
Json with_options(Json part, const schema::Attachment& attachment, Json fixed) {
  auto options = attachment.provider_config.find(std::string(zintra_core::enums::value(schema::ModelProvider::OPENAI)));
  if (options != attachment.provider_config.end() && options->is_object())
    for (const auto& [key, value] : options->items()) part[key] = value;
  for (auto& [key, value] : fixed.items()) part[key] = std::move(value);
  return part;
}

// Whether a content item becomes a top-level input item rather than a part of a role message.
bool is_item(const schema::MessageContent& content) {
  return std::holds_alternative<schema::ToolCall>(content) || std::holds_alternative<schema::ToolResult>(content) ||
         std::holds_alternative<schema::Thinking>(content);
}

}  // namespace

std::pair<std::vector<schema::Message>, Kwargs> OpenAILMInvoker::handle_system_message(
    std::vector<schema::Message> messages) const {
  auto [rest, system] = separate_system_message(std::move(messages));
  Kwargs config;
  if (system && !system->empty()) config.set(oai::Key::INSTRUCTIONS, *system);
  return {std::move(rest), std::move(config)};
}

namespace {

// The keyword arguments a message's parts are parsed with: its role, made once per role, since
// formatting runs on every call and the parsing hooks only read them.
const Kwargs& role_kwargs_of(schema::MessageRole role) {
  using schema::MessageRole;
  static const auto of = [](MessageRole r) { return Kwargs{{oai::Key::ROLE, to_string(r)}}; };
  static const Kwargs system = of(MessageRole::SYSTEM);
  static const Kwargs user = of(MessageRole::USER);
  static const Kwargs assistant = of(MessageRole::ASSISTANT);
  switch (role) {  // every role named: a new one does not compile until it is added here
    case MessageRole::SYSTEM:
      return system;
    case MessageRole::USER:
      return user;
    case MessageRole::ASSISTANT:
      return assistant;
  }
  return user;  // not reached
}

}  // namespace

Json OpenAILMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  Json input = Json::array();
  for (const auto& message : messages) {
    const std::string role(zintra_core::enums::value(message.role));
    const Kwargs& role_kwargs = role_kwargs_of(message.role);
    // Runs of text and attachment parts become one role message each; tool calls, tool results
    // and reasoning stand as top-level items at their place. The Responses API accepts only
    // content parts inside a message, and a model turn of text plus a tool call mixes them.
    // Null until its first part (push_back makes it a list); moved out, it is null again.
    Json parts;
    auto flush = [&] {
      if (parts.empty()) return;
      input.push_back(detail::json_object(oai::Key::ROLE, role, oai::Key::CONTENT, std::move(parts)));
      parts = nullptr;
    };
    for (const auto& content : message.contents) {
      Json parsed = parse_content(content, role_kwargs);
      if (is_item(content)) {
        flush();
        input.push_back(std::move(parsed));
      } else {
        parts.push_back(std::move(parsed));
      }
    }
    flush();
  }
  return input;
}

Json OpenAILMInvoker::parse_text(const std::string& content, const Kwargs& kwargs) const {
  // Read in place: a text part is made for every text of every message.
  const Json& values = kwargs.values();
  auto role = values.find(oai::Key::ROLE);
  const bool assistant = role != values.end() && role->is_string() &&
                         schema::MessageRole::ASSISTANT == role->get_ref<const std::string&>();
  return detail::json_object(oai::Key::TYPE, assistant ? oai::InputType::OUTPUT_TEXT : oai::InputType::INPUT_TEXT,
                             oai::Key::TEXT, content);
}

Json OpenAILMInvoker::parse_attachment(const schema::Attachment& content) const {
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content))
    return {{oai::Key::TYPE, oai::InputType::INPUT_FILE}, {oai::Key::FILE_ID, uploaded->id}};
  const std::string major = major_type(content.mime_type);
  std::string data_url = content.to_data_url();
  if (schema::AttachmentType::IMAGE == major)
    return with_options(Json::object(), content, {{oai::Key::TYPE, oai::InputType::INPUT_IMAGE}, {oai::Key::IMAGE_URL, std::move(data_url)}});
  return with_options(Json::object(), content,
                      {{oai::Key::TYPE, oai::InputType::INPUT_FILE}, {oai::Key::FILE_DATA, std::move(data_url)}, {oai::Key::FILENAME, content.filename}});
}

Json OpenAILMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  const std::string major = major_type(content.mime_type);
  const std::string url = content.url.value_or("");
  if (constants::DOCUMENT_MIME_TYPES.count(major))
    return with_options(Json::object(), content, {{oai::Key::TYPE, oai::InputType::INPUT_FILE}, {oai::Key::FILE_URL, url}});
  return with_options(Json{{oai::Key::DETAIL, oai::InputType::AUTO}}, content,
                      {{oai::Key::TYPE, oai::InputType::INPUT_IMAGE}, {oai::Key::IMAGE_URL, url}});
}

Json OpenAILMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  return {{oai::Key::TYPE, oai::InputType::FUNCTION_CALL},
          {oai::Key::CALL_ID, content.id},
          {oai::Key::NAME, content.name},
          {oai::Key::ARGUMENTS, zintra_core::pyfmt::json_dumps(content.args)}};
}

Json OpenAILMInvoker::parse_tool_result(const schema::ToolResult& content) const {
  return {{oai::Key::TYPE, oai::InputType::FUNCTION_CALL_OUTPUT}, {oai::Key::CALL_ID, content.id}, {oai::Key::OUTPUT, content.output}};
}

Json OpenAILMInvoker::parse_thinking(const schema::Thinking& content) const {
  return {{oai::Key::TYPE, oai::InputType::REASONING},
          {oai::Key::ID, content.id},
          {oai::Key::SUMMARY, Json::array({{{oai::Key::TEXT, content.thinking}, {oai::Key::TYPE, oai::InputType::SUMMARY_TEXT}}})}};
}

}  // namespace zintra_ridizirad::lm_invoker
