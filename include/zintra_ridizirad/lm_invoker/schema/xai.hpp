#pragma once
// The wire vocabulary of the xAI invoker: keyword arguments of chat and image requests, client
// parameters, fields read from the client layer's replies, and the keys of the mappings the
// invoker builds for the provider and for its own output (`Key`); the "include" option and the
// uploaded-file content kind (`InputType`); the kinds of the web-search native tool
// (`SearchType`).
//
// Each class is a namespace of plain texts, compared with a caller's mapping or a reply by plain
// equality. DELETED and SEARCH_PARAMETERS are declared for completeness and read by nothing.

namespace zintra_ridizirad::lm_invoker::xai_schema {

struct Key {
  static constexpr const char* ARGUMENTS = "arguments";
  static constexpr const char* CHANNEL_OPTIONS = "channel_options";
  static constexpr const char* CACHED_PROMPT_TEXT_TOKENS = "cached_prompt_text_tokens";
  static constexpr const char* CITATIONS = "citations";
  static constexpr const char* CODE = "code";
  static constexpr const char* COMPLETION_TOKENS = "completion_tokens";
  static constexpr const char* CREATED_AT = "created_at";
  static constexpr const char* DELETED = "deleted";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* FILE_ID = "file_id";
  static constexpr const char* FILENAME = "filename";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* ID = "id";
  static constexpr const char* IMAGE_FORMAT = "image_format";
  static constexpr const char* INCLUDE = "include";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* NAME = "name";
  static constexpr const char* PROMPT_TOKENS = "prompt_tokens";
  static constexpr const char* REASONING_CONTENT = "reasoning_content";
  static constexpr const char* REASONING_EFFORT = "reasoning_effort";
  static constexpr const char* REASONING_TOKENS = "reasoning_tokens";
  static constexpr const char* RESPONSE_FORMAT = "response_format";
  static constexpr const char* SEARCH_PARAMETERS = "search_parameters";
  static constexpr const char* SEARCH_TYPE = "search_type";
  static constexpr const char* SIZE = "size";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TOOL_CALLS = "tool_calls";
  static constexpr const char* TOOL_OUTPUTS = "tool_outputs";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* URL_CITATION = "url_citation";
  static constexpr const char* USAGE = "usage";
  static constexpr const char* STDOUT = "stdout";
  static constexpr const char* STDERR = "stderr";
};

struct InputType {
  static constexpr const char* CODE_EXECUTION_CALL_OUTPUT = "code_execution_call_output";
  static constexpr const char* INPUT_FILE = "input_file";
};

struct SearchType {
  static constexpr const char* WEB_SEARCH = "web_search";
  static constexpr const char* X_SEARCH = "x_search";
};

}  // namespace zintra_ridizirad::lm_invoker::xai_schema
