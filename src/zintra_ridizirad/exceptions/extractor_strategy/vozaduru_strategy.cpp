/*
 * Classifies errors of the VozaDuru client, whose response bodies follow OpenRouter's format.
 * Details come from the OpenRouter body readers and are looked up in the two OpenRouter tables
 * merged. The status and exception tables start from the shared HTTP ones and are then adjusted
 * for this client. The status itself is read from the error's `status` attribute.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/vozaduru_strategy.hpp"

#include "zintra_ridizirad/exceptions/extractor_strategy/common_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openrouter_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& VOZADURU_STATUS_CODE_MAPPING() {
  static const ErrorTable table = [] {
    // Works on a copy, so the shared HTTP map stays as it is for the other strategies.
    ErrorTable t = HTTP_STATUS_TO_EXCEPTION_MAP();
    t.set(402, error_class<ProviderBillingError>());
    t.set(408, error_class<APITimeoutError>());
    t.set(413, error_class<ContextOverflowError>());
    t.set(504, error_class<APITimeoutError>());
    return t;
  }();
  return table;
}

const ErrorTable& VOZADURU_EXCEPTION_MAPPING() {
  static const ErrorTable table = [] {
    ErrorTable t;
    // The VozaDuru client runs over httpx2, whose errors carry these names.
    for (const auto& [key, factory] : HTTP_ERROR_MAPPING().entries()) {
      std::string name = key.get<std::string>();
      // Six is the length of "httpx.": a key such as "httpx.ReadTimeout" becomes
      // "httpx2.ReadTimeout". A key without that text is taken over unchanged.
      if (auto at = name.find("httpx."); at != std::string::npos) name.replace(at, 6, "httpx2.");
      t.set(name, factory);
    }
    t.set("vozaduru_sdk._core.errors.VozaDuruAPIConnectionError", error_class<APIConnectionError>());
    t.set("vozaduru_sdk._core.errors.VozaDuruAPITimeoutError", error_class<APITimeoutError>());
    t.set("vozaduru_sdk._core.errors.VozaDuruInternalServerError", error_class<ProviderInternalError>());
    t.set("vozaduru_sdk._core.errors.VozaDuruAPIResponseValidationError", error_class<ProviderInternalError>());
    return t;
  }();
  return table;
}

const ErrorTable& VozaDuruExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = OPENROUTER_RESPONSE_DETAIL_MAPPING().merged(OPENROUTER_ERROR_TYPE_MAPPING());
  return table;
}

// The detail table holds the same name; this row catches it when it shows up only in the message.
const ErrorTable& VozaDuruExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table{{".*max_tokens_exceeded", error_class<ContextOverflowError>()}};
  return table;
}

const ErrorTable& VozaDuruExtractionStrategy::status_code_mapping() const {
  static const ErrorTable table = VOZADURU_STATUS_CODE_MAPPING();
  return table;
}

const ErrorTable& VozaDuruExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = VOZADURU_EXCEPTION_MAPPING();
  return table;
}

// The limit source goes first, so an in-flight budget limit is seen as a rate limit even when the
// body also names an error type. Null means the body gave neither.
Json VozaDuruExtractionStrategy::extract_response_detail(const RawError& error) const {
  const Json body = error.getattr("body");
  if (auto limit_source = extract_openrouter_limit_source(body); limit_source && !limit_source->empty())
    return *limit_source;
  if (auto type = extract_openrouter_error_type(body)) return *type;
  return nullptr;
}

// Text is not converted: 429 is returned, "429" gives null.
Json VozaDuruExtractionStrategy::extract_status_code(const RawError& error) const {
  // isinstance(status, int): booleans count, text does not.
  Json status = error.getattr("status");
  if (status.is_number_integer() || status.is_boolean()) return status;
  return nullptr;
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
