/*
 * Classifies TwelveLabs errors through two tables, one matched against the message text and one
 * keyed by the client's exception name. The strategy's methods keep a copy of each table, made on
 * the first call. The message table only recognizes context overflow, which the exception name
 * alone would file as something else, such as invalid arguments for a BadRequestError.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/twelvelabs_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// The second row catches wording the first does not: "text token length should be less than 77"
// has no "too long", "exceeds" or "maximum". Unlike the OpenAI patterns, these carry no (?i) flag.
const ErrorTable& TWELVELABS_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)", error_class<ContextOverflowError>()},
      {R"(.*(text|input).*(token\s+length).*(less\s+than).*)", error_class<ContextOverflowError>()},
  };
  return table;
}

// NotFoundError is taken to mean the model, and a conflict counts as invalid arguments.
const ErrorTable& TWELVELABS_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"twelvelabs.APIConnectionError", error_class<APIConnectionError>()},
      {"twelvelabs.APIError", error_class<ProviderInternalError>()},
      {"twelvelabs.APITimeoutError", error_class<APITimeoutError>()},
      {"twelvelabs.AuthenticationError", error_class<ProviderAuthError>()},
      {"twelvelabs.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"twelvelabs.ConflictError", error_class<ProviderInvalidArgsError>()},
      {"twelvelabs.InternalServerError", error_class<ProviderInternalError>()},
      {"twelvelabs.NotFoundError", error_class<ModelNotFoundError>()},
      {"twelvelabs.PermissionDeniedError", error_class<ProviderAuthError>()},
      {"twelvelabs.RateLimitError", error_class<ProviderRateLimitError>()},
      {"twelvelabs.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

const ErrorTable& TwelveLabsExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = TWELVELABS_MESSAGE_PATTERN_MAPPING();
  return table;
}

const ErrorTable& TwelveLabsExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = TWELVELABS_EXCEPTION_MAPPING();
  return table;
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
