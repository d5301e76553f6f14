#pragma once
// LangChain's own errors, by the LangChain error code in their `error_code` attribute.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING();

class LangChainExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(LangChainExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  // The `error_code` attribute as found.
  Json extract_response_detail(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
