#pragma once
// The error shape every provider client layer throws, so that the error extractors of
// zintra_ridizirad (exceptions/extractor_strategy/) recognise its failures.
//
// Every provider failure is a zintra_core::ExternalError (the transport errors of
// zintra_clients/transport/errors.hpp are too):
//   - a qualified name "module.ClassName", written exactly as below: the extractors compare it as an
//     exact, case-sensitive string, so a shorter or longer module path is not recognised;
//   - the qualified names of its bases, nearest first (only `is_instance` reads them);
//   - JSON attributes: a missing key is an absent attribute, null is None. An attribute that stands
//     for an object (`response`) is a JSON mapping of that object's attributes;
//   - named methods, only where a provider's errors are read through one (xAI's `code()`);
//   - the message: Python's str(error) of the provider library, on one line where the provider
//     sends one; the extractors' message patterns only look at its first line.
// Never put credentials or unredacted URLs in a message or an attribute.
//
// Attributes the extractors read (names as written in the attribute mapping):
//   status_code  integer HTTP status (OpenAI also accepts a digit text)
//   code         provider error code: text, or an integer status (OpenAI); the HTTP status (Google)
//   status       integer HTTP status (VozaDuru, Jina)
//   body         the parsed JSON error body, as the provider library keeps it
//   response     {"status_code": int, "headers": {"lower-case-name": "value", ...}, ...}, as the
//                transport's `Response::to_error_attribute()` writes it
//   error_code   LangChain's error code (text)
//
// A provider layer that wraps a transport status error keeps its `response` attribute, so the
// retry-after headers ("retry-after-ms", "retry-after") reach the extractors.
#include <string_view>

namespace zintra_clients::errors {

// Names of a provider layer's error classes, for building and for tests.
using ErrorName = std::string_view;

// --- OpenAI (also Azure OpenAI, DeepSeek, Datasaur, Portkey, SEA-LION, OpenRouter's LM invoker and
// the OpenAI chat-completions invoker) ------------------------------------------------------------
// Status errors carry `status_code`, `code` (the body's "code": text, an integer or null), `body`
// (the body's "error" object when it has one, else the whole body) and `response`. The connection
// and timeout errors carry none of them. Bases: APIStatusError < APIError < OpenAIError; the two
// network errors derive from APIConnectionError < APIError.
// An error that an OpenAI-compatible provider embeds in a successful reply is thrown as
// "builtins.Exception" with `code`, `status_code` (integer or null) and `body`.
namespace openai {
inline constexpr ErrorName kOpenAIError = "openai.OpenAIError";
inline constexpr ErrorName kAPIError = "openai.APIError";
inline constexpr ErrorName kAPIStatusError = "openai.APIStatusError";
inline constexpr ErrorName kAuthenticationError = "openai.AuthenticationError";          // 401
inline constexpr ErrorName kBadRequestError = "openai.BadRequestError";                  // 400
inline constexpr ErrorName kConflictError = "openai.ConflictError";                      // 409
inline constexpr ErrorName kContentFilterFinishReasonError = "openai.ContentFilterFinishReasonError";
inline constexpr ErrorName kInternalServerError = "openai.InternalServerError";          // >= 500
inline constexpr ErrorName kNotFoundError = "openai.NotFoundError";                      // 404
inline constexpr ErrorName kPermissionDeniedError = "openai.PermissionDeniedError";      // 403
inline constexpr ErrorName kRateLimitError = "openai.RateLimitError";                    // 429
inline constexpr ErrorName kUnprocessableEntityError = "openai.UnprocessableEntityError";  // 422
inline constexpr ErrorName kAPITimeoutError = "openai.APITimeoutError";
inline constexpr ErrorName kAPIConnectionError = "openai.APIConnectionError";
inline constexpr ErrorName kEmbeddedError = "builtins.Exception";
}  // namespace openai

// --- OpenRouter (LM invoker over the OpenAI layer) ----------------------------------------------
// The OpenAI names and attributes; `body` keeps OpenRouter's metadata: error.metadata.limit_source
// ("openrouter_in_flight_budget"), error_type, and moderation "reasons" / guardrail "patterns".

// --- Anthropic --------------------------------------------------------------------------------------
// Status errors carry `status_code`, `body` (the whole error body: {"type": "error", "error":
// {"type": "overloaded_error", "message": ...}}) and `response`. APIConnectionError and
// APITimeoutError (a subclass of it) carry neither. Bases: APIStatusError < APIError <
// AnthropicError. An `event: error` inside a 200 stream is an APIStatusError with status 200 and the
// event's body, so its error type ("overloaded_error") decides; a stream cut before its end is an
// APIConnectionError.
namespace anthropic {
inline constexpr ErrorName kAnthropicError = "anthropic.AnthropicError";
inline constexpr ErrorName kAPIError = "anthropic.APIError";
inline constexpr ErrorName kAPIStatusError = "anthropic.APIStatusError";
inline constexpr ErrorName kAPIConnectionError = "anthropic.APIConnectionError";
inline constexpr ErrorName kAPITimeoutError = "anthropic.APITimeoutError";
inline constexpr ErrorName kBadRequestError = "anthropic.BadRequestError";                  // 400
inline constexpr ErrorName kAuthenticationError = "anthropic.AuthenticationError";          // 401
inline constexpr ErrorName kPermissionDeniedError = "anthropic.PermissionDeniedError";      // 403
inline constexpr ErrorName kNotFoundError = "anthropic.NotFoundError";                      // 404
inline constexpr ErrorName kUnprocessableEntityError = "anthropic.UnprocessableEntityError";  // 422
inline constexpr ErrorName kRateLimitError = "anthropic.RateLimitError";                    // 429
inline constexpr ErrorName kInternalServerError = "anthropic.InternalServerError";          // 500
inline constexpr ErrorName kServiceUnavailableError = "anthropic.ServiceUnavailableError";  // 503
// The SDK's further status classes; the extractors read them by status and body.
inline constexpr ErrorName kConflictError = "anthropic.ConflictError";                      // 409
inline constexpr ErrorName kRequestTooLargeError = "anthropic.RequestTooLargeError";        // 413
inline constexpr ErrorName kDeadlineExceededError = "anthropic.DeadlineExceededError";      // 504
inline constexpr ErrorName kOverloadedError = "anthropic.OverloadedError";                  // 529
}  // namespace anthropic

// --- Bedrock (AWS, botocore names) --------------------------------------------------------------------
// Service errors are "botocore.exceptions.ClientError" with `response` = {"Error": {"Code": ...,
// "Message": ...}, "ResponseMetadata": {"HTTPStatusCode": int, "HTTPHeaders": {...}}}. Client-side
// failures use the botocore class names, all "botocore.exceptions.<Name>": the 67 names of the
// Bedrock extractor's table (BEDROCK_EXCEPTION_MAPPING), among them:
namespace bedrock {
inline constexpr ErrorName kClientError = "botocore.exceptions.ClientError";
inline constexpr ErrorName kParamValidationError = "botocore.exceptions.ParamValidationError";
inline constexpr ErrorName kNoCredentialsError = "botocore.exceptions.NoCredentialsError";
inline constexpr ErrorName kEndpointConnectionError = "botocore.exceptions.EndpointConnectionError";
inline constexpr ErrorName kConnectTimeoutError = "botocore.exceptions.ConnectTimeoutError";
inline constexpr ErrorName kReadTimeoutError = "botocore.exceptions.ReadTimeoutError";
inline constexpr ErrorName kCapacityNotAvailableError = "botocore.exceptions.CapacityNotAvailableError";
}  // namespace bedrock

// --- Cohere ------------------------------------------------------------------------------------------
// Full module paths of the Cohere client's classes; attributes `status_code` and `body` (not read).
namespace cohere {
// The base of every status error, and the class of statuses the SDK names none for.
inline constexpr ErrorName kApiError = "cohere.core.api_error.ApiError";
inline constexpr ErrorName kBadRequestError = "cohere.errors.bad_request_error.BadRequestError";
inline constexpr ErrorName kClientClosedRequestError = "cohere.errors.client_closed_request_error.ClientClosedRequestError";
inline constexpr ErrorName kForbiddenError = "cohere.errors.forbidden_error.ForbiddenError";
inline constexpr ErrorName kGatewayTimeoutError = "cohere.errors.gateway_timeout_error.GatewayTimeoutError";
inline constexpr ErrorName kInternalServerError = "cohere.errors.internal_server_error.InternalServerError";
inline constexpr ErrorName kInvalidTokenError = "cohere.errors.invalid_token_error.InvalidTokenError";
inline constexpr ErrorName kNotFoundError = "cohere.errors.not_found_error.NotFoundError";
inline constexpr ErrorName kNotImplementedError = "cohere.errors.not_implemented_error.NotImplementedError";
inline constexpr ErrorName kServiceUnavailableError = "cohere.errors.service_unavailable_error.ServiceUnavailableError";
inline constexpr ErrorName kTooManyRequestsError = "cohere.errors.too_many_requests_error.TooManyRequestsError";
inline constexpr ErrorName kUnauthorizedError = "cohere.errors.unauthorized_error.UnauthorizedError";
inline constexpr ErrorName kUnprocessableEntityError = "cohere.errors.unprocessable_entity_error.UnprocessableEntityError";
}  // namespace cohere

// --- Google (Vev UZ client: Gemini on Vev UZ and Vertex AI) ---------------------------------------
// `code` holds the integer HTTP status, `status` the API's status text, `message` the API's message,
// `response` the response (its `headers` carry retry-after). Bases: APIError.
namespace google {
inline constexpr ErrorName kAPIError = "google.genai.errors.APIError";
inline constexpr ErrorName kClientError = "google.genai.errors.ClientError";
inline constexpr ErrorName kServerError = "google.genai.errors.ServerError";
inline constexpr ErrorName kAborted = "google.genai.errors.Aborted";
inline constexpr ErrorName kAlreadyExists = "google.genai.errors.AlreadyExists";
inline constexpr ErrorName kBadGateway = "google.genai.errors.BadGateway";
inline constexpr ErrorName kDataLoss = "google.genai.errors.DataLoss";
inline constexpr ErrorName kDeadlineExceeded = "google.genai.errors.DeadlineExceeded";
inline constexpr ErrorName kFailedPrecondition = "google.genai.errors.FailedPrecondition";
inline constexpr ErrorName kForbidden = "google.genai.errors.Forbidden";
inline constexpr ErrorName kGatewayTimeout = "google.genai.errors.GatewayTimeout";
inline constexpr ErrorName kInternalServerError = "google.genai.errors.InternalServerError";
inline constexpr ErrorName kInvalidArgument = "google.genai.errors.InvalidArgument";
inline constexpr ErrorName kNotFound = "google.genai.errors.NotFound";
inline constexpr ErrorName kOutOfRange = "google.genai.errors.OutOfRange";
inline constexpr ErrorName kPermissionDenied = "google.genai.errors.PermissionDenied";
inline constexpr ErrorName kResourceExhausted = "google.genai.errors.ResourceExhausted";
inline constexpr ErrorName kTooManyRequests = "google.genai.errors.TooManyRequests";
inline constexpr ErrorName kUnauthenticated = "google.genai.errors.Unauthenticated";
}  // namespace google

// --- xAI (gRPC) ----------------------------------------------------------------------------------------
// gRPC failures are "grpc.aio._call.AioRpcError" with a method `code()` returning the status as text,
// "StatusCode." and the standard code name in upper case ("StatusCode.UNAVAILABLE"), and a method
// `details()` returning the server's message.
namespace xai {
inline constexpr ErrorName kAioRpcError = "grpc.aio._call.AioRpcError";
inline constexpr std::string_view kCodeMethod = "code";
inline constexpr std::string_view kStatusCodePrefix = "StatusCode.";
}  // namespace xai

// --- LangChain -------------------------------------------------------------------------------------------
// LangChain's own errors carry `error_code`: "INVALID_PROMPT_INPUT", "INVALID_TOOL_RESULTS",
// "MESSAGE_COERCION_FAILURE", "MODEL_AUTHENTICATION", "MODEL_NOT_FOUND", "MODEL_RATE_LIMIT",
// "OUTPUT_PARSING_FAILURE". Errors of a wrapped provider keep that provider's shape above.
namespace langchain {
inline constexpr ErrorName kLangChainException = "langchain_core.exceptions.LangChainException";
inline constexpr ErrorName kOutputParserException = "langchain_core.exceptions.OutputParserException";
}  // namespace langchain

// --- TwelveLabs ----------------------------------------------------------------------------------------
namespace twelvelabs {
inline constexpr ErrorName kAPIConnectionError = "twelvelabs.APIConnectionError";
inline constexpr ErrorName kAPIError = "twelvelabs.APIError";
inline constexpr ErrorName kAPITimeoutError = "twelvelabs.APITimeoutError";
inline constexpr ErrorName kAuthenticationError = "twelvelabs.AuthenticationError";
inline constexpr ErrorName kBadRequestError = "twelvelabs.BadRequestError";
inline constexpr ErrorName kConflictError = "twelvelabs.ConflictError";
inline constexpr ErrorName kInternalServerError = "twelvelabs.InternalServerError";
inline constexpr ErrorName kNotFoundError = "twelvelabs.NotFoundError";
inline constexpr ErrorName kPermissionDeniedError = "twelvelabs.PermissionDeniedError";
inline constexpr ErrorName kRateLimitError = "twelvelabs.RateLimitError";
inline constexpr ErrorName kUnprocessableEntityError = "twelvelabs.UnprocessableEntityError";
}  // namespace twelvelabs

// --- Voyage AI (all in module "voyageai.error") ------------------------------------------------------
namespace voyage {
inline constexpr ErrorName kAPIConnectionError = "voyageai.error.APIConnectionError";
inline constexpr ErrorName kAPIError = "voyageai.error.APIError";
inline constexpr ErrorName kAuthenticationError = "voyageai.error.AuthenticationError";
inline constexpr ErrorName kInvalidRequestError = "voyageai.error.InvalidRequestError";
inline constexpr ErrorName kMalformedRequestError = "voyageai.error.MalformedRequestError";
inline constexpr ErrorName kRateLimitError = "voyageai.error.RateLimitError";
inline constexpr ErrorName kServerError = "voyageai.error.ServerError";
inline constexpr ErrorName kServiceUnavailableError = "voyageai.error.ServiceUnavailableError";
inline constexpr ErrorName kTimeout = "voyageai.error.Timeout";
inline constexpr ErrorName kTryAgain = "voyageai.error.TryAgain";
}  // namespace voyage

// --- Snowflake (the connector's PEP 249 classes, module "snowflake.connector.errors") ---------------
// Our SQL API layer raises the connector's names. Each carries `errno` (the service's error code as
// an integer, else the HTTP status; the layer's own refusals have their own numbers), `sqlstate`
// (text or null), `msg` (the message without the prefix) and, for a failed status, `response`, by
// which the common extractor types it. Bases: ProgrammingError and OperationalError < DatabaseError
// < Error. ProgrammingError: a 4xx reply, a failed SQL statement (422), a configuration the layer
// refuses; DatabaseError: a 5xx reply or a reply the layer cannot read; OperationalError: a
// connection or transport failure (the transport's error kept as the cause).
namespace snowflake {
inline constexpr ErrorName kError = "snowflake.connector.errors.Error";
inline constexpr ErrorName kDatabaseError = "snowflake.connector.errors.DatabaseError";
inline constexpr ErrorName kProgrammingError = "snowflake.connector.errors.ProgrammingError";
inline constexpr ErrorName kOperationalError = "snowflake.connector.errors.OperationalError";
}  // namespace snowflake

// --- LiteLLM (module "litellm") --------------------------------------------------------------------------
// Attributes `status_code` and, where a response exists, `response` (read by the common extractor).
namespace litellm {
inline constexpr ErrorName kAPIConnectionError = "litellm.APIConnectionError";
inline constexpr ErrorName kTimeout = "litellm.Timeout";
inline constexpr ErrorName kAuthenticationError = "litellm.AuthenticationError";
inline constexpr ErrorName kBadRequestError = "litellm.BadRequestError";
inline constexpr ErrorName kBudgetExceededError = "litellm.BudgetExceededError";
inline constexpr ErrorName kContentPolicyViolationError = "litellm.ContentPolicyViolationError";
inline constexpr ErrorName kContextWindowExceededError = "litellm.ContextWindowExceededError";
inline constexpr ErrorName kInternalServerError = "litellm.InternalServerError";
inline constexpr ErrorName kInvalidRequestError = "litellm.InvalidRequestError";
inline constexpr ErrorName kJSONSchemaValidationError = "litellm.JSONSchemaValidationError";
inline constexpr ErrorName kLiteLLMUnknownProvider = "litellm.LiteLLMUnknownProvider";
inline constexpr ErrorName kNotFoundError = "litellm.NotFoundError";
inline constexpr ErrorName kPermissionDeniedError = "litellm.PermissionDeniedError";
inline constexpr ErrorName kRateLimitError = "litellm.RateLimitError";
inline constexpr ErrorName kServiceUnavailableError = "litellm.ServiceUnavailableError";
inline constexpr ErrorName kUnprocessableEntityError = "litellm.UnprocessableEntityError";
inline constexpr ErrorName kUnsupportedParamsError = "litellm.UnsupportedParamsError";
}  // namespace litellm

// --- VozaDuru (decision invokers, direct or at OpenRouter) ------------------------------------------------
// Errors carry `status` (integer HTTP status; text is not read) and `body` (VozaDuru puts
// "error_type" under "detail"; OpenRouter bodies as above). The client's transport errors use the
// httpx names with the module "httpx2" ("httpx2.ReadTimeout", ...).
namespace vozaduru {
// Bases: VozaDuruInternalServerError < VozaDuruAPIStatusError < VozaDuruAPIError;
// VozaDuruAPITimeoutError < VozaDuruAPIConnectionError < VozaDuruAPIError;
// VozaDuruAPIResponseValidationError < VozaDuruAPIError.
inline constexpr ErrorName kAPIError = "vozaduru_sdk._core.errors.VozaDuruAPIError";
inline constexpr ErrorName kAPIStatusError = "vozaduru_sdk._core.errors.VozaDuruAPIStatusError";
inline constexpr ErrorName kAPIConnectionError = "vozaduru_sdk._core.errors.VozaDuruAPIConnectionError";
inline constexpr ErrorName kAPITimeoutError = "vozaduru_sdk._core.errors.VozaDuruAPITimeoutError";
inline constexpr ErrorName kInternalServerError = "vozaduru_sdk._core.errors.VozaDuruInternalServerError";
inline constexpr ErrorName kAPIResponseValidationError = "vozaduru_sdk._core.errors.VozaDuruAPIResponseValidationError";
inline constexpr std::string_view kTransportModule = "httpx2";
}  // namespace vozaduru

// --- Jina --------------------------------------------------------------------------------------------------
// The Jina invoker uses the transport directly: an unsuccessful response is the transport's
// "httpx.HTTPStatusError" with `response.status_code`; errors that know the status directly carry
// `status` instead.

// --- HuggingFace (huggingface_hub's inference client) -----------------------------------------------
// A failed status raises HfHubHTTPError with `response` (the common extractor maps it by status).
// Bases: requests' HTTPError < RequestException < OSError. Transport failures keep their names.
namespace huggingface {
inline constexpr ErrorName kHfHubHTTPError = "huggingface_hub.errors.HfHubHTTPError";
inline constexpr ErrorName kHTTPError = "requests.exceptions.HTTPError";
inline constexpr ErrorName kRequestException = "requests.exceptions.RequestException";
inline constexpr ErrorName kOSError = "builtins.OSError";
}  // namespace huggingface

}  // namespace zintra_clients::errors
