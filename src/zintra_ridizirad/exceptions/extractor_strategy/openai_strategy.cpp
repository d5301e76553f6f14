/*
 * Sorts errors raised by the OpenAI client into this library's own error classes. The extract
 * methods pull a detail code, a status and the headers out of a raw error, and the mapping methods
 * supply tables that pair such keys with error factories. Tables are built on first use and live
 * until the program exits. The free functions hold the base tables so that other strategies can
 * extend them, as the OpenRouter one does with the detail table. Details and message patterns work
 * together: when a detail is withheld, the message text is left to decide.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/openai_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/openai.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// Keys are the client's qualified exception names. A conflict counts as overload here, while the
// TwelveLabs table files its own ConflictError under invalid arguments, so rows cannot be copied
// between providers unchecked.
const ErrorTable& OPENAI_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"openai.AuthenticationError", error_class<ProviderAuthError>()},
      {"openai.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"openai.ConflictError", error_class<ProviderOverloadedError>()},
      {"openai.ContentFilterFinishReasonError", error_class<ProviderInvalidArgsError>()},
      {"openai.InternalServerError", error_class<ProviderInternalError>()},
      {"openai.NotFoundError", error_class<ModelNotFoundError>()},
      {"openai.PermissionDeniedError", error_class<ProviderAuthError>()},
      {"openai.RateLimitError", error_class<ProviderRateLimitError>()},
      {"openai.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
      {"openai.APITimeoutError", error_class<APITimeoutError>()},
      {"openai.APIConnectionError", error_class<APIConnectionError>()},
  };
  return table;
}

// Keys are the strings extract_response_detail returns: "insufficient_quota" gives a billing error
// unless that method has withheld it as a passing throttle.
const ErrorTable& OPENAI_RESPONSE_DETAIL_MAPPING() {
  static const ErrorTable table{
      {"context_length_exceeded", error_class<ContextOverflowError>()},
      {"insufficient_quota", error_class<ProviderBillingError>()},
      {"model_not_found", error_class<ModelNotFoundError>()},
      {"no_organization",
       ErrorFactory("ProviderAuthError.no_organization",
                    [](const std::string& class_name, std::exception_ptr error, DebugInfo debug_info) -> BuiltError {
                      // Built through the named constructor instead of error_class, yet still
                      // carrying the class name, debug info and original exception.
                      return std::make_shared<ProviderAuthError>(
                          ProviderAuthError::no_organization(class_name, std::move(debug_info), std::move(error)));
                    })},
      {"rate_limit_exceeded", error_class<ProviderRateLimitError>()},
  };
  return table;
}

// Rows overlap, and the narrower ones stand above the broader ones. "You exceeded your current
// quota, please check your plan and billing details" fits the billing row and also the later quota
// row, which means a rate limit. The negative lookahead keeps per-minute limits out of context
// overflow: "Requested 9000 tokens, max 8192 tokens" is an overflow, but the same text ending in
// "per minute" fits only the token rate row.
const ErrorTable& OPENAI_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)", error_class<ProviderAuthError>()},
      {R"((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)",
       error_class<ProviderAuthError>()},
      {R"((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)", error_class<ProviderAuthError>()},
      {R"((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)", error_class<ContextOverflowError>()},
      {R"((?i).*maximum\s+context\s+length.*requested.*tokens.*)", error_class<ContextOverflowError>()},
      {R"((?i).*billing hard limit has been reached.*)", error_class<ProviderBillingError>()},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)", error_class<ProviderBillingError>()},
      {R"((?i).*\benforced spend limit\b.*)", error_class<ProviderBillingError>()},
      {R"((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)", error_class<ProviderBillingError>()},
      {R"((?i).*\binsufficient balance\b.*)", error_class<ProviderBillingError>()},
      {R"((?i).*\binsufficient credits\b.*)", error_class<ProviderBillingError>()},
      {R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)", error_class<ProviderRateLimitError>()},
      {R"((?i).*rate\s*limit.*not\s*set.*)", error_class<ProviderInvalidArgsError>()},
      {R"((?i).*exceeded.*(current )?quota.*)", error_class<ProviderRateLimitError>()},
      {R"((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)",
       error_class<ProviderRateLimitError>()},
      {R"((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)", error_class<ProviderRateLimitError>()},
      {R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)", error_class<ProviderRateLimitError>()},
      {R"((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)",
       error_class<ContextOverflowError>()},
      {R"((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)",
       error_class<ContextOverflowError>()},
      {R"((?i).*no\s+healthy\s+upstream.*)", error_class<ProviderInternalError>()},
      {R"((?i).*no endpoints found.*removed during routing.*)", error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

// Copies the shared table on the first call; later calls hand out the same object, so the
// reference stays valid.
const ErrorTable& OpenAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = OPENAI_RESPONSE_DETAIL_MAPPING();
  return table;
}

const ErrorTable& OpenAIExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = OPENAI_MESSAGE_PATTERN_MAPPING();
  return table;
}

const ErrorTable& OpenAIExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = OPENAI_EXCEPTION_MAPPING();
  return table;
}

// Returns the error's `code` as the key for the detail table, or null when the code would mislead
// the lookup. Null leaves the decision to the status, message or exception type.
Json OpenAIExtractionStrategy::extract_response_detail(const RawError& error) const {
  Json code = error.getattr("code");
  // The is_string test must come first, since get_ref throws on a value of another type.
  if (code.is_string() && code.get_ref<const std::string&>() == "insufficient_quota" &&
      matches_transient_throttle_prose(error))
    return nullptr;  // Azure's token throttle: the message patterns make it a rate limit
  if (utils::coerce_openai_status_code(code)) return nullptr;  // a status, not a detail
  return code;
}

// One matching pattern is enough. The text tested is what extract_message returns, not the raw
// body.
bool OpenAIExtractionStrategy::matches_transient_throttle_prose(const RawError& error) const {
  const std::string message = extract_message(error);
  for (std::string_view pattern : OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS)
    if (pattern_matches(std::string(pattern), message)) return true;
  return false;
}

// A missing, null or empty header set comes back as an empty object, so the result is never null.
Json OpenAIExtractionStrategy::extract_headers(const RawError& error) const {
  Json headers = member(error.getattr("response"), "headers");
  if (!zintra_core::pyfmt::truthy(headers)) return Json::object();
  return headers;
}

// Prefers `status_code` and falls back to `code`, the same field extract_response_detail reads: a
// code that can be read as a status is reported here and withheld there.
Json OpenAIExtractionStrategy::extract_status_code(const RawError& error) const {
  // Zero counts as no status, so `code` still gets its turn.
  if (auto status = utils::coerce_openai_status_code(error.getattr("status_code")); status && *status != 0)
    return *status;
  if (auto status = utils::coerce_openai_status_code(error.getattr("code"))) return *status;
  return nullptr;
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
