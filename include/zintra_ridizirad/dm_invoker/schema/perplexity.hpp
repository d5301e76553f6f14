#pragma once
// The wire keys of PerplexityDMInvoker's requests and responses. Only the Perplexity decision
// invoker includes this header.

namespace zintra_ridizirad::dm_invoker::perplexity_schema {

// Keys of Perplexity decision requests and responses.
struct Key {
  static constexpr const char* ANSWERS = "answers";
  static constexpr const char* AUTHORIZATION = "Authorization";
  static constexpr const char* CRITERIA = "criteria";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INPUT_TOKENS = "input_tokens";
  static constexpr const char* INSTRUCTIONS = "instructions";
  static constexpr const char* LEGEND = "legend";
  static constexpr const char* MODEL = "model";
  static constexpr const char* OUTPUT_TOKENS = "output_tokens";
  static constexpr const char* PROBABILITIES = "probabilities";
  static constexpr const char* QUESTIONS = "questions";
  static constexpr const char* STATE = "state";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* USAGE = "usage";
};

}  // namespace zintra_ridizirad::dm_invoker::perplexity_schema
