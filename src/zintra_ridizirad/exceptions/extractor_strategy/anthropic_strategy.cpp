/*
 * Supplies what is particular to Anthropic when an error is classified: tables from exception
 * names, message patterns and error types in the reply body to the library's errors, and readers
 * that find the body's error type, the headers and the status code in the raw error. A value that
 * is not there becomes null, or an empty object for headers, and does not throw.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/anthropic_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& ANTHROPIC_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"anthropic.AnthropicError", error_class<ModelNotFoundError>()},
      {"anthropic.AuthenticationError", error_class<ProviderAuthError>()},
      {"anthropic.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"anthropic.InternalServerError", error_class<ProviderInternalError>()},
      {"anthropic.NotFoundError", error_class<ModelNotFoundError>()},
      {"anthropic.RateLimitError", error_class<ProviderRateLimitError>()},
      {"anthropic.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"anthropic.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
      // The client's own network failures carry no status; without these rows they would end
      // as non-retryable runtime errors.
      {"anthropic.APIConnectionError", error_class<APIConnectionError>()},
      {"anthropic.APITimeoutError", error_class<APITimeoutError>()},
  };
  return table;
}

// The first pattern matches "prompt is too long: 210000 tokens > 200000 maximum". It asks for both
// numbers, so a bare "prompt is too long" does not match.
const ErrorTable& ANTHROPIC_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)", error_class<ContextOverflowError>()},
      {R"(.*credit balance is too low.*)", error_class<ProviderBillingError>()},
  };
  return table;
}

// The keys are the values that extract_response_detail() reads from the body.
const ErrorTable& ANTHROPIC_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {"overloaded_error", error_class<ProviderOverloadedError>()},
      {"api_error", error_class<ProviderInternalError>()},
  };
  return table;
}

// The static copy is made on the first call, so the returned reference stays valid.
const ErrorTable& AnthropicExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = ANTHROPIC_RESPONSE_DETAIL_MAPPING();
  return table;
}

const ErrorTable& AnthropicExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = ANTHROPIC_MESSAGE_PATTERN_MAPPING();
  return table;
}

const ErrorTable& AnthropicExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = ANTHROPIC_EXCEPTION_MAPPING();
  return table;
}

// A body of {"error": {"type": "overloaded_error"}} gives "overloaded_error", which the detail
// table turns into ProviderOverloadedError. Each level must be an object before a key is read from
// it.
Json AnthropicExtractionStrategy::extract_response_detail(const RawError& error) const {
  // Read from the body itself: older clients set no error-type attribute on status errors.
  const Json body = error.getattr("body");
  if (!body.is_object()) return nullptr;
  const Json detail = member(body, "error");
  if (!detail.is_object()) return nullptr;
  return member(detail, "type");
}

Json AnthropicExtractionStrategy::extract_headers(const RawError& error) const {
  Json headers = member(error.getattr("response"), "headers");
  // Null and empty headers both become an empty object, so that a lookup by key needs no special
  // case.
  if (!zintra_core::pyfmt::truthy(headers)) return Json::object();
  return headers;
}

Json AnthropicExtractionStrategy::extract_status_code(const RawError& error) const {
  return error.getattr("status_code");
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
