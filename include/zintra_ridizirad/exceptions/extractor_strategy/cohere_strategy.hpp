#pragma once
// Errors of the Cohere client layer: two message patterns and the client's class names (full
// module paths). Reads no status, so it never records a retry-after hint.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& COHERE_EXCEPTION_MAPPING();
const ErrorTable& COHERE_MESSAGE_PATTERN_MAPPING();

class CohereExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(CohereExtractionStrategy)
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& exception_mapping() const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
