/*
 * Gathers a streamed reply block by block, moving each finished block into the LMOutput and
 * sending start and end events for text and thinking. switch_buffer drives this: it closes the
 * open block, then opens the next under a new type. Each flush returns at once unless the buffer
 * holds its own type, so calling all three closes just the open one. A block reaches the output
 * only when flushed, so the last one needs a switch to another type or a direct flush.
 */
#include "zintra_ridizirad/lm_invoker/mixin/streaming_buffer_mixin.hpp"

#include <string>
#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/schema/thinking.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"

namespace zintra_ridizirad::lm_invoker::mixin {

namespace {

using zintra_core::Json;
using BufferType = schema::StreamBufferType;

// mapping[key] as Python's subscript: a KeyError naming the key when it is missing.
const Json& entry(const Json& mapping, const char* key) {
  // A value that isn't an object counts as lacking the key. The returned reference points into
  // `mapping`, which must outlive it.
  if (mapping.is_object()) {
    auto it = mapping.find(key);
    if (it != mapping.end()) return *it;
  }
  throw zintra_core::KeyError(std::string("'") + key + "'");
}

// Python's type name of a decoded JSON value, for the TypeError of json.loads on a non-text.
const char* python_type_name(const Json& value) {
  // Signed and unsigned integers share the default; a string would too, but parse_arguments has
  // ruled it out.
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    case Json::value_t::binary: return "bytes";
    default: return "int";
  }
}

// The arguments of a streamed tool call. Providers send "" for a function without parameters:
// that is an empty argument mapping, not a broken call.
Json parse_arguments(const Json& arguments) {
  // Arguments that arrive already decoded are refused: an object ends in "not dict".
  if (!arguments.is_string()) {
    throw zintra_core::TypeError(std::string("the JSON object must be str, bytes or bytearray, not ") +
                                 python_type_name(arguments));
  }
  const auto& text = arguments.get_ref<const std::string&>();
  // Only a zero-length text takes this path; a single space still goes to the parser.
  if (text.empty()) return Json::object();
  return zintra_core::text::json_loads(text);
}

}  // namespace

// `type` is a view and the rest are references, so what they refer to must stay alive until the
// task finishes.
zintra_core::Task<void> StreamingBufferMixin::switch_buffer(std::string_view type, schema::StreamBuffer& buffer,
                                                            schema::LMOutput& output,
                                                            output_transformer::OutputTransformerChain& streamer) {
  // More of the same type continues the block under its id, with no events. Going from TOOL_CALL
  // to TOOL_CALL therefore flushes nothing.
  if (buffer.type == type) co_return;
  // The flushes run before type and id change, because they test the old type and send the end
  // event with the old id. If one throws, the buffer still has its old type.
  auto thinking_flush = flush_thinking_buffer(buffer, output, streamer);
  co_await std::move(thinking_flush);
  auto text_flush = flush_text_buffer(buffer, output, streamer);
  co_await std::move(text_flush);
  flush_tool_call_buffer(buffer, output);

  // From THINKING to TEXT, the listener sees the thinking end with the old id, then a response
  // start with a fresh one. A tool call gets no event here and its id stays empty.
  buffer.type = type;
  buffer.id.clear();
  if (type == BufferType::TEXT) {
    buffer.id = zintra_core::utils::uuid4();
    auto start = streamer.emit(schema::ResponseEvent::start(buffer.id));
    co_await std::move(start);
  } else if (type == BufferType::THINKING) {
    buffer.id = zintra_core::utils::uuid4();
    auto start = streamer.emit(schema::ThinkingEvent::start(buffer.id));
    co_await std::move(start);
  }
}

zintra_core::Task<void> StreamingBufferMixin::flush_thinking_buffer(
    schema::StreamBuffer& buffer, schema::LMOutput& output, output_transformer::OutputTransformerChain& streamer) {
  if (buffer.type != BufferType::THINKING) co_return;
  // The block's start went out, so its end does too, whether or not it becomes an item.
  auto end = streamer.emit(schema::ThinkingEvent::end(buffer.id));
  co_await std::move(end);
  if (!thinking().enabled || buffer.thinking.empty()) co_return;
  output.add_thinking(schema::Thinking{.thinking = std::move(buffer.thinking)});
  // A moved-from string has no guaranteed content, so it is cleared before the next block appends
  // to it.
  buffer.thinking.clear();
}

zintra_core::Task<void> StreamingBufferMixin::flush_text_buffer(schema::StreamBuffer& buffer,
                                                                schema::LMOutput& output,
                                                                output_transformer::OutputTransformerChain& streamer) {
  if (buffer.type != BufferType::TEXT) co_return;
  auto end = streamer.emit(schema::ResponseEvent::end(buffer.id));
  co_await std::move(end);
  // A block without text still sent its start and end, but adds no item to the output.
  if (buffer.text.empty()) co_return;
  output.add_text(std::move(buffer.text));
  buffer.text.clear();
}

void StreamingBufferMixin::flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output) {
  if (buffer.type != BufferType::TOOL_CALL || buffer.tool_call.empty()) return;
  // Everything that can fail comes before the output or the buffer changes.
  const Json& function = entry(buffer.tool_call, Key::FUNCTION);
  // `name` and `id` refer into buffer.tool_call, so it can't be cleared until the call is built.
  const Json& name = entry(function, Key::FUNCTION_NAME);
  Json args = parse_arguments(entry(function, Key::FUNCTION_ARGUMENTS));
  const Json& id = entry(buffer.tool_call, Key::ID);
  // With id "c1", name "f" and arguments "", this builds from {"id": "c1", "name": "f", "args":
  // {}}.
  auto call = schema::ToolCall::from_json(Json{{"id", id}, {"name", name}, {"args", std::move(args)}});
  output.add_tool_call(std::move(call));
  // The type stays TOOL_CALL, but the emptied mapping makes a repeated flush return at the top, so
  // the call isn't added twice.
  buffer.tool_call.clear();
}

}  // namespace zintra_ridizirad::lm_invoker::mixin
