/*
 * Classifies failures of httpx-based clients, first by the status of the attached HTTP response
 * and then by the httpx class name. The name matters mostly when no response arrived, as with a
 * refused connection.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/common_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& HTTP_ERROR_MAPPING() {
  static const ErrorTable table{
      {"httpx.RemoteProtocolError", error_class<APIConnectionError>()},
      {"httpx.ConnectError", error_class<APIConnectionError>()},
      {"httpx.ReadError", error_class<APIConnectionError>()},
      {"httpx.WriteError", error_class<APIConnectionError>()},
      {"httpx.CloseError", error_class<APIConnectionError>()},
      {"httpx.ProxyError", error_class<APIConnectionError>()},
      {"httpx.ConnectTimeout", error_class<APITimeoutError>()},
      {"httpx.ReadTimeout", error_class<APITimeoutError>()},
      {"httpx.WriteTimeout", error_class<APITimeoutError>()},
      {"httpx.PoolTimeout", error_class<APITimeoutError>()},
  };
  return table;
}

const ErrorTable& CommonExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = HTTP_ERROR_MAPPING();
  return table;
}

// Null makes the status stage step aside for the class name. It results when the error has no
// response, when the response is empty, or when it holds no status_code.
Json CommonExtractionStrategy::extract_status_code(const RawError& error) const {
  const Json response = error.getattr("response");
  if (!zintra_core::pyfmt::truthy(response)) return nullptr;
  return member(response, "status_code");
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
