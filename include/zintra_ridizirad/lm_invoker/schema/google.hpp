/*
 * Supplies the texts with which Google requests are configured and batch states are recognised, as
 * stateless compile-time constants. Key names the fields, InputType gives values placed in them,
 * and JobState is compared with a state name whose prefix has already been removed. That removal
 * has to come first: "JOB_STATE_FAILED" does not equal "FAILED", but its remainder does. As the
 * members are character pointers, a comparison needs a std::string or std::string_view on one
 * side.
 */
#pragma once
// The Google invoker's vocabulary: configuration keys (the client library's snake_case record
// fields), input types and the names of batch job states (without their "JOB_STATE_" or
// "BATCH_STATE_" prefix). Its own namespace, `lm_invoker::google`, so that `schema::` inside
// lm_invoker keeps naming the data model.
namespace zintra_ridizirad::lm_invoker::google {

struct Key {
  // A JSON Schema keyword, hence camelCase among snake_case fields; "$defs" below is another such
  // keyword. Rewriting either to match its neighbours would stop it from matching schema
  // documents.
  static constexpr const char* ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr const char* AUTOMATIC_FUNCTION_CALLING = "automatic_function_calling";
  static constexpr const char* CODE_EXECUTION = "code_execution";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* DATA_STORES = "data_stores";
  static constexpr const char* DEFS = "$defs";
  // A field inside "automatic_function_calling"; it switches off the client library's own
  // execution of functions, which leaves tool calls to the caller.
  static constexpr const char* DISABLE = "disable";
  static constexpr const char* EXTRA_PARAMS = "extra_params";
  static constexpr const char* FILE_SEARCH = "file_search";
  static constexpr const char* FINISH_MESSAGE = "finish_message";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* FUNCTION_DECLARATIONS = "function_declarations";
  static constexpr const char* GOOGLE_SEARCH = "google_search";
  static constexpr const char* ID = "id";
  static constexpr const char* HTTP_OPTIONS = "http_options";
  static constexpr const char* INCLUDE_THOUGHTS = "include_thoughts";
  static constexpr const char* NAME = "name";
  static constexpr const char* STATUS = "status";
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
  static constexpr const char* CUSTOM_REQUEST_IDS = "custom_request_ids";
};

struct InputType {
  // The value for "response_mime_type" that asks for JSON output; "response_schema" depends on it
  // to constrain the reply.
  static constexpr const char* APPLICATION_JSON = "application/json";
  // Gemini's role name for the assistant's turns, where other chat APIs write "assistant". System
  // text has no role here and travels in "system_instruction".
  static constexpr const char* MODEL = "model";
  static constexpr const char* USER = "user";
};

// Upper case matters because the comparison is exact. A state outside these six equals none of
// them, so code that branches on them needs a path for the remainder.
struct JobState {
  static constexpr const char* CANCELLED = "CANCELLED";
  static constexpr const char* EXPIRED = "EXPIRED";
  static constexpr const char* FAILED = "FAILED";
  static constexpr const char* PENDING = "PENDING";
  static constexpr const char* RUNNING = "RUNNING";
  static constexpr const char* SUCCEEDED = "SUCCEEDED";
};

}  // namespace zintra_ridizirad::lm_invoker::google
