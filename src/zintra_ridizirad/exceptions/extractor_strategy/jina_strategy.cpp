/*
 * Classifies Jina errors by HTTP status, with a table that covers a whole range of server errors
 * rather than selected codes.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/jina_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& JINA_STATUS_CODE_MAPPING() {
  static const ErrorTable table = [] {
    ErrorTable t;
    // The order matters, as later rows replace earlier ones: this loop lays a general default, the
    // shared map overrides it, and the overloaded statuses come last. So 503 ends as
    // ProviderOverloadedError.
    for (int status = HTTP_SERVER_ERROR_MIN; status < HTTP_SERVER_ERROR_MAX; ++status)
      t.set(status, error_class<ProviderInternalError>());
    t = t.merged(HTTP_STATUS_TO_EXCEPTION_MAP());
    for (int status : HTTP_OVERLOADED_STATUSES) t.set(status, error_class<ProviderOverloadedError>());
    return t;
  }();
  return table;
}

const ErrorTable& JinaExtractionStrategy::status_code_mapping() const {
  static const ErrorTable table = JINA_STATUS_CODE_MAPPING();
  return table;
}

Json JinaExtractionStrategy::extract_status_code(const RawError& error) const {
  Json status = error.getattr("status");
  // Only null leads to the response; a status of 0 is returned as it is.
  if (!status.is_null()) return status;
  const Json response = error.getattr("response");
  if (!zintra_core::pyfmt::truthy(response)) return nullptr;
  return member(response, "status_code");
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
