// Each provider strategy against its tables: exception names, status tables, response details and
// message patterns, with synthetic errors of the provider error shape.
#include <gtest/gtest.h>

#include <sstream>

#include "extraction_test_support.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/xai/errors.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/jina_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openrouter_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/package.hpp"

namespace {

using namespace zintra_ridizirad::exceptions::extractor_strategy;
using namespace extraction_test;

// One table line: a full exception name and the class expected for it. The expected text is
// compared with class_of(), which gives "None" for an empty result, so a row may also demand that
// nothing is built.
struct Row {
  std::string name;
  std::string expected;
};

// Takes literals so that a test can write its table as plain nested braces. The pairs are copied
// into std::string members because the initializer list does not outlive the call expression,
// while the returned vector may be kept.
std::vector<Row> rows(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Row> out;
  for (auto [n, e] : list) out.push_back({n, e});
  return out;
}

// Checks a name table in both directions. Each row must resolve to its class, and the equal sizes
// make a name that was added to the strategy without a row fail as well. This holds only while the
// rows are distinct: a duplicated row would fill the place of an untested name.
void expect_names(const BaseExtractionStrategy& strategy, const std::vector<Row>& table) {
  EXPECT_EQ(strategy.exception_mapping().size(), table.size()) << strategy.class_name();
  for (const auto& row : table) {
    // The error has no attributes and its message is meant to match no pattern, so the name is the
    // only thing the strategy can decide on. Keep this text neutral when patterns are added, or a
    // row could pass or fail for the wrong reason.
    auto built = strategy.parse(provider_error(row.name, "nothing to see"), "Invoker");
    EXPECT_EQ(class_of(built), row.expected) << strategy.class_name() << " " << row.name;
    // EXPECT_EQ does not end the test, so an empty result gets this far after it was reported. The
    // check keeps it from being dereferenced and lets the remaining rows run.
    if (built) {
      EXPECT_EQ(built->debug_info()["exception_name"], row.name);
    }
  }
}

// Checks statuses with the name table kept out of play, since "unlisted.Error" is in none of the
// tables. The attribute is a parameter because providers keep the number in different places: the
// callers pass "status_code", "status" or "code". An expected "None" states that the status has no
// entry of its own.
void expect_statuses(const BaseExtractionStrategy& strategy, const char* attribute,
                     std::initializer_list<std::pair<int, const char*>> table) {
  for (auto [status, expected] : table) {
    // The nested braces form an object with one key, for example {"status": 429}. No response is
    // attached, so the number can only come from the error's own attribute.
    auto built = strategy.parse(provider_error("unlisted.Error", "nothing", {{attribute, status}}), "I");
    EXPECT_EQ(class_of(built), expected) << strategy.class_name() << " " << status;
  }
}

// The same shape as a name row, but the first text is what the provider's error says, while its
// name stays fixed and unlisted.
struct MessageCase {
  std::string message;
  std::string expected;
};

// Runs messages under an unlisted name, so that a pattern decides or nothing does. The attributes
// go with every case. Without them a missed pattern shows as "None"; with a status, as in the
// Google test with code 400, a miss shows as the class of that status, which also proves that a
// matching pattern comes before it.
void expect_messages(const BaseExtractionStrategy& strategy, const std::vector<MessageCase>& cases,
                     Json attributes = Json::object()) {
  for (const auto& c : cases) {
    // The attributes are passed as a copy. provider_error() moves from its own parameter, so the
    // object is still whole for the next case.
    auto built = strategy.parse(provider_error("unlisted.Error", c.message, attributes), "I");
    EXPECT_EQ(class_of(built), c.expected) << strategy.class_name() << ": " << c.message;
  }
}

// --- Common ---------------------------------------------------------------------------------------

TEST(CommonStrategy, TransportNamesAndResponseStatus) {
  CommonExtractionStrategy s;
  expect_names(s, rows({{"httpx.RemoteProtocolError", "APIConnectionError"},
                        {"httpx.ConnectError", "APIConnectionError"},
                        {"httpx.ReadError", "APIConnectionError"},
                        {"httpx.WriteError", "APIConnectionError"},
                        {"httpx.CloseError", "APIConnectionError"},
                        {"httpx.ProxyError", "APIConnectionError"},
                        {"httpx.ConnectTimeout", "APITimeoutError"},
                        {"httpx.ReadTimeout", "APITimeoutError"},
                        {"httpx.WriteTimeout", "APITimeoutError"},
                        {"httpx.PoolTimeout", "APITimeoutError"}}));
  // This name is not among the ten above, so the class has to come from status_code inside the
  // response attribute: 404 gives ModelNotFoundError.
  EXPECT_EQ(class_of(s.parse(provider_error("httpx.HTTPStatusError", "x", {{"response", response(404)}}), "I")),
            "ModelNotFoundError");
  auto limited = s.parse(provider_error("httpx.HTTPStatusError", "x", {{"response", response(429, {{"retry-after", "5"}})}}), "I");
  EXPECT_EQ(class_of(limited), "ProviderRateLimitError");
  EXPECT_FALSE(limited->recovery().contains("retry_after_seconds"));  // the common strategy reads no headers
  // A status without an entry builds nothing. There is no fallback by range, so 418 does not
  // become a general client error.
  EXPECT_EQ(class_of(s.parse(provider_error("httpx.HTTPStatusError", "x", {{"response", response(418)}}), "I")), "None");
  // A falsy or missing response, or one without status_code, yields no status.
  for (Json r : {Json(nullptr), Json::object(), Json{{"reason_phrase", "x"}}})
    EXPECT_EQ(class_of(s.parse(provider_error("httpx.HTTPStatusError", "x", {{"response", r}}), "I")), "None");
  // Exact names: a subclass under another name is not matched.
  EXPECT_EQ(class_of(s.parse(provider_error("mylib.ConnectTimeout"), "I")), "None");
}

// --- Anthropic ------------------------------------------------------------------------------------

TEST(AnthropicStrategy, Tables) {
  // Apart from the tables, this test fixes which signal wins. A detail in the body and a message
  // pattern both come before the exception name, as the BadRequestError cases below show.
  AnthropicExtractionStrategy s;
  expect_names(s, rows({{"anthropic.AnthropicError", "ModelNotFoundError"},
                        {"anthropic.AuthenticationError", "ProviderAuthError"},
                        {"anthropic.BadRequestError", "ProviderInvalidArgsError"},
                        {"anthropic.InternalServerError", "ProviderInternalError"},
                        {"anthropic.NotFoundError", "ModelNotFoundError"},
                        {"anthropic.RateLimitError", "ProviderRateLimitError"},
                        {"anthropic.ServiceUnavailableError", "ProviderOverloadedError"},
                        {"anthropic.UnprocessableEntityError", "ProviderInvalidArgsError"},
                        {"anthropic.APIConnectionError", "APIConnectionError"},
                        {"anthropic.APITimeoutError", "APITimeoutError"}}));
  const std::pair<const char*, const char*> details[] = {{"overloaded_error", "ProviderOverloadedError"},
                                                          {"api_error", "ProviderInternalError"}};
  // The name alone would give ProviderInvalidArgsError. Both expected classes differ from it, so
  // they can only come from body.error.type, which has to be read before the name is looked up.
  for (auto [type, expected] : details) {
    auto built = s.parse(provider_error("anthropic.BadRequestError", "x",
                                        {{"status_code", 400}, {"body", {{"type", "error"}, {"error", {{"type", type}}}}}}),
                         "I");
    EXPECT_EQ(class_of(built), expected);
  }
  // A body or "error" that is no mapping yields no detail.
  for (Json body : {Json("text"), Json{{"error", "overloaded_error"}}})
    EXPECT_EQ(class_of(s.parse(provider_error("x.E", "m", {{"body", body}, {"status_code", 500}}), "I")),
              "ProviderInternalError");
  // The third case repeats the text of the second after a line break and must not match. Matching
  // begins at the start of the message and does not go past the first line. With no status and an
  // unlisted name nothing else can decide, so the result is empty.
  expect_messages(s, {{"Credit balance is too low to access the API", "ProviderBillingError"},
                      {"prompt is too long: 210000 tokens > 200000 maximum", "ContextOverflowError"},
                      {"error\nprompt is too long: 210000 tokens > 200000 maximum", "None"}});
  // Here the phrase stands behind "Your" and in lower case, so neither a prefix on the same line
  // nor the case of letters matters. The pattern also has to beat the name, which would give
  // ProviderInvalidArgsError.
  EXPECT_EQ(class_of(s.parse(provider_error("anthropic.BadRequestError", "Your credit balance is too low", {{"status_code", 400}}), "I")),
            "ProviderBillingError");
  expect_statuses(s, "status_code", {{529, "ProviderOverloadedError"}, {429, "ProviderRateLimitError"}});
}

TEST(AnthropicStrategy, RetryAfterFromResponseHeaders) {
  AnthropicExtractionStrategy s;
  auto built = s.parse(provider_error(std::string(zintra_clients::errors::anthropic::kRateLimitError), "limited",
                                      {{"status_code", 429}, {"response", response(429, {{"retry-after", "12"}})}}),
                       "AnthropicLMInvoker");
  // The header arrives as the text "12" and the recovery data must hold the number 12, so the
  // value is parsed on the way and not just passed through.
  EXPECT_EQ(built->recovery()["retry_after_seconds"], 12);
  // An empty response still gives the rate-limit error, only without a waiting time. The key is
  // then absent, not zero or null, so code that reads the recovery data has to test for it first.
  auto without = s.parse(provider_error("anthropic.RateLimitError", "limited", {{"status_code", 429}, {"response", Json::object()}}), "I");
  EXPECT_FALSE(without->recovery().contains("retry_after_seconds"));
}

// --- Bedrock --------------------------------------------------------------------------------------

TEST(BedrockStrategy, ExceptionNames) {
  std::vector<Row> table;
  // Splits a list of names at blanks and puts the module prefix before each one. Adjacent string
  // literals are joined without a separator, so every continued line must end with a blank inside
  // its quotes; otherwise the last name of one line and the first of the next become a single
  // wrong name.
  auto add = [&](const char* names, const char* expected) {
    std::istringstream in(names);
    std::string name;
    while (in >> name) table.push_back({"botocore.exceptions." + name, expected});
  };
  add("AliasConflictParameterError ApiVersionNotFoundError BaseEndpointResolverError ConfigNotFound ConfigParseError "
      "DataNotFoundError EndpointVariantError InvalidChecksumConfigError InvalidConfigError InvalidDefaultsMode "
      "InvalidDNSNameError InvalidEndpointConfigurationError InvalidEndpointDiscoveryConfigurationError "
      "InvalidHostLabelError InvalidMaxRetryAttemptsError InvalidProxiesConfigError InvalidRegionError "
      "InvalidRetryConfigurationError InvalidRetryModeError InvalidS3AddressingStyleError "
      "InvalidS3UsEast1RegionalEndpointConfigError InvalidSTSRegionalEndpointsConfigError MissingParametersError "
      "NoRegionError ParamValidationError ProfileNotFound RangeError UnknownEndpointError UnknownFIPSEndpointError "
      "UnknownKeyError UnknownParameterError UnknownRegionError UnknownServiceError UnknownServiceStyle ValidationError",
      "ProviderInvalidArgsError");
  // Connection failures such as ConnectionClosedError, ProxyConnectionError and SSLError are in
  // this group, so for this provider they come out as ProviderInternalError and not as
  // APIConnectionError, the class the common strategy gives to the httpx ones. Only the two
  // timeout names below get a transport class.
  add("ConnectionClosedError ConnectionError EndpointConnectionError EndpointProviderError EndpointResolutionError "
      "InvalidIMDSEndpointError InvalidIMDSEndpointModeError MetadataRetrievalError MissingServiceIdError "
      "ProxyConnectionError ResponseStreamingError SSLError StubAssertionError StubResponseError "
      "UndefinedModelAttributeError UnknownEndpointResolutionBuiltInName UnStubbedResponseError "
      "UnsupportedServiceProtocolsError WaiterConfigError WaiterError",
      "ProviderInternalError");
  add("CredentialRetrievalError NoAuthTokenError NoCredentialsError PartialCredentialsError SSOError SSOTokenLoadError "
      "TokenRetrievalError UnauthorizedSSOTokenError UnknownCredentialError",
      "ProviderAuthError");
  add("ConnectTimeoutError ReadTimeoutError", "APITimeoutError");
  add("CapacityNotAvailableError", "ProviderRateLimitError");
  // The event-stream decoder's errors: a corrupt frame of the provider's reply.
  for (const char* name : {"ParserError", "ChecksumMismatch", "DuplicateHeader", "InvalidHeadersLength", "InvalidPayloadLength"})
    table.push_back({std::string("botocore.eventstream.") + name, "ProviderInternalError"});
  // The groups add up to 35 + 20 + 9 + 2 + 1 + 5 = 72. A lost blank that fuses two names lowers
  // the count, and the fatal check stops here, before it could look like a difference in the
  // strategy's own table.
  ASSERT_EQ(table.size(), 72u);
  expect_names(BedrockExtractionStrategy(), table);
}

TEST(BedrockStrategy, StatusTableAndPatterns) {
  BedrockExtractionStrategy s;
  // Builds the shape of a service error: the status is at
  // response.ResponseMetadata.HTTPStatusCode, with the headers beside it, and not at
  // response.status_code as in the shared response() helper. ClientError is absent from the name
  // table, so only the message and the status can decide.
  auto service_error = [](int status, const std::string& message, Json headers = Json::object()) {
    return provider_error("botocore.exceptions.ClientError", message,
                          {{"response", {{"Error", {{"Code", "X"}}},
                                         {"ResponseMetadata", {{"HTTPStatusCode", status}, {"HTTPHeaders", headers}}}}}});
  };
  // 404 means invalid arguments here, not a missing model; an unknown model is recognised by its
  // message instead, as the next table shows. 402, 422 and 529 have an entry with some other
  // providers but none here, so these rows guard against copying a foreign status table.
  const std::pair<int, const char*> statuses[] = {
      {400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"},      {403, "ProviderAuthError"},
      {404, "ProviderInvalidArgsError"}, {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"},
      {503, "ProviderOverloadedError"},  {402, "None"},                   {422, "None"},
      {529, "None"},
  };
  for (auto [status, expected] : statuses) EXPECT_EQ(class_of(s.parse(service_error(status, "oops"), "I")), expected) << status;

  // All of these are sent with status 400, which alone gives ProviderInvalidArgsError. The first
  // six must therefore win over the status, and the last one shows what is left when no pattern
  // fits. Case and the number of blanks are ignored, as "TOO   large" shows.
  const MessageCase messages[] = {
      {"Validation: expected maxLength: 2048, actual: 4096", "ContextOverflowError"},
      {"The requested input is TOO   large for us", "ContextOverflowError"},
      {"prompt exceeds the window", "ContextOverflowError"},
      {"The provided model identifier is invalid.", "ModelNotFoundError"},
      {"model 'foo.bar' is invalid", "ModelNotFoundError"},
      {"invalid model", "ModelNotFoundError"},
      {"invalid models were given", "ProviderInvalidArgsError"},  // plural: falls to the status
  };
  for (const auto& c : messages) EXPECT_EQ(class_of(s.parse(service_error(400, c.message), "I")), c.expected) << c.message;

  // The waiting time is read from the HTTPHeaders object inside ResponseMetadata. The text "9"
  // becomes the number 9.
  auto limited = s.parse(service_error(429, "Too many requests", {{"retry-after", "9"}}), "I");
  EXPECT_EQ(limited->recovery()["retry_after_seconds"], 9);
  // A `response` of None: no status and no headers.
  RawError none(provider_error("botocore.exceptions.ClientError", "x", {{"response", nullptr}}));
  // The two readers are called directly, since parse() would only show that nothing was built. A
  // missing status is null, while missing headers are an empty object, so the two kinds of absence
  // have different shapes.
  EXPECT_TRUE(s.extract_status_code(none).is_null());
  EXPECT_EQ(s.extract_headers(none), Json::object());
}

// --- Cohere ---------------------------------------------------------------------------------------

TEST(CohereStrategy, Tables) {
  // The name table uses the full module path of each class, with the module of the single error in
  // it. The last check of this test depends on that.
  CohereExtractionStrategy s;
  expect_names(s, rows({{"cohere.errors.bad_request_error.BadRequestError", "ProviderInvalidArgsError"},
                        {"cohere.errors.client_closed_request_error.ClientClosedRequestError", "ProviderInvalidArgsError"},
                        {"cohere.errors.forbidden_error.ForbiddenError", "ProviderAuthError"},
                        {"cohere.errors.gateway_timeout_error.GatewayTimeoutError", "ProviderOverloadedError"},
                        {"cohere.errors.internal_server_error.InternalServerError", "ProviderInternalError"},
                        {"cohere.errors.invalid_token_error.InvalidTokenError", "ProviderAuthError"},
                        {"cohere.errors.not_found_error.NotFoundError", "ProviderInvalidArgsError"},
                        {"cohere.errors.not_implemented_error.NotImplementedError", "ProviderInvalidArgsError"},
                        {"cohere.errors.service_unavailable_error.ServiceUnavailableError", "ProviderOverloadedError"},
                        {"cohere.errors.too_many_requests_error.TooManyRequestsError", "ProviderRateLimitError"},
                        {"cohere.errors.unauthorized_error.UnauthorizedError", "ProviderAuthError"},
                        {"cohere.errors.unprocessable_entity_error.UnprocessableEntityError", "ProviderInvalidArgsError"}}));
  // The words may be separated by several blanks, but an underscore is no blank: "max tokens
  // reached" matches and "max_tokens reached" does not. As with the other providers tested this
  // way, text after a line break is not seen.
  expect_messages(s, {{"The CONTEXT is too  long", "ContextOverflowError"},
                      {"request exceeds maximum size", "ContextOverflowError"},
                      {"max tokens reached", "ContextOverflowError"},
                      {"hit the token limit", "ContextOverflowError"},
                      {"max_tokens reached", "None"},
                      {"fine\ninput too long", "None"}});
  // The short path is not matched although the class name at its end is the same. Names are
  // compared whole, and without a status or a telling message nothing is built.
  EXPECT_EQ(class_of(s.parse(provider_error("cohere.TooManyRequestsError"), "I")), "None");
}

// --- OpenAI ---------------------------------------------------------------------------------------

TEST(OpenAIStrategy, ExceptionNamesAndDetails) {
  OpenAIExtractionStrategy s;
  // The same class name can mean different things per provider: ConflictError is
  // ProviderOverloadedError here but ProviderInvalidArgsError for TwelveLabs. Rows should not be
  // copied from one table to another without checking.
  expect_names(s, rows({{"openai.AuthenticationError", "ProviderAuthError"},
                        {"openai.BadRequestError", "ProviderInvalidArgsError"},
                        {"openai.ConflictError", "ProviderOverloadedError"},
                        {"openai.ContentFilterFinishReasonError", "ProviderInvalidArgsError"},
                        {"openai.InternalServerError", "ProviderInternalError"},
                        {"openai.NotFoundError", "ModelNotFoundError"},
                        {"openai.PermissionDeniedError", "ProviderAuthError"},
                        {"openai.RateLimitError", "ProviderRateLimitError"},
                        {"openai.UnprocessableEntityError", "ProviderInvalidArgsError"},
                        {"openai.APITimeoutError", "APITimeoutError"},
                        {"openai.APIConnectionError", "APIConnectionError"}}));
  const std::pair<const char*, const char*> details[] = {
      {"context_length_exceeded", "ContextOverflowError"}, {"insufficient_quota", "ProviderBillingError"},
      {"model_not_found", "ModelNotFoundError"},           {"no_organization", "ProviderAuthError"},
      {"rate_limit_exceeded", "ProviderRateLimitError"},
  };
  // BadRequestError alone would give ProviderInvalidArgsError, which none of the five codes
  // expects, so each result shows that the code attribute is consulted before the name.
  for (auto [code, expected] : details)
    EXPECT_EQ(class_of(s.parse(provider_error("openai.BadRequestError", "see details", {{"code", code}}), "I")), expected) << code;
  // The name and the code both lead to ProviderAuthError, so the class could not tell which of
  // them was used. The whole text is compared instead, including the invoker name that parse() was
  // given, in brackets at the front. Rewording that message means changing this line too.
  auto no_org = s.parse(provider_error("openai.PermissionDeniedError", "x", {{"code", "no_organization"}}), "OpenAILMInvoker");
  EXPECT_EQ(no_org->message(), "[OpenAILMInvoker] Ensure the API key belongs to a valid organization.");
}

TEST(OpenAIStrategy, InsufficientQuotaBillingOrThrottle) {
  // The code insufficient_quota is used both for an account that cannot pay and for plain
  // throttling. The message tells them apart: billing is the default, and a token rate limit named
  // on the first line turns it into a rate limit.
  OpenAIExtractionStrategy s;
  // Adds the extra attributes on top of the code, where an equal key would replace it. The
  // exception name is RateLimitError in every case, which alone gives ProviderRateLimitError, so a
  // billing result can only come from the code.
  auto quota = [&](const std::string& message, Json extra = Json::object()) {
    Json attributes{{"code", "insufficient_quota"}};
    attributes.update(extra);
    return s.parse(provider_error("openai.RateLimitError", message, attributes), "I");
  };
  EXPECT_EQ(class_of(quota("You exceeded your current quota, please check your plan and billing details.")), "ProviderBillingError");
  auto throttle = quota("Requests exceeded token rate limit of your tier.",
                        {{"status_code", 429}, {"response", response(429, {{"retry-after-ms", "2500"}})}});
  EXPECT_EQ(class_of(throttle), "ProviderRateLimitError");
  // The header gives 2500 milliseconds, which is 2.5 seconds, and the result is 3. The value must
  // not be cut to 2, because a retry after two seconds would come before the time the provider
  // asked for.
  EXPECT_EQ(throttle->recovery()["retry_after_seconds"], 3);
  // The throttling phrase stands on the second line, where it is not seen, so the code keeps its
  // default meaning of billing.
  EXPECT_EQ(class_of(quota("Quota hit.\nexceeded token rate limit")), "ProviderBillingError");
}

TEST(OpenAIStrategy, StatusFromStatusCodeOrNumericCode) {
  OpenAIExtractionStrategy s;
  // Holds the attributes themselves instead of a number, because these cases are about the type
  // and the place of the value and not only about its size.
  struct Case {
    Json attributes;
    const char* expected;
  };
  // A number is accepted as such or as text, so "429" counts like 429. A status_code of 0 counts
  // as absent and gives way to code, hence 404 and ModelNotFoundError. A boolean must not be taken
  // for the number 1, and an array or an object yields no status and must not make parse() throw.
  const Case cases[] = {
      {{{"code", 429}}, "ProviderRateLimitError"},
      {{{"code", "429"}}, "ProviderRateLimitError"},
      {{{"status_code", "503"}}, "ProviderOverloadedError"},
      {{{"status_code", 0}, {"code", 404}}, "ModelNotFoundError"},
      {{{"code", true}}, "None"},
      {{{"code", Json::array({"x"})}}, "None"},
      {{{"code", Json{{"nested", 1}}}}, "None"},
  };
  // Neither the name nor the message says anything, so the attributes alone decide. They are
  // printed on failure because the cases share everything else.
  for (const auto& c : cases) EXPECT_EQ(class_of(s.parse(provider_error("builtins.Exception", "odd", c.attributes), "I")), c.expected) << c.attributes.dump();
}

TEST(OpenAIStrategy, MessagePatterns) {
  OpenAIExtractionStrategy s;
  // Pins the number of patterns, so that adding or dropping one fails here even if all messages
  // below still get their class. Change the number together with a case for the new pattern.
  EXPECT_EQ(s.message_pattern_mapping().size(), 21u);
  // No status is given, so each class comes from a pattern. Several cases are near twins that only
  // the right pattern, in the right order, keeps apart. "Requested 5000 tokens, max 4000 tokens
  // per minute" is throttling, while "max 8192 tokens allowed" is an overflow. "You exceeded the
  // quota" is a rate limit, while the longer text about plan and billing is a billing error. "rate
  // limit is not set" is a wrong request and no limit at all.
  expect_messages(s, {
      {"Incorrect API key provided: sk-****", "ProviderAuthError"},
      {"Request unauthenticated", "ProviderAuthError"},
      {"Access token expired", "ProviderAuthError"},
      {"This model's maximum context length is 8192 tokens.", "ContextOverflowError"},
      {"maximum context length exceeded: requested 9000 tokens", "ContextOverflowError"},
      {"Billing hard limit has been reached", "ProviderBillingError"},
      {"You exceeded your current quota, please check your plan and billing details", "ProviderBillingError"},
      {"Your enforced spend limit applies", "ProviderBillingError"},
      {"The spend cap was reached", "ProviderBillingError"},
      {"Insufficient balance on account", "ProviderBillingError"},
      {"insufficient credits", "ProviderBillingError"},
      {"Rate limit reached for requests", "ProviderRateLimitError"},
      {"rate limit is not set for this deployment", "ProviderInvalidArgsError"},
      {"You exceeded the quota", "ProviderRateLimitError"},
      {"Your account has hit its usage limit for this tier", "ProviderRateLimitError"},
      {"rate-limiting in effect", "ProviderRateLimitError"},
      {"Requested 5000 tokens, max 4000 tokens per minute", "ProviderRateLimitError"},
      {"The input is too long for this model", "ContextOverflowError"},
      {"Requested 9000 tokens, max 8192 tokens allowed", "ContextOverflowError"},
      {"no healthy upstream", "ProviderInternalError"},
      {"No endpoints found that support this; some were removed during routing", "ProviderInvalidArgsError"},
      {"something else entirely", "None"},
  });
}

// --- OpenRouter ------------------------------------------------------------------------------------

TEST(OpenRouterStrategy, LimitSourceStatusTableAndBodyReaders) {
  OpenRouterOpenAIExtractionStrategy s;
  Json budget{{"error", {{"message", "x"}, {"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}}}};
  // The status 402 alone means billing, as the next case shows, but the limit source in the body
  // names a budget for requests in flight. It has to win, so that the error becomes a rate limit.
  EXPECT_EQ(class_of(s.parse(provider_error("openai.APIStatusError", "Insufficient credits", {{"status_code", 402}, {"body", budget}}), "I")),
            "ProviderRateLimitError");
  EXPECT_EQ(class_of(s.parse(provider_error("openai.APIStatusError", "pay up", {{"status_code", 402}}), "I")), "ProviderBillingError");
  // The same error through the plain OpenAI strategy gives another class, so 402 must be decided
  // by the OpenRouter strategy itself. A change to the OpenAI status table must not be relied on
  // to reach it, nor the other way round.
  EXPECT_EQ(class_of(OpenAIExtractionStrategy().parse(provider_error("openai.APIStatusError", "pay up", {{"status_code", 402}}), "I")),
            "ProviderAuthError");
  EXPECT_EQ(class_of(s.parse(provider_error("openai.APIStatusError", "slow", {{"status_code", 408}}), "I")), "APITimeoutError");
  // Another limit source hides the OpenAI code from the detail stage.
  Json other{{"metadata", {{"limit_source", "other"}}}};
  EXPECT_EQ(class_of(s.parse(provider_error("openai.APIStatusError", "x", {{"code", "insufficient_quota"}, {"body", other}}), "I")), "None");

  // A body without an "error" key may carry the metadata at its top level; the budget body above
  // has it inside "error". Both places are read.
  EXPECT_EQ(extract_openrouter_limit_source(Json{{"metadata", {{"limit_source", "a"}}}}), "a");
  // Once an "error" object is present, only its own metadata counts. This one has none, and the
  // top-level value "a" is not used in its place.
  EXPECT_EQ(extract_openrouter_limit_source(Json{{"error", {{"x", 1}}}, {"metadata", {{"limit_source", "a"}}}}), std::nullopt);
  // Only text is accepted as a limit source. The number 5 is dropped, not turned into "5".
  EXPECT_EQ(extract_openrouter_limit_source(Json{{"metadata", {{"limit_source", 5}}}}), std::nullopt);
  // A body can be missing, plain text or a list. Both readers must answer with no value for these
  // and not fail on a lookup that needs an object.
  for (Json body : {Json(nullptr), Json("x"), Json::array()}) {
    EXPECT_EQ(extract_openrouter_limit_source(body), std::nullopt);
    EXPECT_EQ(extract_openrouter_error_type(body), std::nullopt);
  }
  // The expected value is optional because an empty text and no value are different results here:
  // the last case of the table returns "" and not nullopt.
  struct TypeCase {
    Json body;
    std::optional<std::string> expected;
  };
  // The cases fix the search order. An error_type inside a "detail" object is used; a "detail"
  // that is mere text is passed over in favour of the top-level value. Inside "error" the
  // metadata's error_type beats the one beside it. Without any error_type, a filled "reasons" list
  // means moderation, else a filled "patterns" list means guardrail. This inference works only
  // below error.metadata: reasons under "detail" or in top-level metadata give no value.
  const TypeCase types[] = {
      {{{"detail", {{"error_type", "refusal"}}}}, "refusal"},
      {{{"detail", "refusal"}, {"error_type", "top"}}, "top"},
      {{{"error", {{"metadata", {{"error_type", "inner"}}}, {"error_type", "outer"}}}}, "inner"},
      {{{"error", {{"metadata", {{"reasons", {"r"}}}}}}}, "moderation"},
      {{{"error", {{"metadata", {{"reasons", Json::array()}, {"patterns", {"p"}}}}}}}, "guardrail"},
      {{{"error", {{"metadata", {{"reasons", Json::array()}, {"patterns", Json::array()}}}}}}, std::nullopt},
      {{{"error", Json::object()}, {"metadata", {{"reasons", {"r"}}}}}, std::nullopt},
      {{{"detail", {{"metadata", {{"reasons", {"r"}}}}}}}, std::nullopt},
      {{{"error_type", ""}}, ""},
  };
  for (const auto& c : types) EXPECT_EQ(extract_openrouter_error_type(c.body), c.expected) << c.body.dump();
}

// --- VozaDuru -------------------------------------------------------------------------------------

TEST(VozaDuruStrategy, Tables) {
  VozaDuruExtractionStrategy s;
  expect_names(s, rows({{"httpx2.RemoteProtocolError", "APIConnectionError"},
                        {"httpx2.ConnectError", "APIConnectionError"},
                        {"httpx2.ReadError", "APIConnectionError"},
                        {"httpx2.WriteError", "APIConnectionError"},
                        {"httpx2.CloseError", "APIConnectionError"},
                        {"httpx2.ProxyError", "APIConnectionError"},
                        {"httpx2.ConnectTimeout", "APITimeoutError"},
                        {"httpx2.ReadTimeout", "APITimeoutError"},
                        {"httpx2.WriteTimeout", "APITimeoutError"},
                        {"httpx2.PoolTimeout", "APITimeoutError"},
                        {"vozaduru_sdk._core.errors.VozaDuruAPIConnectionError", "APIConnectionError"},
                        {"vozaduru_sdk._core.errors.VozaDuruAPITimeoutError", "APITimeoutError"},
                        {"vozaduru_sdk._core.errors.VozaDuruInternalServerError", "ProviderInternalError"},
                        {"vozaduru_sdk._core.errors.VozaDuruAPIResponseValidationError", "ProviderInternalError"}}));
  // The transport names of this provider begin with "httpx2.". The same class under "httpx." is
  // known to the common strategy but not to this one, so the name tables are not merged.
  EXPECT_EQ(class_of(s.parse(provider_error("httpx.ReadTimeout"), "I")), "None");
  // The number is in the attribute "status". This table is finer than most: 408 and 504 are
  // timeouts, 413 is an overflow and 402 is billing. 502 and 409 have no entry, and no
  // neighbouring code stands in for them.
  expect_statuses(s, "status",
                  {{402, "ProviderBillingError"}, {408, "APITimeoutError"}, {413, "ContextOverflowError"},
                   {504, "APITimeoutError"}, {404, "ModelNotFoundError"}, {529, "ProviderOverloadedError"},
                   {502, "None"}, {409, "None"}});
  EXPECT_EQ(VOZADURU_STATUS_CODE_MAPPING().size(), 13u);
  // Only a real number counts as a status here. The text "429" is ignored, while the OpenAI
  // strategy would accept it.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"status", "429"}}), "I")), "None");
  const std::pair<const char*, const char*> details[] = {
      {"openrouter_in_flight_budget", "ProviderRateLimitError"}, {"max_tokens_exceeded", "ContextOverflowError"},
      {"context_length_exceeded", "ContextOverflowError"},       {"token_limit_exceeded", "ContextOverflowError"},
      {"string_too_long", "ContextOverflowError"},               {"image_too_large", "ContextOverflowError"},
      {"image_not_found", "ProviderInvalidArgsError"},           {"content_policy_violation", "ProviderInvalidArgsError"},
      {"refusal", "ProviderInvalidArgsError"},                   {"moderation", "ProviderInvalidArgsError"},
      {"guardrail", "ProviderInvalidArgsError"},
  };
  // Eleven entries in the mapping and eleven rows above: with distinct rows, no detail can be
  // added to the strategy without a case for it.
  EXPECT_EQ(s.response_detail_mapping().size(), 11u);
  // Every error carries status 404, which alone gives ModelNotFoundError. No row expects that
  // class, so a detail that is not recognised cannot pass by accident.
  for (auto [detail, expected] : details)
    EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"status", 404}, {"body", {{"detail", {{"error_type", detail}}}}}}), "I")),
              expected)
        << detail;
  Json budget{{"metadata", {{"limit_source", "openrouter_in_flight_budget"}}}};
  // The limit source also beats the status: 402 alone would be ProviderBillingError for this
  // provider.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"status", 402}, {"body", budget}}), "I")), "ProviderRateLimitError");
  // An unlisted limit source decides the stage alone.
  Json both{{"metadata", {{"limit_source", "other"}, {"error_type", "context_length_exceeded"}}}};
  // The error_type in the same metadata would give ContextOverflowError by itself. It is not tried
  // once a limit source is found, even one without an entry.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"body", both}}), "I")), "None");
  // The detail name is also found in the message text, in any case of letters, which helps when
  // the body is lost. It still has to be on the first line.
  expect_messages(s, {{"upstream said MAX_TOKENS_EXCEEDED", "ContextOverflowError"}, {"x\nmax_tokens_exceeded", "None"}});
  // The rate-limit error is built, but the retry-after header is not turned into a waiting time
  // for this provider.
  auto no_hint = s.parse(provider_error("x.E", "x", {{"status", 429}, {"response", response(429, {{"retry-after", "5"}})}}), "I");
  EXPECT_FALSE(no_hint->recovery().contains("retry_after_seconds"));
  // The name gives ProviderInternalError and the status 503 gives ProviderOverloadedError. The
  // status wins, so the name is only used when no earlier signal decides.
  EXPECT_EQ(class_of(s.parse(provider_error("vozaduru_sdk._core.errors.VozaDuruInternalServerError", "x", {{"status", 503}}), "I")),
            "ProviderOverloadedError");
}

// --- Jina -----------------------------------------------------------------------------------------

TEST(JinaStrategy, StatusTable) {
  JinaExtractionStrategy s;
  // The table is too long to list, so its size is pinned and the cases below are samples. An entry
  // added or lost fails here even if every sample still passes.
  EXPECT_EQ(JINA_STATUS_CODE_MAPPING().size(), 107u);
  // Unusual numbers such as 520 and 599 are resolved as well, while 600 is not. Some client errors
  // are left out on purpose of the table: 408, 409 and 413 give nothing, and 0 is no status. 402
  // is an authentication error here, not a billing error.
  expect_statuses(s, "status",
                  {{502, "ProviderOverloadedError"}, {503, "ProviderOverloadedError"}, {504, "ProviderOverloadedError"},
                   {529, "ProviderOverloadedError"}, {500, "ProviderInternalError"}, {501, "ProviderInternalError"},
                   {505, "ProviderInternalError"}, {520, "ProviderInternalError"}, {599, "ProviderInternalError"},
                   {404, "ModelNotFoundError"}, {402, "ProviderAuthError"}, {429, "ProviderRateLimitError"},
                   {400, "ProviderInvalidArgsError"}, {422, "ProviderInvalidArgsError"}, {600, "None"},
                   {408, "None"}, {409, "None"}, {413, "None"}, {0, "None"}});
  // The error's own status comes first: 503 gives the overloaded class, where the 500 in the
  // response would give ProviderInternalError.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"status", 503}, {"response", response(500)}}), "I")), "ProviderOverloadedError");
  // A null status counts as absent, so the response is asked and its 502 decides.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"status", nullptr}, {"response", response(502)}}), "I")), "ProviderOverloadedError");
  // The text "503" is neither converted nor treated as absent. It blocks the step to the response,
  // whose 502 would have given a class, and the result is empty.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "x", {{"status", "503"}, {"response", response(502)}}), "I")), "None");
  // Transport names belong to the common strategy. Asked alone, this one does not know them.
  EXPECT_EQ(class_of(s.parse(provider_error("httpx.ConnectError"), "I")), "None");
  auto no_hint = s.parse(provider_error("x.E", "x", {{"status", 429}, {"response", response(429, {{"retry-after", "5"}})}}), "I");
  EXPECT_FALSE(no_hint->recovery().contains("retry_after_seconds"));
}

// --- Google ---------------------------------------------------------------------------------------

TEST(GoogleStrategy, Tables) {
  GoogleExtractionStrategy s;
  expect_names(s, rows({{"google.genai.errors.Aborted", "ProviderInvalidArgsError"},
                        {"google.genai.errors.AlreadyExists", "ProviderInvalidArgsError"},
                        {"google.genai.errors.BadGateway", "ProviderInternalError"},
                        {"google.genai.errors.DataLoss", "ProviderInternalError"},
                        {"google.genai.errors.DeadlineExceeded", "APITimeoutError"},
                        {"google.genai.errors.FailedPrecondition", "ProviderInvalidArgsError"},
                        {"google.genai.errors.Forbidden", "ProviderAuthError"},
                        {"google.genai.errors.GatewayTimeout", "APITimeoutError"},
                        {"google.genai.errors.InternalServerError", "ProviderInternalError"},
                        {"google.genai.errors.InvalidArgument", "ProviderInvalidArgsError"},
                        {"google.genai.errors.NotFound", "ModelNotFoundError"},
                        {"google.genai.errors.OutOfRange", "ProviderInvalidArgsError"},
                        {"google.genai.errors.PermissionDenied", "ProviderAuthError"},
                        {"google.genai.errors.ResourceExhausted", "ProviderRateLimitError"},
                        {"google.genai.errors.TooManyRequests", "ProviderRateLimitError"},
                        {"google.genai.errors.Unauthenticated", "ProviderAuthError"},
                        {"google.auth.exceptions.RefreshError", "ProviderAuthError"}}));
  // A refused token exchange is an authentication failure whatever its 4xx status (invalid_grant
  // comes as 400); a busy or failing token endpoint is decided by its status, so it is retried.
  for (const auto& [status, expected] : std::vector<std::pair<int, std::string>>{
           {400, "ProviderAuthError"}, {401, "ProviderAuthError"}, {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"},
           {503, "ProviderOverloadedError"}})
    EXPECT_EQ(class_of(s.parse(provider_error("google.auth.exceptions.RefreshError", "invalid_grant: Invalid JWT Signature.",
                                              {{"response", response(status)}}),
                               "I")),
              expected)
        << status;
  expect_statuses(s, "code", {{504, "APITimeoutError"}, {404, "ModelNotFoundError"}, {529, "ProviderOverloadedError"}, {502, "None"}});
  // 502 has no entry in the status table, as the line above shows, so the exception name gets its
  // turn and decides.
  EXPECT_EQ(class_of(s.parse(provider_error("google.genai.errors.BadGateway", "x", {{"code", 502}}), "I")), "ProviderInternalError");
  // A code given as text is not read as a status. If it were, 404 would give ModelNotFoundError;
  // instead the name decides.
  EXPECT_EQ(class_of(s.parse(provider_error("google.genai.errors.InvalidArgument", "x", {{"code", "404"}}), "I")), "ProviderInvalidArgsError");
  // Code 400 goes with every case, so a miss shows as ProviderInvalidArgsError. The patterns are
  // narrow: "limit:20971520bytes" fits but "limit: 20 MB" does not, and "input token count" fits
  // but "input tokens count" does not. Loosening one of them changes the class of the messages
  // that now miss.
  expect_messages(s, {{"Request PAYLOAD size exceeds the limit of 20MB", "ContextOverflowError"},
                      {"request exceeds the limit:20971520bytes", "ContextOverflowError"},
                      {"request exceeds the limit: 20 MB", "ProviderInvalidArgsError"},
                      {"first line\npayload size exceeds the limit", "ProviderInvalidArgsError"},
                      {"The input token count (1200000) exceeds the maximum number of tokens allowed", "ContextOverflowError"},
                      {"The input tokens count (1200000) exceeds the maximum number of tokens", "ProviderInvalidArgsError"}},
                  {{"code", 400}});
  // On one line the text about plan and billing wins over the status 429 and its header, so the
  // error is not reported as a mere rate limit.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "You exceeded your current quota, please check your plan and billing details.",
                                            {{"code", 429}, {"response", response(429, {{"retry-after", "4"}})}}),
                             "I")),
            "ProviderBillingError");
  // Nearly the same words as before, but the line break separates the two halves the pattern
  // needs. It no longer matches, the status 429 decides, and the header then gives a waiting time
  // of 4 seconds.
  auto split = s.parse(provider_error("x.E", "You exceeded your current quota.\nCheck your plan and billing details.",
                                      {{"code", 429}, {"response", response(429, {{"retry-after", "4"}})}}),
                       "I");
  EXPECT_EQ(class_of(split), "ProviderRateLimitError");
  EXPECT_EQ(split->recovery()["retry_after_seconds"], 4);
}

// --- xAI ------------------------------------------------------------------------------------------

TEST(XAIStrategy, GrpcStatusCodes) {
  XAIExtractionStrategy s;
  // Registers the code as a method, since a gRPC error offers code() as a call and not as an
  // attribute. The lambda holds its own copy of the value, so it stays valid in the exception
  // after this helper has returned.
  auto rpc = [](Json code) {
    zintra_core::ExternalError e(std::string(zintra_clients::errors::xai::kAioRpcError), "rpc failed");
    e.add_method("code", [code] { return code; });
    return std::make_exception_ptr(e);
  };
  // The text has to match exactly. Without the "StatusCode." prefix or in lower case nothing is
  // found. OK and UNKNOWN have no entry and build nothing.
  const std::pair<const char*, const char*> table[] = {
      {"StatusCode.UNAVAILABLE", "APIConnectionError"},        {"StatusCode.INTERNAL", "ProviderInternalError"},
      {"StatusCode.DEADLINE_EXCEEDED", "APITimeoutError"},     {"StatusCode.INVALID_ARGUMENT", "ProviderInvalidArgsError"},
      {"StatusCode.NOT_FOUND", "ModelNotFoundError"},          {"StatusCode.PERMISSION_DENIED", "ProviderAuthError"},
      {"StatusCode.UNAUTHENTICATED", "ProviderAuthError"},     {"StatusCode.RESOURCE_EXHAUSTED", "ProviderRateLimitError"},
      {"StatusCode.OUT_OF_RANGE", "ProviderInvalidArgsError"}, {"StatusCode.ALREADY_EXISTS", "ProviderConflictError"},
      {"StatusCode.ABORTED", "ProviderConflictError"},         {"StatusCode.FAILED_PRECONDITION", "ProviderConflictError"},
      {"StatusCode.UNIMPLEMENTED", "ProviderInvalidArgsError"}, {"StatusCode.DATA_LOSS", "ProviderInternalError"},
      {"StatusCode.CANCELLED", "APIConnectionError"},          {"StatusCode.UNKNOWN", "None"},
      {"StatusCode.OK", "None"},                               {"UNAVAILABLE", "None"},
      {"statuscode.unavailable", "None"},
  };
  for (auto [code, expected] : table) EXPECT_EQ(class_of(s.parse(rpc(code), "I")), expected) << code;
  // The gRPC code is recorded as the response detail, which shows which stage chose the class. The
  // error carries no headers, so there is no waiting time to report.
  auto exhausted = s.parse(rpc("StatusCode.RESOURCE_EXHAUSTED"), "I");
  EXPECT_EQ(exhausted->debug_info()["response_detail"], "StatusCode.RESOURCE_EXHAUSTED");
  EXPECT_FALSE(exhausted->recovery().contains("retry_after_seconds"));
  // `code` as a plain attribute, or no code at all: unresolved, nothing raised.
  EXPECT_EQ(class_of(s.parse(provider_error("x.E", "StatusCode.UNAVAILABLE", {{"code", 14}, {"status_code", 503}}), "I")), "None");
  // A code() that throws is treated like a missing one. The exception must not leave parse(),
  // where it would take the place of the provider's own error.
  zintra_core::ExternalError failing("x.E", "m");
  failing.add_method("code", []() -> Json { throw zintra_core::RuntimeError("closed"); });
  EXPECT_EQ(class_of(s.parse(std::make_exception_ptr(failing), "I")), "None");
}

// RESOURCE_EXHAUSTED raised by gRPC itself for its size limits, on this side or the server's, is
// no quota: a message over the limit is an overflow, metadata over it (a status detail of a
// megabyte) the provider's failure; neither is the retried rate-limit error.
TEST(XAIStrategy, GrpcOwnSizeLimitsAreNotQuotas) {
  XAIExtractionStrategy s;
  // The start of the text may vary, with "grpc:", "CLIENT:" or "trying to send", and the numbers
  // after it may be missing. The words "message larger than max" alone are not enough: the row
  // beginning with "Too many requests" contains them and stays a rate limit. Empty details also
  // stay a rate limit, the normal meaning of this status.
  const std::pair<const char*, const char*> table[] = {
      {"Received message larger than max (31457285 vs. 20971520)", "ContextOverflowError"},
      {"Sent message larger than max (31457285 vs. 20971520)", "ContextOverflowError"},
      {"grpc: received message larger than max (31457285 vs. 4194304)", "ContextOverflowError"},
      {"grpc: trying to send message larger than max (31457285 vs. 4194304)", "ContextOverflowError"},
      {"CLIENT: Received message larger than max (31457285 vs. 20971520)", "ContextOverflowError"},
      {"received initial metadata size exceeds limit", "ProviderInternalError"},
      {"received initial metadata size exceeds limit (1048630 vs. 16384). GRPC_ARG_MAX_METADATA_SIZE can be set to "
       "increase this limit.",
       "ProviderInternalError"},
      {"received trailing metadata size exceeds limit", "ProviderInternalError"},
      {"Quota exceeded for tokens per minute", "ProviderRateLimitError"},
      {"Too many requests: a message larger than max is not the point", "ProviderRateLimitError"},
      {"", "ProviderRateLimitError"},
  };
  for (auto [details, expected] : table) {
    // The number 8 is RESOURCE_EXHAUSTED in gRPC. It is the same for every row, so only the
    // details text can change the class.
    auto error = zintra_clients::xai::make_rpc_error(8, details, "", {});
    auto built = s.parse(std::make_exception_ptr(error), "I");
    EXPECT_EQ(class_of(built), expected) << details;
    // Sending the same oversized message again cannot succeed, so an overflow must not be marked
    // as retryable, and its text has to name the gRPC option that sets the limit. The recovery
    // data may be something other than an object, hence the is_object() test before value() is
    // called.
    if (std::string(expected) == "ContextOverflowError") {
      EXPECT_FALSE(built->recovery().is_object() && built->recovery().value("retryable", false)) << details;
      EXPECT_NE(std::string(built->what()).find("grpc.max_receive_message_length"), std::string::npos) << built->what();
    }
  }
  // Another status with the same text keeps its class; an error without details() keeps the quota.
  EXPECT_EQ(class_of(s.parse(std::make_exception_ptr(zintra_clients::xai::make_rpc_error(13, "Received message larger than max (1 vs. 0)", "", {})), "I")),
            "ProviderInternalError");
  zintra_core::ExternalError bare(std::string(zintra_clients::errors::xai::kAioRpcError), "rpc failed");
  bare.add_method("code", [] { return Json("StatusCode.RESOURCE_EXHAUSTED"); });
  EXPECT_EQ(class_of(s.parse(std::make_exception_ptr(bare), "I")), "ProviderRateLimitError");
}

// The errors the xAI client layer raises, for every gRPC status, reach the classes of the table.
TEST(XAIStrategy, ClientLayerErrors) {
  XAIExtractionStrategy s;
  // The entries follow the gRPC numbers, so their order must not change: index 8 is
  // RESOURCE_EXHAUSTED, 13 is INTERNAL and 14 is UNAVAILABLE. Index 2, UNKNOWN, can be raised but
  // has no class.
  const char* expected[] = {"None",  // OK never raises; kept so that the index is the code
                            "APIConnectionError", "None", "ProviderInvalidArgsError", "APITimeoutError", "ModelNotFoundError",
                            "ProviderConflictError", "ProviderAuthError", "ProviderRateLimitError",
                            "ProviderConflictError", "ProviderConflictError", "ProviderInvalidArgsError",
                            "ProviderInvalidArgsError", "ProviderInternalError", "APIConnectionError",
                            "ProviderInternalError", "ProviderAuthError"};
  for (int code = 1; code <= 16; ++code) {
    // Uses the client layer's own factory instead of hand-written code names. This shows that the
    // names it produces for the numbers are spelled the way the strategy expects. The details text
    // is neutral, so that code 8 is not taken for a size limit.
    auto error = zintra_clients::xai::make_rpc_error(code, "details", "", {});
    EXPECT_EQ(class_of(s.parse(std::make_exception_ptr(error), "I")), expected[code]) << code;
  }
}

// --- LangChain --------------------------------------------------------------------------------------

TEST(LangChainStrategy, ErrorCodes) {
  LangChainExtractionStrategy s;
  // The code is compared exactly as it stands. Lower case, surrounding blanks, empty text, null
  // and a list holding a valid code all give nothing, and none of them may make the strategy fail.
  const std::pair<Json, const char*> table[] = {
      {"INVALID_PROMPT_INPUT", "ProviderInvalidArgsError"}, {"INVALID_TOOL_RESULTS", "ProviderInvalidArgsError"},
      {"MESSAGE_COERCION_FAILURE", "ProviderInvalidArgsError"}, {"MODEL_AUTHENTICATION", "ProviderAuthError"},
      {"MODEL_NOT_FOUND", "ModelNotFoundError"},            {"MODEL_RATE_LIMIT", "ProviderRateLimitError"},
      {"OUTPUT_PARSING_FAILURE", "ProviderInternalError"},  {"model_rate_limit", "None"},
      {" MODEL_RATE_LIMIT ", "None"},                      {"", "None"},
      {nullptr, "None"},                                   {Json::array({"MODEL_NOT_FOUND"}), "None"},
  };
  // Each error also has a status_code of 404 and a real exception name, yet the rows with an
  // unknown code expect "None". Only error_code is used here, with no fallback to the status or
  // the name.
  for (const auto& [code, expected] : table)
    EXPECT_EQ(class_of(s.parse(provider_error("langchain_core.exceptions.OutputParserException", "x",
                                              {{"error_code", code}, {"status_code", 404}}),
                               "I")),
              expected)
        << code.dump();
}

// --- TwelveLabs, Voyage, LiteLLM ---------------------------------------------------------------------

TEST(TwelveLabsStrategy, Tables) {
  TwelveLabsExtractionStrategy s;
  expect_names(s, rows({{"twelvelabs.APIConnectionError", "APIConnectionError"},
                        {"twelvelabs.APIError", "ProviderInternalError"},
                        {"twelvelabs.APITimeoutError", "APITimeoutError"},
                        {"twelvelabs.AuthenticationError", "ProviderAuthError"},
                        {"twelvelabs.BadRequestError", "ProviderInvalidArgsError"},
                        {"twelvelabs.ConflictError", "ProviderInvalidArgsError"},
                        {"twelvelabs.InternalServerError", "ProviderInternalError"},
                        {"twelvelabs.NotFoundError", "ModelNotFoundError"},
                        {"twelvelabs.PermissionDeniedError", "ProviderAuthError"},
                        {"twelvelabs.RateLimitError", "ProviderRateLimitError"},
                        {"twelvelabs.UnprocessableEntityError", "ProviderInvalidArgsError"}}));
  // Any white space may separate the words, even a tab. The verb form counts: "exceeds the max
  // length" matches and "exceeded the maximum length" does not. Text after a line break is again
  // not seen.
  expect_messages(s, {{"Text is TOO\tLONG", "ContextOverflowError"},
                      {"input exceeds the max length", "ContextOverflowError"},
                      {"input exceeded the maximum length", "None"},
                      {"text token length must be less than 77", "ContextOverflowError"},
                      {"ok\ntoo long", "None"}});
  // The names are listed directly under "twelvelabs.". A path with the module "errors" in it is a
  // different name and is not matched.
  EXPECT_EQ(class_of(s.parse(provider_error("twelvelabs.errors.RateLimitError"), "I")), "None");
}

TEST(VoyageStrategy, Tables) {
  VoyageExtractionStrategy s;
  expect_names(s, rows({{"voyageai.error.APIConnectionError", "APIConnectionError"},
                        {"voyageai.error.APIError", "ProviderInternalError"},
                        {"voyageai.error.AuthenticationError", "ProviderAuthError"},
                        {"voyageai.error.InvalidRequestError", "ProviderInvalidArgsError"},
                        {"voyageai.error.MalformedRequestError", "ProviderInvalidArgsError"},
                        {"voyageai.error.RateLimitError", "ProviderRateLimitError"},
                        {"voyageai.error.ServerError", "ProviderInternalError"},
                        {"voyageai.error.ServiceUnavailableError", "ProviderOverloadedError"},
                        {"voyageai.error.Timeout", "APITimeoutError"},
                        {"voyageai.error.TryAgain", "ProviderRateLimitError"}}));
  // "EXCEEDS the token limit" matches in any case of letters, and a stated maximum in tokens is
  // enough on its own. The past form "exceeded the maximum length" is not covered.
  expect_messages(s, {{"Input EXCEEDS the token limit", "ContextOverflowError"},
                      {"maximum of 32000 tokens", "ContextOverflowError"},
                      {"way too long", "ContextOverflowError"},
                      {"input exceeded the maximum length", "None"},
                      {"ok\ntoo long", "None"}});
  // The name would give ProviderInvalidArgsError, but the message is looked at first and makes it
  // an overflow. The phrase also matches without the article "the".
  EXPECT_EQ(class_of(s.parse(provider_error("voyageai.error.InvalidRequestError", "input exceeds token limit"), "I")),
            "ContextOverflowError");
  // Here the module "error" is part of the listed names, the reverse of the TwelveLabs table, so
  // the shorter path is the one that fails to match.
  EXPECT_EQ(class_of(s.parse(provider_error("voyageai.RateLimitError"), "I")), "None");
}

TEST(LiteLLMStrategy, Tables) {
  LiteLLMExtractionStrategy s;
  expect_names(s, rows({{"litellm.AuthenticationError", "ProviderAuthError"},
                        {"litellm.BadRequestError", "ProviderInvalidArgsError"},
                        {"litellm.BudgetExceededError", "ProviderRateLimitError"},
                        {"litellm.ContentPolicyViolationError", "ProviderInvalidArgsError"},
                        {"litellm.ContextWindowExceededError", "ProviderInvalidArgsError"},
                        {"litellm.InternalServerError", "ProviderInternalError"},
                        {"litellm.InvalidRequestError", "ProviderInvalidArgsError"},
                        {"litellm.JSONSchemaValidationError", "ProviderInvalidArgsError"},
                        {"litellm.LiteLLMUnknownProvider", "ModelNotFoundError"},
                        {"litellm.NotFoundError", "ModelNotFoundError"},
                        {"litellm.RateLimitError", "ProviderRateLimitError"},
                        {"litellm.ServiceUnavailableError", "ProviderOverloadedError"},
                        {"litellm.UnprocessableEntityError", "ProviderInvalidArgsError"},
                        {"litellm.UnsupportedParamsError", "ProviderInvalidArgsError"},
                        {"litellm.APIConnectionError", "APIConnectionError"},
                        {"litellm.Timeout", "APITimeoutError"}}));
  // Only the short path directly under "litellm." is listed. The same class named by its inner
  // module gives nothing.
  EXPECT_EQ(class_of(s.parse(provider_error("litellm.exceptions.RateLimitError"), "I")), "None");
  // The name and the status both call for a rate-limit error, so it is built, but the retry-after
  // header is not used for this provider either.
  auto no_hint = s.parse(provider_error("litellm.RateLimitError", "x", {{"status_code", 429}, {"response", response(429, {{"retry-after", "5"}})}}), "I");
  EXPECT_FALSE(no_hint->recovery().contains("retry_after_seconds"));
}

}  // namespace
