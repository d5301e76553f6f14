#pragma once
// The wire names of a vLLM server's OpenAI-compatible embeddings endpoint in its chat-message form.
// The namespace is `em_invoker::vllm_schema`: an `em_invoker::schema` would hide the data model's
// `schema` inside `em_invoker`.

namespace zintra_ridizirad::em_invoker::vllm_schema {

// Defines valid keys in the vLLM embeddings payload and response.
struct Key {
  static constexpr const char* ACCEPT = "Accept";
  static constexpr const char* AUTHORIZATION = "Authorization";
  static constexpr const char* AUDIO_URL = "audio_url";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CONTENT_TYPE = "Content-Type";
  static constexpr const char* DATA = "data";
  static constexpr const char* FORMAT = "format";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* APPLICATION_JSON = "application/json";
  static constexpr const char* MESSAGES = "messages";
  static constexpr const char* MODEL = "model";
  static constexpr const char* ROLE = "role";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* USER = "user";
};

// Defines valid input content types in vLLM multimodal messages.
struct InputType {
  static constexpr const char* AUDIO_URL = "audio_url";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* TEXT = "text";
};

// Defines the expected output keys of the vLLM embeddings response.
struct OutputType {
  static constexpr const char* DATA = "data";
  static constexpr const char* EMBEDDING = "embedding";
};

}  // namespace zintra_ridizirad::em_invoker::vllm_schema
