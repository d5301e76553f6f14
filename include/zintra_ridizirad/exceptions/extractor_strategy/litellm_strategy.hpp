#pragma once
// Errors of the LiteLLM client layer, by class name alone.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// Class names -> error class. Besides the status errors, LiteLLM's own connection and timeout
// errors ("litellm.APIConnectionError", "litellm.Timeout") map to the connection and timeout
// errors, so that network blips are retried.
const ErrorTable& LITELLM_EXCEPTION_MAPPING();

class LiteLLMExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(LiteLLMExtractionStrategy)
  const ErrorTable& exception_mapping() const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
