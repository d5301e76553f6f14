#pragma once
// Defines valid keys in OpenAI: the client constructor keywords of the OpenAI and Azure OpenAI EM
// invokers. The namespace is `em_invoker::openai_schema`: an `em_invoker::schema` would hide the data
// model's `schema` inside `em_invoker`.

namespace zintra_ridizirad::em_invoker::openai_schema {

struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MODEL = "model";
  static constexpr const char* TIMEOUT = "timeout";
};

}  // namespace zintra_ridizirad::em_invoker::openai_schema
