/*
 * Supplies what is particular to Bedrock when an error is classified: tables from botocore
 * exception names, message patterns and HTTP status codes to the library's errors, and readers for
 * the headers and the status code. Both readers walk the same nested mapping, error.response and
 * its ResponseMetadata, since botocore keeps a parsed reply there and not a response object. Where
 * a level is missing or is no mapping, the headers come back as an empty object and the status as
 * null.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/bedrock_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

// The rows are grouped by result: bad configuration or parameters give ProviderInvalidArgsError,
// connection, endpoint and stream failures ProviderInternalError, credential problems
// ProviderAuthError, the two timeouts APITimeoutError, and missing capacity
// ProviderRateLimitError. Keys carry the full module path, which differs for the event-stream
// errors and keeps botocore's ConnectionError apart from Python's built-in one. botocore's
// ClientError, which carries the service's own error replies, has no row; the message patterns and
// the status table cover such replies.
const ErrorTable& BEDROCK_EXCEPTION_MAPPING() {
  // The connection failures map to ProviderInternalError (no row gives APIConnectionError).
  static const ErrorTable table{
      {"botocore.exceptions.AliasConflictParameterError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ApiVersionNotFoundError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.BaseEndpointResolverError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ConfigNotFound", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ConfigParseError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.DataNotFoundError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.EndpointVariantError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidChecksumConfigError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidConfigError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidDefaultsMode", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidDNSNameError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidEndpointConfigurationError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidEndpointDiscoveryConfigurationError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidHostLabelError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidMaxRetryAttemptsError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidProxiesConfigError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidRegionError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidRetryConfigurationError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidRetryModeError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidS3AddressingStyleError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidS3UsEast1RegionalEndpointConfigError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.InvalidSTSRegionalEndpointsConfigError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.MissingParametersError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.NoRegionError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ParamValidationError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ProfileNotFound", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.RangeError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownEndpointError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownFIPSEndpointError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownKeyError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownParameterError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownRegionError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownServiceError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.UnknownServiceStyle", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ValidationError", error_class<ProviderInvalidArgsError>()},
      {"botocore.exceptions.ConnectionClosedError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.ConnectionError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.EndpointConnectionError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.EndpointProviderError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.EndpointResolutionError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.InvalidIMDSEndpointError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.InvalidIMDSEndpointModeError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.MetadataRetrievalError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.MissingServiceIdError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.ProxyConnectionError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.ResponseStreamingError", error_class<ProviderInternalError>()},
      // A corrupt event-stream frame (its checksums, lengths or header types) is the provider's
      // broken reply, like a body cut short.
      {"botocore.eventstream.ParserError", error_class<ProviderInternalError>()},
      {"botocore.eventstream.ChecksumMismatch", error_class<ProviderInternalError>()},
      {"botocore.eventstream.DuplicateHeader", error_class<ProviderInternalError>()},
      {"botocore.eventstream.InvalidHeadersLength", error_class<ProviderInternalError>()},
      {"botocore.eventstream.InvalidPayloadLength", error_class<ProviderInternalError>()},
      {"botocore.exceptions.SSLError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.StubAssertionError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.StubResponseError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.UndefinedModelAttributeError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.UnknownEndpointResolutionBuiltInName", error_class<ProviderInternalError>()},
      {"botocore.exceptions.UnStubbedResponseError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.UnsupportedServiceProtocolsError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.WaiterConfigError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.WaiterError", error_class<ProviderInternalError>()},
      {"botocore.exceptions.CredentialRetrievalError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.NoAuthTokenError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.NoCredentialsError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.PartialCredentialsError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.SSOError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.SSOTokenLoadError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.TokenRetrievalError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.UnauthorizedSSOTokenError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.UnknownCredentialError", error_class<ProviderAuthError>()},
      {"botocore.exceptions.ConnectTimeoutError", error_class<APITimeoutError>()},
      {"botocore.exceptions.ReadTimeoutError", error_class<APITimeoutError>()},
      {"botocore.exceptions.CapacityNotAvailableError", error_class<ProviderRateLimitError>()},
  };
  return table;
}

// The first pattern matches "expected maxLength: 50000, actual: 61234" and captures 50000 as
// expected and 61234 as actual. The (?P<name>...) form is Python's syntax for named groups, which
// std::regex does not accept, so the patterns depend on an engine that does. The second needs
// input, request or prompt before the size phrase: "prompt is too long" and "input exceeds the
// limit" match, "too long a prompt" does not. The third takes "model identifier is invalid",
// "model 'abc' is invalid" and "invalid model", while its word boundaries keep out "invalid
// models".
const ErrorTable& BEDROCK_MESSAGE_PATTERN_MAPPING() {
  static const ErrorTable table{
      {R"(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)", error_class<ContextOverflowError>()},
      {R"(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)", error_class<ContextOverflowError>()},
      {R"(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)",
       error_class<ModelNotFoundError>()},
  };
  return table;
}

// Copied once from the shared table; later calls return a reference to the same copy.
const ErrorTable& BedrockExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table = BEDROCK_MESSAGE_PATTERN_MAPPING();
  return table;
}

// The keys are integers, matched against what extract_status_code() returns. Status 404 counts as
// a bad argument here; ModelNotFoundError comes from the message pattern for invalid models. Both
// 401 and 403 mean an authentication failure, and 503 is kept apart from 500 as an overload. A
// status without a row, such as 502, gets no class from this table.
const ErrorTable& BedrockExtractionStrategy::status_code_mapping() const {
  static const ErrorTable table{
      {400, error_class<ProviderInvalidArgsError>()},
      {401, error_class<ProviderAuthError>()},
      {403, error_class<ProviderAuthError>()},
      {404, error_class<ProviderInvalidArgsError>()},
      {429, error_class<ProviderRateLimitError>()},
      {500, error_class<ProviderInternalError>()},
      {503, error_class<ProviderOverloadedError>()},
  };
  return table;
}

// This table speaks for failures raised inside botocore, such as NoCredentialsError, where there
// may be no reply and so no status code to go by.
const ErrorTable& BedrockExtractionStrategy::exception_mapping() const {
  static const ErrorTable table = BEDROCK_EXCEPTION_MAPPING();
  return table;
}

// With a response of {"ResponseMetadata": {"HTTPStatusCode": 429, "HTTPHeaders": {"retry-after":
// "2"}}} the result is the inner object with retry-after.
Json BedrockExtractionStrategy::extract_headers(const RawError& error) const {
  // error.response["ResponseMetadata"]["HTTPHeaders"]; only a mapping can be indexed by a key.
  auto response = error.attribute("response");
  // The attribute may be absent altogether or hold something other than a mapping; both count as
  // no headers.
  if (!response || !response->is_object()) return Json::object();
  auto metadata = response->find("ResponseMetadata");
  // The end test must stay first, because reading through an end iterator is undefined behaviour.
  if (metadata == response->end() || !metadata->is_object()) return Json::object();
  auto headers = metadata->find("HTTPHeaders");
  if (headers == metadata->end()) return Json::object();
  // Handed back as found, without a check of its type.
  return *headers;
}

// For the response in the example above the result is 429, which the status table turns into
// ProviderRateLimitError. Null stands for an unknown status, so it cannot be mistaken for a real
// code as a number such as 0 could.
Json BedrockExtractionStrategy::extract_status_code(const RawError& error) const {
  // getattr(error, "response", {}).get("ResponseMetadata", {}).get("HTTPStatusCode")
  auto response = error.attribute("response");
  if (!response) return nullptr;
  if (!response->is_object()) return nullptr;
  auto metadata = response->find("ResponseMetadata");
  // A reply without metadata ends here, before the iterator is read.
  if (metadata == response->end()) return nullptr;
  if (!metadata->is_object()) return nullptr;
  // The code keeps its JSON type; no text is converted to a number, while the status table has
  // integer keys.
  return member(*metadata, "HTTPStatusCode");
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
