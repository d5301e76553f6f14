/*
 * Classifies Voyage errors by message text and by the client's exception name, each through a
 * table built once and copied into the strategy on first use. Overlong input has no exception name
 * of its own here, so the message pattern is what tells it from other invalid requests.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/voyage_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// "exceeds the token limit" and "input too long" both match, but "exceeds the limit" does not:
// after "exceeds" the word "token" has to follow.
const ErrorTable& VOYAGE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)", error_class<ContextOverflowError>()},
  };
  return table;
}

// TryAgain joins the rate limits and ServiceUnavailableError means overload, while ServerError and
// the general APIError become internal errors.
const ErrorTable& VOYAGE_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"voyageai.error.APIConnectionError", error_class<APIConnectionError>()},
      {"voyageai.error.APIError", error_class<ProviderInternalError>()},
      {"voyageai.error.AuthenticationError", error_class<ProviderAuthError>()},
      {"voyageai.error.InvalidRequestError", error_class<ProviderInvalidArgsError>()},
      {"voyageai.error.MalformedRequestError", error_class<ProviderInvalidArgsError>()},
      {"voyageai.error.RateLimitError", error_class<ProviderRateLimitError>()},
      {"voyageai.error.ServerError", error_class<ProviderInternalError>()},
      {"voyageai.error.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"voyageai.error.Timeout", error_class<APITimeoutError>()},
      {"voyageai.error.TryAgain", error_class<ProviderRateLimitError>()},
  };
  return table;
}

const ErrorTable& VoyageExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = VOYAGE_MESSAGE_PATTERN_MAPPING();
  return table;
}

const ErrorTable& VoyageExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = VOYAGE_EXCEPTION_MAPPING();
  return table;
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
