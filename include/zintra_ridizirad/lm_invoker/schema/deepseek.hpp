#pragma once
// The wire vocabulary of the DeepSeek invoker: client arguments, request fields (the forced tool,
// the thinking switch inside "extra_body") and the usage field of DeepSeek's prompt cache.
namespace zintra_ridizirad::lm_invoker::deepseek {

struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* EXTRA_BODY = "extra_body";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* NAME = "name";
  static constexpr const char* PROMPT_CACHE_HIT_TOKENS = "prompt_cache_hit_tokens";
  static constexpr const char* REASONING_EFFORT = "reasoning_effort";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TOOL_CHOICE = "tool_choice";
  static constexpr const char* TYPE = "type";
  static constexpr const char* USAGE = "usage";
};

struct InputType {
  static constexpr const char* DISABLED = "disabled";
  static constexpr const char* ENABLED = "enabled";
  static constexpr const char* FUNCTION = "function";
};

}  // namespace zintra_ridizirad::lm_invoker::deepseek
