#pragma once
// The wire vocabulary of the LangChain invoker: the fields it reads of LangChain messages, tool
// calls, structured-output results and usage, and the content parts and construction arguments it
// hands to LangChain. The values are LangChain's own field names, character for character.
namespace zintra_ridizirad::lm_invoker::langchain {

struct Key {
  static constexpr const char* ARGS = "args";
  static constexpr const char* ERROR_CODE = "error_code";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* ID = "id";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_TOKEN_DETAILS = "input_token_details";
  static constexpr const char* INPUT_TOKENS = "input_tokens";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT_TOKENS = "output_tokens";
  static constexpr const char* OUTPUT_TOKEN_DETAILS = "output_token_details";
  static constexpr const char* CACHE_CREATION = "cache_creation";
  static constexpr const char* CACHE_READ = "cache_read";
  static constexpr const char* PARSED = "parsed";
  static constexpr const char* RAW = "raw";
  static constexpr const char* REASONING = "reasoning";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
};

// The values of a content part's "type".
struct InputType {
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TOOL_CALL = "tool_call";
};

}  // namespace zintra_ridizirad::lm_invoker::langchain
