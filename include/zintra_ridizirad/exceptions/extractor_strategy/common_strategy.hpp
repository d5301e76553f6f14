#pragma once
// Failures any provider can raise: transport errors of the HTTP client, by name, and errors that
// carry an HTTP response, by its status. Every extractor asks it last.
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// Transport error names: httpx.RemoteProtocolError, ConnectError, ReadError, WriteError,
// CloseError, ProxyError -> APIConnectionError; ConnectTimeout, ReadTimeout, WriteTimeout,
// PoolTimeout -> APITimeoutError. httpx.HTTPStatusError is not listed: its status decides.
const ErrorTable& HTTP_ERROR_MAPPING();

class CommonExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(CommonExtractionStrategy)
  const ErrorTable& exception_mapping() const override;
  // `response.status_code` when the error has a truthy `response`; null otherwise.
  Json extract_status_code(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
