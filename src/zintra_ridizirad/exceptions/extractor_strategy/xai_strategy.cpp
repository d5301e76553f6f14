/*
 * Classifies xAI errors, which arrive as gRPC errors, by their status name. The strategy calls the
 * error's `code` method and uses the resulting text as the detail key, so the gRPC status table
 * serves as a detail table and not as an HTTP status one. RESOURCE_EXHAUSTED needs a second look:
 * the error's details show whether a gRPC size limit was hit, and then a size limit key replaces
 * the status name. Both sets of keys sit in one merged table.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/xai_strategy.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

namespace {

// Has to equal the table's key letter for letter, as the comparison in extract_response_detail is
// exact.
constexpr std::string_view kResourceExhausted = "StatusCode.RESOURCE_EXHAUSTED";

constexpr const char* kMessageSizeMessage =
    "A gRPC message exceeded its size limit: the request was larger than the server or the channel takes, or the "
    "reply larger than the channel's grpc.max_receive_message_length. Reduce the input or the output asked for, or "
    "raise the limit, and retry.";

// gRPC's texts for its own size limits (grpc-core's, and grpc-go's after "grpc: "), case aside.
std::optional<std::string_view> size_limit_of(std::string_view details) {
  // A lowercased copy of the first 128 bytes; wording further on is not seen. `rest` points into
  // this local string, so the function returns only the named constants and never a piece of
  // `rest`.
  std::string text(details.substr(0, 128));
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest = text;
  // Each prefix is dropped at most once and in this order, so "grpc: received message larger than
  // max (5000000 vs. 4194304)" is tested from "received" on.
  for (std::string_view prefix : {"grpc: ", "client: ", "server: "})
    if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  // The text must open with one of these verbs, so a quota message that merely mentions a size
  // further on stays a rate limit.
  const bool named = rest.starts_with("received ") || rest.starts_with("sent ") || rest.starts_with("trying to send ");
  if (!named) return std::nullopt;
  if (rest.find("message larger than max") != std::string_view::npos) return GRPC_MESSAGE_SIZE_LIMIT;
  if (rest.find("metadata size exceeds") != std::string_view::npos) return GRPC_METADATA_SIZE_LIMIT;
  return std::nullopt;
}

// error.details(), "" when the error has none.
std::string details_of(const RawError& error) {
  // Failing to read the details must not hide the error being classified, so a failure gives an
  // empty string, which matches no size limit. A cancellation is passed on first.
  try {
    Json details = error.call_method("details");
    return details.is_string() ? details.get<std::string>() : std::string();
  } catch (...) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    return {};
  }
}

}  // namespace

// RESOURCE_EXHAUSTED means a rate limit here, which holds only because size limits are given other
// keys before the lookup.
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
      // Not this side's cancellation (that is CancelledError): the server's, or a stream reset
      // midway, which a new attempt may well get past.
      {"StatusCode.CANCELLED", error_class<APIConnectionError>()},
  };
  return table;
}

// The keys are the constants size_limit_of returns. An oversized message becomes a context
// overflow, since shorter input can cure it; oversized metadata becomes an internal error.
const ErrorTable& GRPC_SIZE_LIMIT_MAPPING() {
  static const ErrorTable table{
      {std::string(GRPC_MESSAGE_SIZE_LIMIT),
       ErrorFactory("ContextOverflowError",
                    [](const std::string& class_name, std::exception_ptr error, DebugInfo debug_info) -> BuiltError {
                      // Uses the fixed advice text as the message, while the original exception
                      // stays attached as the cause.
                      return std::make_shared<ContextOverflowError>(InvokerErrorArgs{.message = kMessageSizeMessage,
                                                                                     .class_name = class_name,
                                                                                     .debug_info = std::move(debug_info),
                                                                                     .error = std::move(error)});
                    })},
      {std::string(GRPC_METADATA_SIZE_LIMIT), error_class<ProviderInternalError>()},
  };
  return table;
}

// Both tables are needed, as extract_response_detail returns keys from either one.
const ErrorTable& XAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorTable table = GRPC_STATUS_CODE_MAPPING().merged(GRPC_SIZE_LIMIT_MAPPING());
  return table;
}

// Gives the status name, a size limit key in its place, or null when the error has no usable
// `code` method, so classifying does not fail on errors that are not gRPC's.
Json XAIExtractionStrategy::extract_response_detail(const RawError& error) const {
  try {
    Json code = error.call_method("code");
    // A code that is not a string is turned into text, to be compared with keys of the form
    // "StatusCode.NOT_FOUND".
    std::string text = code.is_string() ? code.get<std::string>() : zintra_core::pyfmt::str(code);
    // gRPC's own size limits (a message or the metadata, here or at the server) are not the
    // provider's quota: waiting does not lift them.
    if (text == kResourceExhausted)
      if (auto limit = size_limit_of(details_of(error))) return std::string(*limit);
    return text;
  } catch (...) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    return nullptr;
  }
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
