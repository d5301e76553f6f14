#pragma once
// The Google invoker's vocabulary: configuration keys (the client library's snake_case record
// fields) and input types. Its own namespace, `lm_invoker::google`, so that `schema::` inside
// lm_invoker keeps naming the data model.
namespace zintra_ridizirad::lm_invoker::google {

struct Key {
  static constexpr const char* AUTOMATIC_FUNCTION_CALLING = "automatic_function_calling";
  static constexpr const char* CODE_EXECUTION = "code_execution";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* DATA_STORES = "data_stores";
  static constexpr const char* DISABLE = "disable";
  static constexpr const char* EXTRA_PARAMS = "extra_params";
  static constexpr const char* FILE_SEARCH = "file_search";
  static constexpr const char* FINISH_MESSAGE = "finish_message";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* FUNCTION_DECLARATIONS = "function_declarations";
  static constexpr const char* GOOGLE_SEARCH = "google_search";
  static constexpr const char* HTTP_OPTIONS = "http_options";
  static constexpr const char* INCLUDE_THOUGHTS = "include_thoughts";
  static constexpr const char* NAME = "name";
  static constexpr const char* RESPONSE_MIME_TYPE = "response_mime_type";
  static constexpr const char* RESPONSE_SCHEMA = "response_schema";
  static constexpr const char* SYSTEM_INSTRUCTION = "system_instruction";
  static constexpr const char* TEXT = "text";
  static constexpr const char* THINKING_CONFIG = "thinking_config";
  static constexpr const char* THINKING_LEVEL = "thinking_level";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* URI = "uri";
  static constexpr const char* VERTEXAI = "vertexai";
};

struct InputType {
  static constexpr const char* APPLICATION_JSON = "application/json";
  static constexpr const char* MODEL = "model";
  static constexpr const char* USER = "user";
};

}  // namespace zintra_ridizirad::lm_invoker::google
