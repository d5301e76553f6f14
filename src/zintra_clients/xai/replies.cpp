// The readers of chat and image replies and the accumulation of a chat stream, on the plain reply
// structs (no protobuf here: the chat unit converts each message once).
#include <algorithm>
#include <string>

#include "zintra_clients/xai/client.hpp"
#include "zintra_clients/xai/errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::xai {

namespace {

constexpr int kStatusInternal = 13;

// The output of `index` in outputs kept in index order, made when it is new. Only the indexes
// that arrive are kept: an index says where an output goes, not how many come before it.
CompletionOutput& output_at(std::vector<CompletionOutput>& outputs, int index) {
  // The common case: the last output, or a new one after it.
  if (!outputs.empty() && outputs.back().index == index) return outputs.back();
  // The end is the place for a new highest index. With indexes 0 and 2 kept, index 1 finds the
  // position of 2 and is inserted before it.
  auto at = outputs.end();
  if (!outputs.empty() && outputs.back().index > index) {
    at = std::lower_bound(outputs.begin(), outputs.end(), index,
                          [](const CompletionOutput& o, int i) { return o.index < i; });
    // The last index is greater than `index` here, so the search cannot return end() and `at` can
    // be read.
    if (at->index == index) return *at;
  }
  // Only a new output reaches this check: at the limit, deltas for outputs already kept are still
  // accepted.
  if (outputs.size() >= kMaxStreamedOutputs)
    throw make_rpc_error(kStatusInternal,
                         "The stream has more than " + std::to_string(kMaxStreamedOutputs) +
                             " outputs (output index " + std::to_string(index) + ")",
                         "", {});
  // Inserting may move the elements, so a reference returned by an earlier call must not be used
  // after this one.
  at = outputs.insert(at, CompletionOutput{});
  at->index = index;
  return *at;
}

// With `index` set, the output of that index is chosen whatever its role; without it, each
// assistant output counts, so the readers below join the text of several.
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

// Chosen by role alone: `index` plays no part, unlike in the other readers.
std::vector<CompletionOutput> ChatResponse::tool_outputs() const {
  std::vector<CompletionOutput> out;
  for (const auto& o : outputs)
    if (o.message.role == kRoleTool) out.push_back(o);
  return out;
}

// With several tracked outputs the last one decides; with none the result is 0.
int ChatResponse::finish_reason() const {
  int reason = 0;
  for (const auto& o : outputs)
    if (tracked(o, o.message.role, index)) reason = o.finish_reason;
  return reason;
}

// Folds one chunk into the reply, so chunks must come in stream order: text and tool calls are
// appended, while the id, the model and the fingerprint keep the first non-empty value.
void ChatResponse::process_chunk(const ChatChunk& chunk) {
  if (id.empty()) id = chunk.id;
  if (model.empty()) model = chunk.model;
  if (system_fingerprint.empty()) system_fingerprint = chunk.system_fingerprint;
  // Replaced, not summed: after the last chunk the reply holds that chunk's usage.
  usage = chunk.usage;
  citations.insert(citations.end(), chunk.citations.begin(), chunk.citations.end());
  for (const auto& c : chunk.outputs) {
    if (c.index < 0) continue;
    auto& out = output_at(outputs, c.index);
    // Role and finish reason take the value of the latest delta, while the texts grow: "Hel" and
    // then "lo" give "Hello".
    out.message.role = c.delta.role;
    out.message.tool_calls.insert(out.message.tool_calls.end(), c.delta.tool_calls.begin(), c.delta.tool_calls.end());
    out.finish_reason = c.finish_reason;
    out.message.content += c.delta.content;
    out.message.reasoning_content += c.delta.reasoning_content;
    out.message.encrypted_content += c.delta.encrypted_content;
  }
}

// Only the first image is read. Moderation is checked before the data, so a refused image is
// reported as such even when it carries no base64.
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
