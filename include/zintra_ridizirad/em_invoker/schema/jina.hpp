#pragma once
// The wire names of the Jina AI embeddings API. The namespace is `em_invoker::jina_schema`: an
// `em_invoker::schema` would hide the data model's `schema` inside `em_invoker`.
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::em_invoker::jina_schema {

#define ZINTRA_JINA_KEY_MEMBERS(X) \
  X(DATA, "data")                  \
  X(EMBEDDING, "embedding")        \
  X(EMBEDDINGS, "embeddings")      \
  X(ERROR, "error")                \
  X(IMAGE, "image")                \
  X(INPUT, "input")                \
  X(JSON, "json")                  \
  X(MESSAGE, "message")            \
  X(MODEL, "model")                \
  X(RESPONSE, "response")          \
  X(STATUS, "status")              \
  X(TASK, "task")                  \
  X(TEXT, "text")
ZINTRA_STR_ENUM(Key, ZINTRA_JINA_KEY_MEMBERS)

// Defines the expected output types returned by the Jina AI embedding API.
#define ZINTRA_JINA_OUTPUT_TYPE_MEMBERS(X) \
  X(DATA, "data")                          \
  X(EMBEDDING, "embedding")
ZINTRA_STR_ENUM(OutputType, ZINTRA_JINA_OUTPUT_TYPE_MEMBERS)

}  // namespace zintra_ridizirad::em_invoker::jina_schema
