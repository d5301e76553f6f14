#include "zintra_ridizirad/exceptions/extractor_strategy/xai_strategy.hpp"

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

const ErrorTable& GRPC_STATUS_CODE_MAPPING() {
  static const ErrorTable table{
      {"StatusCode.UNAVAILABLE", error_class<APIConnectionError>()},
      {"StatusCode.INTERNAL", error_class<ProviderInternalError>()},
      {"StatusCode.DEADLINE_EXCEEDED", error_class<APITimeoutError>()},
      {"StatusCode.INVALID_ARGUMENT", error_class<ProviderInvalidArgsError>()},
      {"StatusCode.NOT_FOUND", error_class<ModelNotFoundError>()},
      {"StatusCode.PERMISSION_DENIED", error_class<ProviderAuthError>()},
      {"StatusCode.UNAUTHENTICATED", error_class<ProviderAuthError>()},
      {"StatusCode.RESOURCE_EXHAUSTED", error_class<ProviderRateLimitError>()},
      {"StatusCode.OUT_OF_RANGE", error_class<ProviderInvalidArgsError>()},
      {"StatusCode.ALREADY_EXISTS", error_class<ProviderConflictError>()},
      {"StatusCode.ABORTED", error_class<ProviderConflictError>()},
      {"StatusCode.FAILED_PRECONDITION", error_class<ProviderConflictError>()},
      {"StatusCode.UNIMPLEMENTED", error_class<ProviderInvalidArgsError>()},
      {"StatusCode.DATA_LOSS", error_class<ProviderInternalError>()},
  };
  return table;
}

const ErrorTable& XAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = GRPC_STATUS_CODE_MAPPING();
  return table;
}

Json XAIExtractionStrategy::extract_response_detail(const RawError& error) const {
  try {
    Json code = error.call_method("code");
    if (code.is_string()) return code;
    return zintra_core::pyfmt::str(code);
  } catch (...) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    return nullptr;
  }
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
