/*
 * Supplies the lookup data that turns Cohere errors into provider errors: one table keyed by
 * qualified class name, one keyed by regular expressions for the message text. The strategy hands
 * both to the resolution stages, where the message is tried before the class name. A
 * BadRequestError reading "input is too long" therefore ends as ContextOverflowError, not
 * ProviderInvalidArgsError.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/cohere_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& COHERE_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"cohere.errors.bad_request_error.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.client_closed_request_error.ClientClosedRequestError", error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.forbidden_error.ForbiddenError", error_class<ProviderAuthError>()},
      {"cohere.errors.gateway_timeout_error.GatewayTimeoutError", error_class<ProviderOverloadedError>()},
      {"cohere.errors.internal_server_error.InternalServerError", error_class<ProviderInternalError>()},
      {"cohere.errors.invalid_token_error.InvalidTokenError", error_class<ProviderAuthError>()},
      {"cohere.errors.not_found_error.NotFoundError", error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.not_implemented_error.NotImplementedError", error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.service_unavailable_error.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"cohere.errors.too_many_requests_error.TooManyRequestsError", error_class<ProviderRateLimitError>()},
      {"cohere.errors.unauthorized_error.UnauthorizedError", error_class<ProviderAuthError>()},
      {"cohere.errors.unprocessable_entity_error.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

// Keys are regular expressions, tried in the order listed and without regard to case; "Max
// Tokens" satisfies the second row.
const ErrorTable& COHERE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"(.*(input.*too\s+long|text.*too\s+long).*)", error_class<ContextOverflowError>()},
      {R"(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)", error_class<ContextOverflowError>()},
  };
  return table;
}

// The table is copied once, on the first call, and lives until the program ends, so the pointer
// that a resolution stage keeps to it stays valid.
const ErrorTable& CohereExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = COHERE_MESSAGE_PATTERN_MAPPING();
  return table;
}

const ErrorTable& CohereExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = COHERE_EXCEPTION_MAPPING();
  return table;
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
