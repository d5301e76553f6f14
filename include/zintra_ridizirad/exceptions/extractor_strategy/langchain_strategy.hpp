#pragma once
// LangChain's own errors, by the LangChain error code in their `error_code` attribute.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING();

// The text of the error for a model reply that could not be parsed into the requested structure.
inline constexpr std::string_view kOutputParsingFailureMessage =
    "The model's reply could not be parsed into the requested structured output. Please try again.";

class LangChainExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(LangChainExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  // The `error_code` attribute as found.
  Json extract_response_detail(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
