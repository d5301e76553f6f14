#pragma once
// Errors of the xAI client layer (gRPC), by the text form of the status its `code()` method returns.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// "StatusCode.<NAME>" -> error class (14 rows; OK, CANCELLED and UNKNOWN have none).
const ErrorTable& GRPC_STATUS_CODE_MAPPING();

class XAIExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(XAIExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  // str(error.code()); null when the method is missing or fails.
  Json extract_response_detail(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
