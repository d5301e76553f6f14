#include "zintra_ridizirad/exceptions/extractor_strategy/google_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/retry_after.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& GOOGLE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)", error_class<ContextOverflowError>()},
      {R"(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)", error_class<ContextOverflowError>()},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)", error_class<ProviderBillingError>()},
  };
  return table;
}

const ErrorTable& GOOGLE_STATUS_CODE_MAPPING() {
  static const ErrorTable table = [] {
    ErrorTable t = HTTP_STATUS_TO_EXCEPTION_MAP();
    // A raw 504 whose class is not one of the named Google classes is still a timeout.
    t.set(504, error_class<APITimeoutError>());
    return t;
  }();
  return table;
}

const ErrorTable& GOOGLE_EXCEPTION_MAPPING() {
  static const ErrorTable table{
      {"google.genai.errors.Aborted", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.AlreadyExists", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.BadGateway", error_class<ProviderInternalError>()},
      {"google.genai.errors.DataLoss", error_class<ProviderInternalError>()},
      {"google.genai.errors.DeadlineExceeded", error_class<APITimeoutError>()},
      {"google.genai.errors.FailedPrecondition", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.Forbidden", error_class<ProviderAuthError>()},
      {"google.genai.errors.GatewayTimeout", error_class<APITimeoutError>()},
      {"google.genai.errors.InternalServerError", error_class<ProviderInternalError>()},
      {"google.genai.errors.InvalidArgument", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.NotFound", error_class<ModelNotFoundError>()},
      {"google.genai.errors.OutOfRange", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.PermissionDenied", error_class<ProviderAuthError>()},
      {"google.genai.errors.ResourceExhausted", error_class<ProviderRateLimitError>()},
      {"google.genai.errors.TooManyRequests", error_class<ProviderRateLimitError>()},
      {"google.genai.errors.Unauthenticated", error_class<ProviderAuthError>()},
      // Vertex AI's token exchange refused (invalid_grant, a revoked or unknown key): the
      // credentials are at fault, not the model parameters.
      {"google.auth.exceptions.RefreshError", error_class<ProviderAuthError>()},
  };
  return table;
}

const ErrorTable& GoogleExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = GOOGLE_MESSAGE_PATTERN_MAPPING();
  return table;
}

const ErrorTable& GoogleExtractionStrategy::status_code_mapping() const {
  static const ErrorTable table = GOOGLE_STATUS_CODE_MAPPING();
  return table;
}

const ErrorTable& GoogleExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = GOOGLE_EXCEPTION_MAPPING();
  return table;
}

Json GoogleExtractionStrategy::extract_headers(const RawError& error) const {
  Json headers = member(error.getattr("response"), "headers");
  if (!zintra_core::pyfmt::truthy(headers)) return Json::object();
  return headers;
}

std::optional<std::int64_t> GoogleExtractionStrategy::extract_retry_after(const RawError& error) const {
  // A 429 of the Gemini API and Vertex AI says how long to wait in its body, not in a header.
  if (auto seconds = BaseExtractionStrategy::extract_retry_after(error)) return seconds;
  return utils::parse_retry_info(error.getattr("details"));
}

Json GoogleExtractionStrategy::extract_status_code(const RawError& error) const {
  // A token endpoint that is busy or failing (429, 5xx) is a passing fault the status decides; any
  // other refusal of the token exchange goes to the class (an authentication failure).
  if (error.qualified_name() == "google.auth.exceptions.RefreshError") {
    const Json status = member(error.getattr("response"), "status_code");
    if (status.is_number_integer() && (status.get<std::int64_t>() == 429 || status.get<std::int64_t>() >= 500))
      return status;
    return nullptr;
  }
  return error.getattr("code");
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
