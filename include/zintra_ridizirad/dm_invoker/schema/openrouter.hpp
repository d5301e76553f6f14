#pragma once
// The wire keys of OpenRouterDMInvoker's requests and state. Only the OpenRouter decision invoker
// includes this header.

namespace zintra_ridizirad::dm_invoker::openrouter_schema {

// Content types in OpenRouter decision state inputs.
struct InputType {
  static constexpr const char* IMAGE_URL = "image_url";
};

// Keys of OpenRouter decision requests and responses.
struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* EXTRA_BODY = "extra_body";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* MODEL = "model";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* RETRY = "retry";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
};

}  // namespace zintra_ridizirad::dm_invoker::openrouter_schema
