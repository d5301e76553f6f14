/*
 * Maps LiteLLM errors to provider errors by their qualified class name alone. The lookup belongs
 * to the last resolution stage, so it decides only when the response detail, message and status
 * stages gave no result.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/litellm_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// Keys must equal the whole name, prefix and case included. Parent classes are not consulted, so a
// new LiteLLM subclass needs a row of its own.
const ErrorTable& LITELLM_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"litellm.AuthenticationError", error_class<ProviderAuthError>()},
      {"litellm.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"litellm.BudgetExceededError", error_class<ProviderRateLimitError>()},
      {"litellm.ContentPolicyViolationError", error_class<ProviderInvalidArgsError>()},
      {"litellm.ContextWindowExceededError", error_class<ProviderInvalidArgsError>()},
      {"litellm.InternalServerError", error_class<ProviderInternalError>()},
      {"litellm.InvalidRequestError", error_class<ProviderInvalidArgsError>()},
      {"litellm.JSONSchemaValidationError", error_class<ProviderInvalidArgsError>()},
      {"litellm.LiteLLMUnknownProvider", error_class<ModelNotFoundError>()},
      {"litellm.NotFoundError", error_class<ModelNotFoundError>()},
      {"litellm.RateLimitError", error_class<ProviderRateLimitError>()},
      {"litellm.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"litellm.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
      {"litellm.UnsupportedParamsError", error_class<ProviderInvalidArgsError>()},
      // LiteLLM's own network failures; without these rows they would end as non-retryable
      // runtime errors.
      {"litellm.APIConnectionError", error_class<APIConnectionError>()},
      {"litellm.Timeout", error_class<APITimeoutError>()},
  };
  return table;
}

// These rows replace whatever table the strategy would otherwise inherit; nothing is merged in.
// The copy is made on the first call and lasts for the program's lifetime.
const ErrorTable& LiteLLMExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = LITELLM_EXCEPTION_MAPPING();
  return table;
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
