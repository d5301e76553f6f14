// AnthropicLMInvoker: the system text apart, and messages to Messages API content blocks.
#include <algorithm>
#include <string>

#include "../json_members.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/anthropic.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace ant = anthropic_schema;

namespace {

// "image" for an image MIME type, "document" for any other; the MIME type must split in two at
// its "/" (Python's unpacking error otherwise).
std::string block_type(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  if (mime_type.find('/', slash + 1) != std::string::npos) {
    const auto parts = 1 + std::count(mime_type.begin(), mime_type.end(), '/');
    throw zintra_core::ValueError("too many values to unpack (expected 2, got " + std::to_string(parts) + ")");
  }
  const std::string major = mime_type.substr(0, slash);
  const std::string image = std::string(zintra_core::enums::value(schema::AttachmentType::IMAGE));
  return major == image ? image : std::string(zintra_core::enums::value(schema::AttachmentType::DOCUMENT));
}

Json block(std::string type, Json source) { return {{ant::Key::TYPE, std::move(type)}, {ant::Key::SOURCE, std::move(source)}}; }

}  // namespace

std::pair<std::vector<schema::Message>, Kwargs> AnthropicLMInvoker::handle_system_message(
    std::vector<schema::Message> messages) const {
  auto [rest, system] = separate_system_message(std::move(messages));
  Kwargs config;
  if (system && !system->empty()) config.set(ant::Key::SYSTEM, *system);
  return {std::move(rest), std::move(config)};
}

Json AnthropicLMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  // Lists with room for what they take from the start (an initializer list would build each of
  // them through a temporary).
  Json formatted(Json::value_t::array);
  formatted.get_ref<Json::array_t&>().reserve(messages.size());
  for (const auto& message : messages) {
    Json blocks(Json::value_t::array);
    auto& block_list = blocks.get_ref<Json::array_t&>();
    block_list.reserve(message.contents.size());
    for (const auto& content : message.contents) {
      Json one = parse_content(content);
      // A content without a block here (another provider's thinking) is left out.
      if (!one.is_null()) block_list.push_back(std::move(one));
    }
    // The API refuses a message without content: one that had only such contents goes too.
    if (blocks.empty() && !message.contents.empty()) {
      logger().debug("Skipping a " + std::string(zintra_core::enums::value(message.role)) +
                     " message left without content blocks.");
      continue;
    }
    formatted.get_ref<Json::array_t&>().push_back(detail::json_object(
        ant::Key::ROLE, std::string(zintra_core::enums::value(message.role)), ant::Key::CONTENT, std::move(blocks)));
  }
  return formatted;
}

Json AnthropicLMInvoker::parse_attachment(const schema::Attachment& content) const {
  std::string type = block_type(content.mime_type);
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content))
    return block(std::move(type), {{ant::Key::TYPE, ant::InputType::FILE}, {ant::Key::FILE_ID, uploaded->id}});
  return block(std::move(type), {{ant::Key::TYPE, ant::InputType::BASE64},
                                 {ant::Key::MEDIA_TYPE, content.mime_type},
                                 {ant::Key::DATA, zintra_core::text::base64_encode(content.data)}});
}

Json AnthropicLMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  std::string type = block_type(content.mime_type);
  return block(std::move(type), {{ant::Key::TYPE, ant::InputType::URL}, {ant::Key::URL, content.url.value_or("")}});
}

Json AnthropicLMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  return {{ant::Key::TYPE, ant::InputType::TOOL_USE},
          {ant::Key::ID, content.id},
          {ant::Key::NAME, content.name},
          {ant::Key::INPUT, content.args}};
}

Json AnthropicLMInvoker::parse_tool_result(const schema::ToolResult& content) const {
  return {{ant::Key::TYPE, ant::InputType::TOOL_RESULT}, {ant::Key::TOOL_USE_ID, content.id}, {ant::Key::CONTENT, content.output}};
}

Json AnthropicLMInvoker::parse_thinking(const schema::Thinking& content) const {
  if (content.type == ant::OutputType::THINKING)
    return {{ant::Key::TYPE, ant::InputType::THINKING}, {ant::Key::THINKING, content.thinking}, {ant::Key::SIGNATURE, content.data}};
  if (content.type == ant::OutputType::REDACTED_THINKING)
    return {{ant::Key::TYPE, ant::InputType::REDACTED_THINKING}, {ant::Key::DATA, content.data}};
  // Another provider's reasoning cannot be sent back here (it has no signature Anthropic made).
  logger().debug("Skipping a thinking of type " + zintra_core::pyfmt::repr(content.type) +
                 ": only 'thinking' and 'redacted_thinking' can be sent to Anthropic.");
  return nullptr;
}

Json AnthropicLMInvoker::parse_text(const std::string& content, const Kwargs&) const {
  return detail::json_object(ant::Key::TYPE, ant::InputType::TEXT, ant::Key::TEXT, content);
}

}  // namespace zintra_ridizirad::lm_invoker
