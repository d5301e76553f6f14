#pragma once
// Errors of the Anthropic client layer: the error type of the API's error body, two message
// patterns, the status code, the class name; retry-after from the response headers.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// Class names. Besides the status errors, the client's own connection and timeout errors
// ("anthropic.APIConnectionError", "anthropic.APITimeoutError") map to the connection and timeout
// errors, so that network blips are retried.
const ErrorTable& ANTHROPIC_EXCEPTION_MAPPING();
// Prompt too long -> ContextOverflowError; credit balance too low -> ProviderBillingError.
const ErrorTable& ANTHROPIC_MESSAGE_PATTERN_MAPPING();
// body.error.type: "overloaded_error" -> ProviderOverloadedError, "api_error" -> ProviderInternalError.
const ErrorTable& ANTHROPIC_RESPONSE_DETAIL_MAPPING();

class AnthropicExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(AnthropicExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& exception_mapping() const override;
  // body["error"]["type"] when body and body["error"] are mappings; null otherwise.
  Json extract_response_detail(const RawError& error) const override;
  // response.headers when present and non-empty; an empty mapping otherwise.
  Json extract_headers(const RawError& error) const override;
  // The `status_code` attribute as found.
  Json extract_status_code(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
