#pragma once
// Errors of the VozaDuru client layer, used directly or against OpenRouter: OpenRouter/VozaDuru
// error bodies, one message pattern, the integer `status`, and the client's class names (over its
// "httpx2" transport).
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// The default status table with 402 -> ProviderBillingError, plus 408, 504 -> APITimeoutError and
// 413 -> ContextOverflowError.
const ErrorTable& VOZADURU_STATUS_CODE_MAPPING();
// The common transport names renamed to "httpx2.", then the client's four own classes.
const ErrorTable& VOZADURU_EXCEPTION_MAPPING();

class VozaDuruExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(VozaDuruExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& status_code_mapping() const override;
  const ErrorTable& exception_mapping() const override;
  // A non-empty limit source of `body`, else its error type.
  Json extract_response_detail(const RawError& error) const override;
  // `status` when it is an integer.
  Json extract_status_code(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
