#pragma once
// The wire keys and input types of Cohere's embed call. The namespace is
// `em_invoker::cohere_schema`: an `em_invoker::schema` would hide the data model's `schema`
// inside `em_invoker`.
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::em_invoker::cohere_schema {

// Defines valid keys in Cohere.
#define ZINTRA_COHERE_KEY_MEMBERS(X) \
  X(BASE_URL, "base_url")            \
  X(IMAGE_URL, "image_url")          \
  X(INPUT_TYPE, "input_type")        \
  X(MAX_RETRIES, "max_retries")      \
  X(MODEL, "model")                  \
  X(TIMEOUT, "timeout")              \
  X(TRUNCATE, "truncate")            \
  X(TYPE, "type")                    \
  X(URL, "url")
ZINTRA_STR_ENUM(Key, ZINTRA_COHERE_KEY_MEMBERS)

// Defines valid embedding input types for Cohere embedding API.
#define ZINTRA_COHERE_INPUT_TYPE_MEMBERS(X) \
  X(CLASSIFICATION, "classification")       \
  X(CLUSTERING, "clustering")               \
  X(IMAGE, "image")                         \
  X(SEARCH_DOCUMENT, "search_document")     \
  X(SEARCH_QUERY, "search_query")
ZINTRA_STR_ENUM(CohereInputType, ZINTRA_COHERE_INPUT_TYPE_MEMBERS)

}  // namespace zintra_ridizirad::em_invoker::cohere_schema
