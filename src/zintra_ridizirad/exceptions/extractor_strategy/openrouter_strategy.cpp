/*
 * Adds OpenRouter's error conventions to the OpenAI strategy. Two free functions dig a limit
 * source and an error type out of the response body, and small tables map those strings and two
 * extra statuses to error classes. The strategy merges its tables with the OpenAI or inherited
 * ones and asks for the limit source before the OpenAI code. The error type reader and its table
 * serve the VozaDuru strategy, which shares this body format.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/openrouter_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& OPENROUTER_STATUS_CODE_MAPPING() {
  static const ErrorTable table{
      {402, error_class<ProviderBillingError>()},
      {408, error_class<APITimeoutError>()},
  };
  return table;
}

const ErrorTable& OPENROUTER_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {std::string(OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE), error_class<ProviderRateLimitError>()},
  };
  return table;
}

// Keys are what extract_openrouter_error_type can return, including the two constants it derives
// itself when the body names no type.
const ErrorTable& OPENROUTER_ERROR_TYPE_MAPPING() {
  static const ErrorTable table{
      {"max_tokens_exceeded", error_class<ContextOverflowError>()},
      {"context_length_exceeded", error_class<ContextOverflowError>()},
      {"token_limit_exceeded", error_class<ContextOverflowError>()},
      {"string_too_long", error_class<ContextOverflowError>()},
      {"image_too_large", error_class<ContextOverflowError>()},
      {"image_not_found", error_class<ProviderInvalidArgsError>()},
      {"content_policy_violation", error_class<ProviderInvalidArgsError>()},
      {"refusal", error_class<ProviderInvalidArgsError>()},
      {std::string(OPENROUTER_MODERATION_ERROR_TYPE), error_class<ProviderInvalidArgsError>()},
      {std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE), error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

// Gives the metadata's `limit_source` text, or nothing when a level is absent or of the wrong
// type. An empty string is returned as it is, so callers test for it.
std::optional<std::string> extract_openrouter_limit_source(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json error = member(body, "error");
  // The body may wrap the error or be the error object itself: {"error": {"metadata": {...}}} and
  // {"metadata": {...}} are read alike.
  const Json& payload = error.is_object() ? error : body;
  const Json metadata = member(payload, "metadata");
  if (!metadata.is_object()) return std::nullopt;
  const Json limit_source = member(metadata, "limit_source");
  if (!limit_source.is_string()) return std::nullopt;
  return limit_source.get<std::string>();
}

std::optional<std::string> extract_openrouter_error_type(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json detail = member(body, "detail");
  const Json error = member(body, "error");
  // The first string found wins. Containers go detail, error, body, and within each the metadata
  // comes before the container's own field: an error with type "refusal" whose metadata says
  // "string_too_long" gives "string_too_long".
  for (const Json* container : {&detail, &error, &body}) {
    if (!container->is_object()) continue;
    const Json metadata = member(*container, "metadata");
    for (const Json* source : {&metadata, container}) {
      if (!source->is_object()) continue;
      const Json type = member(*source, "error_type");
      if (type.is_string()) return type.get<std::string>();
    }
  }
  const Json& payload = error.is_object() ? error : body;
  const Json metadata = member(payload, "metadata");
  if (!metadata.is_object()) return std::nullopt;
  // With no type named, the shape of the metadata tells it: filled `reasons` mean moderation,
  // filled `patterns` a guardrail. Empty lists do not count, and `reasons` win when both are
  // filled.
  if (zintra_core::pyfmt::truthy(member(metadata, "reasons"))) return std::string(OPENROUTER_MODERATION_ERROR_TYPE);
  if (zintra_core::pyfmt::truthy(member(metadata, "patterns"))) return std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE);
  return std::nullopt;
}

const ErrorTable& OpenRouterOpenAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = OPENAI_RESPONSE_DETAIL_MAPPING().merged(OPENROUTER_RESPONSE_DETAIL_MAPPING());
  return table;
}

const ErrorTable& OpenRouterOpenAIExtractionStrategy::status_code_mapping() const {
  static const ErrorTable table = OpenAIExtractionStrategy::status_code_mapping().merged(OPENROUTER_STATUS_CODE_MAPPING());
  return table;
}

// A non-empty limit source takes the place of the OpenAI code, whether or not the detail table has
// a row for it.
Json OpenRouterOpenAIExtractionStrategy::extract_response_detail(const RawError& error) const {
  if (auto limit_source = extract_openrouter_limit_source(error.getattr("body")); limit_source && !limit_source->empty())
    return *limit_source;
  return OpenAIExtractionStrategy::extract_response_detail(error);
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
