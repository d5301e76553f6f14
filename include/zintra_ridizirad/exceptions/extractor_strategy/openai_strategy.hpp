#pragma once
// Errors of the OpenAI client layer (OpenAI, Azure OpenAI and OpenAI-compatible endpoints) and the
// embedded provider errors of the OpenAI-compatible invokers (`code`, `status_code`, `body`).
//
// "insufficient_quota" means exhausted billing on OpenAI but a transient token throttle on Azure:
// with throttle prose on the message's first line the code is left to the message patterns (a
// rate limit), otherwise it is a billing error.
#include <string_view>

#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& OPENAI_EXCEPTION_MAPPING();
const ErrorTable& OPENAI_RESPONSE_DETAIL_MAPPING();
// 21 patterns, tried in order.
const ErrorTable& OPENAI_MESSAGE_PATTERN_MAPPING();
inline constexpr std::string_view OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS[] = {
    R"((?i).*exceeded token rate limit.*)",
    R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)",
};

class OpenAIExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(OpenAIExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  const ErrorTable& message_pattern_mapping() const override;
  const ErrorTable& exception_mapping() const override;
  // The `code` attribute, except a numeric code (a status) and a throttling "insufficient_quota".
  Json extract_response_detail(const RawError& error) const override;
  bool matches_transient_throttle_prose(const RawError& error) const;
  // response.headers when present and non-empty; an empty mapping otherwise.
  Json extract_headers(const RawError& error) const override;
  // `status_code` (integer or digit text) when non-zero, else a numeric `code`.
  Json extract_status_code(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
