// The chat-completions invoker's request messages: one message's contents into a request message
// (or, for tool results, into tool messages), each content kind into its content part.
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai_chat_completions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
namespace cc = openai_chat_completions;
using zintra_core::Json;

namespace {

// The major part of a MIME type that validation has already split in two.
std::string major_type(const std::string& mime_type) { return mime_type.substr(0, mime_type.find('/')); }

Json typed_part(const char* type, const char* key, Json value) {
  Json part = Json::object();
  part[cc::Key::TYPE] = type;
  part[key] = std::move(value);
  return part;
}

}  // namespace

Json OpenAIChatCompletionsLMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  Json out = Json::array();
  for (const auto& message : messages)
    for (auto& formatted : format_message(message)) out.push_back(std::move(formatted));
  return out;
}

std::vector<Json> OpenAIChatCompletionsLMInvoker::format_message(const schema::Message& message) const {
  const bool assistant = message.role == schema::MessageRole::ASSISTANT;
  // Null until their first item (push_back makes them lists): most messages have no tool calls,
  // and an assistant's content goes out as text.
  Json content;
  Json tool_calls;
  // An assistant's texts and reasoning texts go out joined, in order: outputs carry several of
  // each (interleaved reasoning and text, several choices) and the tool loop sends them back.
  std::string text;
  std::string reasoning;
  // One tool message per result (the protocol wants one per tool_call_id), in order.
  std::vector<Json> tool_messages;
  for (const auto& item : message.contents) {
    Json parsed = parse_content(item);
    switch (content_kind(item).value_or(ContentKind::TEXT)) {
      case ContentKind::TOOL_RESULT:
        tool_messages.push_back(std::move(parsed));
        break;
      case ContentKind::TOOL_CALL:
        tool_calls.push_back(std::move(parsed));
        break;
      case ContentKind::THINKING:
        reasoning += parsed.value(cc::Key::REASONING, "");
        break;
      default:
        if (assistant) {
          if (auto t = parsed.find(cc::Key::TEXT); t != parsed.end() && t->is_string()) text += t->get<std::string>();
        } else {
          content.push_back(std::move(parsed));
        }
    }
  }
  std::vector<Json> out = std::move(tool_messages);
  // A message of tool results alone is its tool messages; its other contents follow them as one
  // user message.
  if (!out.empty() && content.empty() && tool_calls.empty() && text.empty() && reasoning.empty()) return out;
  Json formatted = Json::object();
  // Room for every member first: a growing ordered object copies its members, the content among them.
  formatted.get_ref<Json::object_t&>().reserve(4);
  formatted[cc::Key::ROLE] = out.empty() ? Json(zintra_core::enums::value(message.role)) : Json(cc::InputType::USER);
  formatted[cc::Key::CONTENT] =
      assistant ? Json(std::move(text)) : content.is_null() ? Json::array() : std::move(content);
  if (!tool_calls.empty()) formatted[cc::Key::TOOL_CALLS] = std::move(tool_calls);
  if (!reasoning.empty()) formatted[cc::Key::REASONING_CONTENT] = std::move(reasoning);
  out.push_back(std::move(formatted));
  return out;
}

Json OpenAIChatCompletionsLMInvoker::parse_attachment(const schema::Attachment& content) const {
  const std::string major = major_type(content.mime_type);
  // Built first for every kind, so empty data fails the same way for all of them.
  std::string data_url = content.to_data_url();
  if (major == "image") return typed_part(cc::InputType::IMAGE_URL, cc::Key::IMAGE_URL, Json{{cc::Key::URL, data_url}});
  if (major == "video") return typed_part(cc::InputType::VIDEO_URL, cc::Key::VIDEO_URL, Json{{cc::Key::URL, data_url}});
  if (major == "audio") {
    Json audio = Json::object();
    audio[cc::Key::DATA] = content.to_base64();
    audio[cc::Key::FORMAT] = content.extension;
    return typed_part(cc::InputType::INPUT_AUDIO, cc::Key::INPUT_AUDIO, std::move(audio));
  }
  Json file = Json::object();
  file[cc::Key::FILE_DATA] = std::move(data_url);
  file[cc::Key::FILENAME] = content.filename;
  return typed_part(cc::InputType::FILE, cc::Key::FILE, std::move(file));
}

Json OpenAIChatCompletionsLMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  Json url = Json{{cc::Key::URL, content.url ? *content.url : std::string()}};
  if (major_type(content.mime_type) == "video") return typed_part(cc::InputType::VIDEO_URL, cc::Key::VIDEO_URL, std::move(url));
  return typed_part(cc::InputType::IMAGE_URL, cc::Key::IMAGE_URL, std::move(url));
}

Json OpenAIChatCompletionsLMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  Json function = Json::object();
  function[cc::Key::NAME] = content.name;
  function[cc::Key::ARGUMENTS] = pyfmt::json_dumps(content.args);
  Json call = Json::object();
  call[cc::Key::ID] = content.id;
  call[cc::Key::TYPE] = cc::InputType::FUNCTION;
  call[cc::Key::FUNCTION] = std::move(function);
  return call;
}

Json OpenAIChatCompletionsLMInvoker::parse_tool_result(const schema::ToolResult& content) const {
  Json message = Json::object();
  message[cc::Key::ROLE] = cc::InputType::TOOL;
  message[cc::Key::TOOL_CALL_ID] = content.id;
  message[cc::Key::CONTENT] = content.output;
  return message;
}

Json OpenAIChatCompletionsLMInvoker::parse_thinking(const schema::Thinking& content) const {
  return typed_part(cc::InputType::REASONING, cc::Key::REASONING, content.thinking);
}

Json OpenAIChatCompletionsLMInvoker::parse_text(const std::string& content, const zintra_core::Kwargs&) const {
  return typed_part(cc::InputType::TEXT, cc::Key::TEXT, content);
}

}  // namespace zintra_ridizirad::lm_invoker
