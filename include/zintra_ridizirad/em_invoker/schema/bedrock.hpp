#pragma once
// Defines the schemas for the BedrockEMInvoker: the wire keys and literal values of the Cohere,
// Titan and Marengo model bodies on Bedrock. The namespace is `em_invoker::bedrock_schema`: an
// `em_invoker::schema` would hide the data model's `schema` inside `em_invoker`.
#include <array>
#include <string_view>
#include <utility>

#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::em_invoker::bedrock_schema {

// Defines valid keys in Bedrock.
struct Key {
  static constexpr const char* ACCEPT = "accept";
  static constexpr const char* BASE64_STRING = "base64String";
  static constexpr const char* CONTENT_TYPE = "contentType";
  static constexpr const char* HTTP_STATUS_CODE = "HTTPStatusCode";
  static constexpr const char* INPUT_TEXT = "inputText";
  static constexpr const char* INPUT_TYPE = "input_type";
  static constexpr const char* INPUT_TYPE_MARENGO = "inputType";
  static constexpr const char* MEDIA_SOURCE = "mediaSource";
  static constexpr const char* MODEL_ID = "modelId";
  static constexpr const char* RESPONSE_METADATA = "responseMetadata";
  static constexpr const char* TEXT_TRUNCATE = "textTruncate";
  static constexpr const char* TEXTS = "texts";
};

// Defines valid input types in Bedrock.
struct InputType {
  static constexpr const char* APPLICATION_JSON = "application/json";
  static constexpr const char* IMAGE = "image";
  static constexpr const char* SEARCH_DOCUMENT = "search_document";
  static constexpr const char* SEARCH_QUERY = "search_query";
  static constexpr const char* TEXT = "text";
};

// Defines valid output types in Bedrock.
struct OutputType {
  static constexpr const char* BODY = "body";
  static constexpr const char* DATA = "data";
  static constexpr const char* EMBEDDING = "embedding";
  static constexpr const char* EMBEDDINGS = "embeddings";
};

// Defines the type of the Bedrock embedding model.
#define ZINTRA_BEDROCK_MODEL_TYPE_MEMBERS(X) \
  X(COHERE, "cohere")                        \
  X(MARENGO, "marengo")                      \
  X(TITAN, "titan")
ZINTRA_STR_ENUM(ModelType, ZINTRA_BEDROCK_MODEL_TYPE_MEMBERS)

// A model name's family is the first of these prefixes it begins with (case-sensitive).
inline constexpr std::array<std::pair<std::string_view, ModelType>, 3> MODEL_TYPE_PREFIX_MAP = {{
    {"cohere.embed", ModelType::COHERE},
    {"amazon.titan-embed", ModelType::TITAN},
    {"us.twelvelabs.marengo", ModelType::MARENGO},
}};
// A name with both marks is an application inference profile, resolved to its model first.
inline constexpr std::string_view RIDIZIRAD_PROFILE_PREFIX = "arn:aws:bedrock:";
inline constexpr std::string_view RIDIZIRAD_PROFILE_SUBSTRING = "application-inference-profile/";

}  // namespace zintra_ridizirad::em_invoker::bedrock_schema
