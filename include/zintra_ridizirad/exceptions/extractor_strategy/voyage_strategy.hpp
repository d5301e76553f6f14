#pragma once
// Errors of the Voyage AI client layer: one message pattern and the client's class names.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& VOYAGE_MESSAGE_PATTERN_MAPPING();
const ErrorTable& VOYAGE_EXCEPTION_MAPPING();

class VoyageExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(VoyageExtractionStrategy)
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& exception_mapping() const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
