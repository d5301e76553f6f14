#pragma once
// Errors of the AWS client layer during Bedrock calls: three message patterns, the status and the
// headers of the response metadata (with a status table of its own), and 67 botocore class names.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// "botocore.exceptions.<Name>" -> error class (67 rows).
const ErrorTable& BEDROCK_EXCEPTION_MAPPING();
const ErrorTable& BEDROCK_MESSAGE_PATTERN_MAPPING();

class BedrockExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(BedrockExtractionStrategy)
  const ErrorTable& message_pattern_mapping() const override;
  // Replaces the default table: 400, 404 -> ProviderInvalidArgsError; 401, 403 -> ProviderAuthError;
  // 429 -> ProviderRateLimitError; 500 -> ProviderInternalError; 503 -> ProviderOverloadedError.
  const ErrorTable& status_code_mapping() const override;
  const ErrorTable& exception_mapping() const override;
  // response["ResponseMetadata"]["HTTPHeaders"] as found; an empty mapping when any step fails.
  Json extract_headers(const RawError& error) const override;
  // response["ResponseMetadata"]["HTTPStatusCode"] as found; null when any step fails.
  Json extract_status_code(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
