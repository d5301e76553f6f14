#pragma once
// StreamingBufferMixin: turns the typed deltas of a chat-completions style stream into delimited
// blocks. At most one block (text, thinking, tool call or citation) is open in a StreamBuffer;
// whenever the kind of delta changes, the open block is closed (end event, then output item) and
// the next one opened (a fresh block id and a start event for text and thinking).
//
// A provider invoker derives from BaseLMInvoker and from this class, forwards `thinking()` to its
// configuration, and keeps the loop over the stream:
//
//   schema::StreamBuffer buffer;                           // one per streamed call
//   for (each delta) {
//     co_await switch_buffer(StreamBufferType::TEXT, buffer, output, *streamer);
//     buffer.text += delta;
//     co_await streamer->emit(schema::ResponseEvent::content(buffer.id, delta));
//   }
//   // (a new tool call while one is open: flush_tool_call_buffer(buffer, output) first)
//   co_await switch_buffer("", buffer, output, *streamer);  // closes the last block
//
// Every block that got a start event gets its end event, also when it closes empty (no item is
// added then) and when thinking is disabled. The end event always goes out before the item is
// added. The four operations are virtual, so a provider may override any one of them;
// switch_buffer reaches the flushes through the instance.
#include <string_view>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"

namespace zintra_ridizirad::output_transformer {
class OutputTransformerChain;
}

namespace zintra_ridizirad::lm_invoker::mixin {

// Keys of the tool-call mapping a provider assembles in StreamBuffer::tool_call:
// {"id": ..., "function": {"name": ..., "arguments": <JSON text, fragments concatenated>}}.
// Other keys (the call's type, its fragment index) are ignored.
struct Key {
  static constexpr const char* ID = "id";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* FUNCTION_NAME = "name";
  static constexpr const char* FUNCTION_ARGUMENTS = "arguments";
};

class StreamingBufferMixin {
 public:
  virtual ~StreamingBufferMixin() = default;

  // The invoker's thinking configuration; only `enabled` is read. An invoker that also derives
  // from BaseLMInvoker forwards its own.
  virtual const schema::ThinkingConfig& thinking() const = 0;

 protected:
  StreamingBufferMixin() = default;
  StreamingBufferMixin(const StreamingBufferMixin&) = default;
  StreamingBufferMixin& operator=(const StreamingBufferMixin&) = default;

  // Closes the open block and opens one of `type` (a StreamBufferType value, or "" for none).
  // Switching to the open type does nothing. The flushes run in the order thinking, text, tool
  // call; then `type` is set and `id` emptied; a text or thinking block gets a new UUID4 id and
  // its start event. A flush that raises stops the switch with the buffer's type unchanged.
  virtual zintra_core::Task<void> switch_buffer(std::string_view type, schema::StreamBuffer& buffer,
                                                schema::LMOutput& output,
                                                output_transformer::OutputTransformerChain& streamer);

  // Closes an open thinking block: its end event; then, when thinking is enabled and the text is
  // not empty, a Thinking item and the text cleared. With thinking disabled the text is left in
  // the buffer. Nothing when the open block is not a thinking block.
  virtual zintra_core::Task<void> flush_thinking_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                        output_transformer::OutputTransformerChain& streamer);

  // Closes an open text block: its end event; then, when the text is not empty, a text item and
  // the text cleared. Nothing when the open block is not a text block.
  virtual zintra_core::Task<void> flush_text_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                    output_transformer::OutputTransformerChain& streamer);

  // Turns the assembled tool call into a ToolCall item and empties the mapping (the same object);
  // emits nothing and leaves type and id alone. Nothing when the open block is not a tool call or
  // the mapping is empty. The argument text is read strictly (json_loads); an empty text, which
  // providers send for a function without parameters, is read as {}. Errors leave the buffer and
  // the output unchanged: JSONDecodeError for other invalid text, KeyError for a missing "id",
  // "function", "name" or "arguments", ValidationError from ToolCall for arguments that are not a
  // mapping or an id or name that is not text.
  virtual void flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output);
};

}  // namespace zintra_ridizirad::lm_invoker::mixin
