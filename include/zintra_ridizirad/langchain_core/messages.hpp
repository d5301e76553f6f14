#pragma once
// LangChain's message classes, as far as the library hands messages to a LangChain chat model and
// reads its replies: human, system, AI and tool messages, and the AI message chunks a streamed
// call yields, which add up into one message.
//
//   AIMessageChunk sum;
//   for (auto& chunk : chunks) sum += std::move(chunk);   // in place: linear in the chunks
//   AIMessage message = std::move(sum).to_message();      // tool calls parsed once, here
//
// LangChain is a Python package; this is our own port of the part the library calls. How chunks
// add up follows LangChain (goldens in tests/data/langchain/chunk_goldens.json).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::langchain_core {

using zintra_core::Json;

// A message's content: a text, or a list of content parts (a JSON array of texts and mappings
// such as {"type": "text", "text": "..."}).
using Content = std::variant<std::string, Json>;

// Whether the content is "" or an empty list.
bool content_empty(const Content& content) noexcept;
// The content as JSON: a text, or the list.
Json content_to_json(const Content& content);
// A JSON text is a text; an array a list; anything else is a TypeError.
Content content_from_json(Json value);

// A complete tool call the model asked for.
struct ToolCall {
  std::string name;
  Json args = zintra_core::json_object();
  std::optional<std::string> id;

  // {"name", "args", "id", "type": "tool_call"}.
  Json to_json() const;
  static ToolCall from_json(const Json& value);
  bool operator==(const ToolCall&) const = default;
};

// A tool call whose arguments could not be read as a mapping.
struct InvalidToolCall {
  std::optional<std::string> name;
  std::optional<std::string> args;
  std::optional<std::string> id;
  std::optional<std::string> error;

  // {"name", "args", "id", "error", "type": "invalid_tool_call"}.
  Json to_json() const;
  bool operator==(const InvalidToolCall&) const = default;
};

// A piece of a streamed tool call; pieces with one index belong to one call.
struct ToolCallChunk {
  std::optional<std::string> name;
  std::optional<std::string> args;
  std::optional<std::string> id;
  std::optional<std::int64_t> index;

  // {"name", "args", "id", "index", "type": "tool_call_chunk"}.
  Json to_json() const;
  static ToolCallChunk from_json(const Json& value);
  bool operator==(const ToolCallChunk&) const = default;
};

// What every message has.
struct BaseMessage {
  Content content = std::string();
  // Provider fields outside LangChain's own.
  Json additional_kwargs = zintra_core::json_object();
  // Reply metadata: "finish_reason", "model_name", ...
  Json response_metadata = zintra_core::json_object();
  std::optional<std::string> name;
  std::optional<std::string> id;

  BaseMessage() = default;
  explicit BaseMessage(std::string text) : content(std::move(text)) {}
  explicit BaseMessage(const char* text) : content(std::string(text)) {}
  // A list of parts (an array), or a JSON text; TypeError otherwise.
  explicit BaseMessage(Json parts);

  // The text of the content: the text itself, or the texts of a list's text parts (and its bare
  // strings) joined.
  std::string text() const;
};

struct HumanMessage : BaseMessage {
  using BaseMessage::BaseMessage;
  static constexpr const char* TYPE = "human";
};

struct SystemMessage : BaseMessage {
  using BaseMessage::BaseMessage;
  static constexpr const char* TYPE = "system";
};

struct AIMessage : BaseMessage {
  using BaseMessage::BaseMessage;
  static constexpr const char* TYPE = "ai";

  std::vector<ToolCall> tool_calls;
  std::vector<InvalidToolCall> invalid_tool_calls;
  // {"input_tokens", "output_tokens", "total_tokens", "input_token_details": {"cache_read", ...},
  // "output_token_details": {"reasoning", ...}}; unset when the model reported no usage.
  std::optional<Json> usage_metadata;
};

// The answer to one tool call.
struct ToolMessage : BaseMessage {
  static constexpr const char* TYPE = "tool";

  std::string tool_call_id;

  ToolMessage(std::string content, std::string tool_call_id)
      : BaseMessage(std::move(content)), tool_call_id(std::move(tool_call_id)) {}
  ToolMessage(const char* content, std::string tool_call_id)
      : BaseMessage(content), tool_call_id(std::move(tool_call_id)) {}
  ToolMessage(Json content, std::string tool_call_id)
      : BaseMessage(std::move(content)), tool_call_id(std::move(tool_call_id)) {}
};

// One piece of a streamed AI message. Pieces add up with += (in place) or + into the message so
// far: texts are joined; lists of parts merge by each part's "index" (parts without one are
// appended); tool-call pieces merge by index with their argument texts joined; usage adds up field
// by field, nested details included; metadata mappings merge (texts joined, numbers added, nested
// mappings and lists merged); the first id is kept, an id LangChain made up ("run-...") only when
// no provider id comes.
struct AIMessageChunk : BaseMessage {
  using BaseMessage::BaseMessage;
  static constexpr const char* TYPE = "AIMessageChunk";

  std::vector<ToolCallChunk> tool_call_chunks;
  std::optional<Json> usage_metadata;

  // TypeError where metadata values of different types meet under one key.
  AIMessageChunk& operator+=(const AIMessageChunk& other);
  AIMessageChunk& operator+=(AIMessageChunk&& other);
  AIMessageChunk concat(const AIMessageChunk& other) const;

  // The tool calls of the merged pieces: arguments read as (possibly unfinished) JSON; a piece
  // whose arguments do not read as a mapping is an invalid tool call instead.
  std::vector<ToolCall> tool_calls() const;
  std::vector<InvalidToolCall> invalid_tool_calls() const;
  // The whole message, its tool calls parsed once.
  AIMessage to_message() const&;
  AIMessage to_message() &&;
};

inline AIMessageChunk operator+(AIMessageChunk left, const AIMessageChunk& right) {
  left += right;
  return left;
}

// A message sent to or received from a chat model.
using Message = std::variant<HumanMessage, SystemMessage, AIMessage, ToolMessage>;

// "human", "system", "ai" or "tool".
const char* message_type(const Message& message) noexcept;
const BaseMessage& base_of(const Message& message) noexcept;
// LangChain's dict form: {"type", "content", then the class's own fields}.
Json message_to_json(const Message& message);
Json message_to_json(const AIMessageChunk& chunk);
// Back from the dict form: by "type" ("human", "system", "ai", "tool"); a missing field takes its
// default. ValueError for another type.
Message message_from_json(const Json& value);

// LangChain's reading of streamed tool-call arguments: the JSON value of `text` when it is whole;
// for an unfinished document, what is there with its open strings, lists and mappings closed
// (dropping a trailing piece that still does not parse). Raw control characters inside strings
// are accepted. Nullopt when nothing reads (a closer that does not match, text that is no JSON).
std::optional<Json> parse_partial_json(std::string_view text);

}  // namespace zintra_ridizirad::langchain_core
