/*
 * Provides the names used with services that speak the chat-completions format, for requests,
 * whole replies and streamed chunks alike. Key serves both directions, InputType holds values that
 * go out, and OutputType holds a single marker for outputs. A content part usually uses one text
 * twice, as its type and as the key of its payload: {"type": "image_url", "image_url": {"url":
 * "..."}} takes the first from InputType and the second from Key. The constants are stateless
 * character pointers, so text comparison needs a std::string or std::string_view on one side.
 */
#pragma once
// The wire vocabulary of the chat-completions invokers: keys of client arguments, requests,
// messages, content parts, replies, usage and JSON schemas (Key), the type and role values they
// write (InputType) and the one value they write into outputs (OutputType). Members are plain
// texts, compared with what a provider sends as texts. (The namespace is not `schema`, which
// would hide zintra_ridizirad::schema inside lm_invoker.)
namespace zintra_ridizirad::lm_invoker::openai_chat_completions {

struct Key {
  // A JSON Schema keyword, as "oneOf" and "$defs" are, so its spelling follows that standard and
  // not the snake_case of the API fields.
  static constexpr const char* ANY_OF = "anyOf";
  static constexpr const char* AUDIO_URL = "audio_url";
  static constexpr const char* API_KEY = "api_key";
  // Holds a function call's arguments as JSON text, not as an object, so it needs a parse of its
  // own after the reply has been parsed.
  static constexpr const char* ARGUMENTS = "arguments";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* CACHED_TOKENS = "cached_tokens";
  static constexpr const char* CACHE_WRITE_TOKENS = "cache_write_tokens";
  static constexpr const char* CLIENT_KWARGS = "client_kwargs";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CODE = "code";
  static constexpr const char* DATA = "data";
  static constexpr const char* DEFS = "$defs";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* ERROR = "error";
  static constexpr const char* FILE = "file";
  static constexpr const char* FILE_DATA = "file_data";
  static constexpr const char* FILENAME = "filename";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* FORMAT = "format";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* ID = "id";
  static constexpr const char* IMAGE_URL = "image_url";
  // Set inside "stream_options"; in the OpenAI format a stream reports its usage only on request,
  // in a last chunk whose "choices" is empty.
  static constexpr const char* INCLUDE_USAGE = "include_usage";
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* IS_BYOK = "is_byok";
  static constexpr const char* JSON_SCHEMA = "json_schema";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* NAME = "name";
  static constexpr const char* ONE_OF = "oneOf";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* PROPERTIES = "properties";
  static constexpr const char* RAW_RESPONSE = "raw_response";
  static constexpr const char* REASONING_EFFORT = "reasoning_effort";
  static constexpr const char* REFUSAL = "refusal";
  static constexpr const char* RESPONSE_FORMAT = "response_format";
  static constexpr const char* ROLE = "role";
  static constexpr const char* SCHEMA = "schema";
  static constexpr const char* STREAM_OPTIONS = "stream_options";
  static constexpr const char* STRICT = "strict";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TITLE = "title";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TOOL_CALLS = "tool_calls";
  // Set on a tool-result message and equal to the "id" of the entry in "tool_calls" that it
  // answers.
  static constexpr const char* TOOL_CALL_ID = "tool_call_id";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* USAGE = "usage";
  static constexpr const char* REASONING = "reasoning";
  // Providers differ in where they put reasoning text: some use this field, others "reasoning", so
  // the two keys are not duplicates.
  static constexpr const char* REASONING_CONTENT = "reasoning_content";
  static constexpr const char* VIDEO_URL = "video_url";
  // Reply fields read beyond the table of the request keys.
  static constexpr const char* CHOICES = "choices";
  // Takes the place of "message" in streamed chunks and holds just the newly arrived piece.
  static constexpr const char* DELTA = "delta";
  // Tells which tool call a streamed fragment belongs to. Later fragments may come without an id,
  // so gathering has to go by this number.
  static constexpr const char* INDEX = "index";
  static constexpr const char* PROMPT_TOKENS = "prompt_tokens";
  static constexpr const char* COMPLETION_TOKENS = "completion_tokens";
  // Breaks "prompt_tokens" down rather than adding to it: with 1000 prompt tokens and 600 cached
  // ones, 400 were not cached and the total stays 1000. Reasoning tokens relate to
  // "completion_tokens" in the same way.
  static constexpr const char* PROMPT_TOKENS_DETAILS = "prompt_tokens_details";
  static constexpr const char* COMPLETION_TOKENS_DETAILS = "completion_tokens_details";
  static constexpr const char* REASONING_TOKENS = "reasoning_tokens";
  static constexpr const char* TOTAL_TOKENS = "total_tokens";
  static constexpr const char* STATUS_CODE = "status_code";
};

struct InputType {
  static constexpr const char* AUDIO_URL = "audio_url";
  static constexpr const char* FILE = "file";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* JSON_SCHEMA = "json_schema";
  static constexpr const char* STRING = "string";
  static constexpr const char* TEXT = "text";
  // The role of a message that returns a tool's result, whereas FUNCTION is the type of a tool
  // definition or call.
  static constexpr const char* TOOL = "tool";
  static constexpr const char* REASONING = "reasoning";
  static constexpr const char* VIDEO_URL = "video_url";
  // The role of the user message that carries a tool-result message's other contents.
  static constexpr const char* USER = "user";
};

struct OutputType {
  static constexpr const char* INVALID = "invalid";
};

}  // namespace zintra_ridizirad::lm_invoker::openai_chat_completions
