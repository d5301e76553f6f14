// The readers of chat and image replies and the accumulation of a chat stream, on the plain reply
// structs (no protobuf here: the chat unit converts each message once).
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::xai {

namespace {

template <class Output>
bool tracked(const Output& output, int role, const OutputIndex& index) {
  return index ? output.index == *index : role == kRoleAssistant;
}

}  // namespace

std::string ChatChunk::content() const {
  std::string out;
  for (const auto& c : outputs)
    if (tracked(c, c.delta.role, index)) out += c.delta.content;
  return out;
}

std::string ChatChunk::reasoning_content() const {
  std::string out;
  for (const auto& c : outputs)
    if (tracked(c, c.delta.role, index)) out += c.delta.reasoning_content;
  return out;
}

std::vector<ChoiceChunk> ChatChunk::choices() const {
  std::vector<ChoiceChunk> out;
  for (const auto& c : outputs)
    if (tracked(c, c.delta.role, index)) out.push_back(c);
  return out;
}

std::string ChatResponse::content() const {
  std::string out;
  for (const auto& o : outputs)
    if (tracked(o, o.message.role, index)) out += o.message.content;
  return out;
}

std::string ChatResponse::reasoning_content() const {
  std::string out;
  for (const auto& o : outputs)
    if (tracked(o, o.message.role, index)) out += o.message.reasoning_content;
  return out;
}

std::vector<ToolCall> ChatResponse::tool_calls() const {
  std::vector<ToolCall> out;
  for (const auto& o : outputs)
    if (tracked(o, o.message.role, index)) out.insert(out.end(), o.message.tool_calls.begin(), o.message.tool_calls.end());
  return out;
}

std::vector<CompletionOutput> ChatResponse::tool_outputs() const {
  std::vector<CompletionOutput> out;
  for (const auto& o : outputs)
    if (o.message.role == kRoleTool) out.push_back(o);
  return out;
}

int ChatResponse::finish_reason() const {
  int reason = 0;
  for (const auto& o : outputs)
    if (tracked(o, o.message.role, index)) reason = o.finish_reason;
  return reason;
}

void ChatResponse::process_chunk(const ChatChunk& chunk) {
  if (id.empty()) id = chunk.id;
  if (model.empty()) model = chunk.model;
  if (system_fingerprint.empty()) system_fingerprint = chunk.system_fingerprint;
  usage = chunk.usage;
  citations.insert(citations.end(), chunk.citations.begin(), chunk.citations.end());
  for (const auto& c : chunk.outputs) {
    if (c.index < 0) continue;
    auto at = static_cast<std::size_t>(c.index);
    // Outputs are kept at their index; the common case appends at the end.
    while (outputs.size() <= at) {
      outputs.emplace_back();
      outputs.back().index = static_cast<int>(outputs.size() - 1);
    }
    auto& out = outputs[at];
    out.message.role = c.delta.role;
    out.message.tool_calls.insert(out.message.tool_calls.end(), c.delta.tool_calls.begin(), c.delta.tool_calls.end());
    out.finish_reason = c.finish_reason;
    out.message.content += c.delta.content;
    out.message.reasoning_content += c.delta.reasoning_content;
    out.message.encrypted_content += c.delta.encrypted_content;
  }
}

std::string ImageResponse::base64() const {
  if (images.empty()) throw zintra_core::ValueError("Image was not returned via base64.");
  const auto& image = images.front();
  if (!image.respect_moderation)
    throw zintra_core::ValueError("Image did not respect moderation rules; base64 is not available.");
  if (!image.base64) throw zintra_core::ValueError("Image was not returned via base64.");
  return *image.base64;
}

std::string ImageResponse::url() const {
  if (images.empty()) throw zintra_core::ValueError("Image was not returned via URL.");
  const auto& image = images.front();
  if (!image.respect_moderation)
    throw zintra_core::ValueError("Image did not respect moderation rules; URL is not available.");
  if (!image.url) throw zintra_core::ValueError("Image was not returned via URL.");
  return *image.url;
}

}  // namespace zintra_clients::xai
