#pragma once
// Errors of the xAI client layer (gRPC), by the text form of the status its `code()` method returns.
#include <string_view>

#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// "StatusCode.<NAME>" -> error class (15 rows; OK and UNKNOWN have none). CANCELLED is the
// connection error: the layer raises a cancellation of its own side as CancelledError, never as a
// status, so a CANCELLED status is the server's or the connection's (a stream reset midway).
const ErrorTable& GRPC_STATUS_CODE_MAPPING();

// The response details of a RESOURCE_EXHAUSTED that gRPC itself raised for one of its size
// limits, on either side ("Received message larger than max (...)", "Sent message larger than
// max", "received initial metadata size exceeds limit", grpc-go's "grpc: ..." forms): not a quota.
inline constexpr std::string_view GRPC_MESSAGE_SIZE_LIMIT = "grpc.message_size_limit";
inline constexpr std::string_view GRPC_METADATA_SIZE_LIMIT = "grpc.metadata_size_limit";
// A message over the limit -> ContextOverflowError (a message naming the limit), metadata over
// it (a status detail of a megabyte) -> ProviderInternalError.
const ErrorTable& GRPC_SIZE_LIMIT_MAPPING();

class XAIExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(XAIExtractionStrategy)
  // GRPC_STATUS_CODE_MAPPING with GRPC_SIZE_LIMIT_MAPPING after it.
  const ErrorTable& response_detail_mapping() const override;
  // str(error.code()), or a size-limit detail for gRPC's own RESOURCE_EXHAUSTED; null when the
  // method is missing or fails.
  Json extract_response_detail(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
