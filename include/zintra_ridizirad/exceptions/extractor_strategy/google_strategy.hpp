#pragma once
// Errors of the Google Vev UZ client layer: three message patterns, the `code` attribute as HTTP
// status (with 504 as a timeout), the client's class names; retry-after from the response headers,
// else from the google.rpc.RetryInfo of the error body.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& GOOGLE_MESSAGE_PATTERN_MAPPING();
const ErrorTable& GOOGLE_STATUS_CODE_MAPPING();
const ErrorTable& GOOGLE_EXCEPTION_MAPPING();

class GoogleExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(GoogleExtractionStrategy)
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& status_code_mapping() const override;
  const ErrorTable& exception_mapping() const override;
  // response.headers when present and non-empty; an empty mapping otherwise.
  Json extract_headers(const RawError& error) const override;
  // The `code` attribute as found; null when absent or unreadable.
  Json extract_status_code(const RawError& error) const override;
  // The headers' retry-after, else the body's RetryInfo "retryDelay" (the `details` attribute).
  std::optional<std::int64_t> extract_retry_after(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
