#pragma once
// Errors of the TwelveLabs client layer: two message patterns and the client's class names.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& TWELVELABS_MESSAGE_PATTERN_MAPPING();
const ErrorTable& TWELVELABS_EXCEPTION_MAPPING();

class TwelveLabsExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(TwelveLabsExtractionStrategy)
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& exception_mapping() const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
