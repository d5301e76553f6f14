#pragma once
// The wire vocabulary of the OpenRouter invoker and its batch operations: request and client
// keys (Key), the batch job states (OpenRouterBatchStatus) and the web-search plug-in tool type
// (InputType).
namespace zintra_ridizirad::lm_invoker::openrouter {

// Defines valid keys in OpenRouter requests and client configuration.
struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* ANNOTATIONS = "annotations";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* DELTA = "delta";
  static constexpr const char* EXTRA_BODY = "extra_body";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* ORDER = "order";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TYPE = "type";
  static constexpr const char* BODY = "body";
  static constexpr const char* COMPLETION_WINDOW = "completion_window";
  static constexpr const char* CUSTOM_ID = "custom_id";
  static constexpr const char* DATA = "data";
  static constexpr const char* ENDPOINT = "endpoint";
  static constexpr const char* ERROR = "error";
  static constexpr const char* HAS_MORE = "has_more";
  static constexpr const char* HTTP_ERROR = "http_error";
  static constexpr const char* ID = "id";
  static constexpr const char* LAST_ID = "last_id";
  static constexpr const char* MESSAGES = "messages";
  static constexpr const char* MODEL = "model";
  static constexpr const char* REQUESTS = "requests";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* RESPONSE_BODY_MISSING = "response_body_missing";
  static constexpr const char* RESPONSE_PARSE_ERROR = "response_parse_error";
  static constexpr const char* RESULTS = "results";
  static constexpr const char* STATUS = "status";
  static constexpr const char* STATUS_CODE = "status_code";
};

// Defines valid batch statuses in OpenRouter.
struct OpenRouterBatchStatus {
  static constexpr const char* CANCELLED = "cancelled";
  static constexpr const char* CANCELLING = "cancelling";
  static constexpr const char* COMPLETED = "completed";
  static constexpr const char* EXPIRED = "expired";
  static constexpr const char* FAILED = "failed";
  static constexpr const char* FINALIZING = "finalizing";
  static constexpr const char* IN_PROGRESS = "in_progress";
  static constexpr const char* VALIDATING = "validating";
};

// Defines valid input types in OpenRouter requests.
struct InputType {
  static constexpr const char* WEB_SEARCH = "openrouter:web_search";
};

}  // namespace zintra_ridizirad::lm_invoker::openrouter
