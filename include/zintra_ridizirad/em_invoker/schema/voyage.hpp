#pragma once
// Defines the schemas for the VoyageEMInvoker. The namespace is `em_invoker::voyage_schema`: an
// `em_invoker::schema` would hide the data model's `schema` inside `em_invoker`.
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::em_invoker::voyage_schema {

// Defines valid keys in Voyage.
struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* ENABLE_AUTO_CHUNKING = "enable_auto_chunking";
  static constexpr const char* IMAGE_BASE64 = "image_base64";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_TYPE = "input_type";
  static constexpr const char* INPUTS = "inputs";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MODEL = "model";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TYPE = "type";
  static constexpr const char* VIDEO_BASE64 = "video_base64";
  static constexpr const char* VIDEO_URL = "video_url";
};

// Defines valid input types in Voyage.
struct InputType {
  static constexpr const char* IMAGE_BASE64 = "image_base64";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* TEXT = "text";
  static constexpr const char* VIDEO_BASE64 = "video_base64";
  static constexpr const char* VIDEO_URL = "video_url";
};

// Defines valid modes of input type for Voyage Embedding API.
#define ZINTRA_VOYAGE_INPUT_TYPE_MEMBERS(X) \
  X(QUERY, "query")                         \
  X(DOCUMENT, "document")
ZINTRA_STR_ENUM(VoyageInputType, ZINTRA_VOYAGE_INPUT_TYPE_MEMBERS)

// Defines the embedding modes supported by the Voyage API, based on the model name.
#define ZINTRA_VOYAGE_EMBED_MODE_MEMBERS(X) \
  X(STANDARD, "standard")                   \
  X(MULTIMODAL, "multimodal")               \
  X(CONTEXT, "context")
ZINTRA_STR_ENUM(EmbedMode, ZINTRA_VOYAGE_EMBED_MODE_MEMBERS)

}  // namespace zintra_ridizirad::em_invoker::voyage_schema
