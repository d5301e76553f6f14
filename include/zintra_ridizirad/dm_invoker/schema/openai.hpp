#pragma once
// The wire vocabulary of OpenAIDMInvoker: the Decisions API's input roles and part types, request
// and response keys, and question and answer types. Namespaces of plain texts, so a member
// compares with a text read from a reply by plain equality. Only the OpenAI decision invoker
// includes this header.
//
// References:
//   [1] https://platform.openai.com/docs/api-reference/decisions

namespace zintra_ridizirad::dm_invoker::openai_schema {

// Roles and content types of the Decisions input.
struct InputType {
  static constexpr const char* USER = "user";
  static constexpr const char* TEXT = "input_text";
  static constexpr const char* IMAGE = "input_image";
};

// Keys of the Decisions requests and responses, and the client's keywords.
struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* ANSWERS = "answers";
  static constexpr const char* CACHE_WRITE_TOKENS = "cache_write_tokens";
  static constexpr const char* CACHED_TOKENS = "cached_tokens";
  static constexpr const char* CHOICE = "choice";
  static constexpr const char* CHOICES = "choices";
  static constexpr const char* CONFIDENCE = "confidence";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* FALSE = "false";
  static constexpr const char* HTTP_CLIENT = "http_client";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_TOKENS = "input_tokens";
  static constexpr const char* INPUT_TOKENS_DETAILS = "input_tokens_details";
  static constexpr const char* INSTRUCTIONS = "instructions";
  static constexpr const char* LABEL = "label";
  static constexpr const char* LEVELS = "levels";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT_TOKENS = "output_tokens";
  static constexpr const char* OUTPUT_TOKENS_DETAILS = "output_tokens_details";
  static constexpr const char* PROBABILITIES = "probabilities";
  static constexpr const char* PROBABILITY = "probability";
  static constexpr const char* REASONING_TOKENS = "reasoning_tokens";
  static constexpr const char* ROLE = "role";
  static constexpr const char* SCORE = "score";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TRUE = "true";
  static constexpr const char* TYPE = "type";
  static constexpr const char* USAGE = "usage";
  static constexpr const char* VALUE = "value";
};

// Question and answer types of the Decisions outputs.
struct OutputType {
  static constexpr const char* CHOICE = "choice";
  static constexpr const char* PREDICATE = "predicate";
  static constexpr const char* REFUSAL = "refusal";
  static constexpr const char* SCORE = "score";
};

}  // namespace zintra_ridizirad::dm_invoker::openai_schema
