#pragma once
// OpenRouter's error meanings: the OpenAI strategy with 402 as billing, 408 as a timeout and the
// limit source "openrouter_in_flight_budget" as a rate limit; and the body readers the VozaDuru
// strategy shares.
#include <optional>
#include <string>
#include <string_view>

#include "zintra_ridizirad/exceptions/extractor_strategy/openai_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

inline constexpr std::string_view OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE = "openrouter_in_flight_budget";
inline constexpr std::string_view OPENROUTER_MODERATION_ERROR_TYPE = "moderation";
inline constexpr std::string_view OPENROUTER_GUARDRAIL_ERROR_TYPE = "guardrail";

// 402 -> ProviderBillingError, 408 -> APITimeoutError.
const ErrorTable& OPENROUTER_STATUS_CODE_MAPPING();
// "openrouter_in_flight_budget" -> ProviderRateLimitError.
const ErrorTable& OPENROUTER_RESPONSE_DETAIL_MAPPING();
// Ten error types -> ContextOverflowError / ProviderInvalidArgsError.
const ErrorTable& OPENROUTER_ERROR_TYPE_MAPPING();

// metadata.limit_source of the body's "error" object (or of the body when it has none).
std::optional<std::string> extract_openrouter_limit_source(const Json& body);
// The first "error_type" text of detail.metadata, detail, error.metadata, error, metadata, body;
// else "moderation" / "guardrail" from non-empty metadata reasons / patterns; else nullopt.
std::optional<std::string> extract_openrouter_error_type(const Json& body);

class OpenRouterOpenAIExtractionStrategy : public OpenAIExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(OpenRouterOpenAIExtractionStrategy)
  const ErrorTable& response_detail_mapping() const override;
  const ErrorTable& status_code_mapping() const override;
  // A non-empty limit source of `body`, else the OpenAI response detail.
  Json extract_response_detail(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
