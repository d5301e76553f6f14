// The LiteLLM layer: litellm.acompletion's proxy route over our OpenAI layer, with LiteLLM's
// exception names.
#include "zintra_clients/litellm/client.hpp"

#include <algorithm>
#include <cctype>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/openai/errors.hpp"

namespace zintra_clients::litellm {

namespace names = zintra_clients::errors::litellm;
namespace openai_names = zintra_clients::errors::openai;
using zintra_core::exceptions::ExternalError;

std::optional<std::string> proxy_api_base() { return provider::env(kProxyApiBaseEnv); }

namespace {

// The phrases by which providers (and the proxy relaying them) say that the input is over the
// model's context window; LiteLLM raises ContextWindowExceededError for these.
bool names_context_overflow(std::string message) {
  // The message is a by-value copy, so lowering it leaves the caller's text alone. Taking each
  // byte as unsigned char keeps std::tolower defined for bytes above 0x7F, which could otherwise
  // reach it as negative numbers.
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The phrases must be written in lower case: they are searched for in the lowered message, so
  // one with a capital could never match.
  for (const char* phrase : {"context_length_exceeded", "context window", "maximum context length",
                             "context length exceeded", "prompt is too long", "input is too long"})
    if (message.find(phrase) != std::string::npos) return true;
  return false;
}

// The message decides only for a 400: "Prompt is too long" there gives ContextWindowExceededError,
// while the same words under a 422 still give UnprocessableEntityError.
std::string_view status_name(int status, const std::string& message) {
  switch (status) {
    case 400: return names_context_overflow(message) ? names::kContextWindowExceededError : names::kBadRequestError;
    case 401: return names::kAuthenticationError;
    case 403: return names::kPermissionDeniedError;
    case 404: return names::kNotFoundError;
    case 408: return names::kTimeout;
    case 422: return names::kUnprocessableEntityError;
    case 429: return names::kRateLimitError;
    case 503: return names::kServiceUnavailableError;
    // The statuses without a case of their own: 502 becomes InternalServerError, 409 and 413
    // become BadRequestError.
    default: return status >= 500 ? names::kInternalServerError : names::kBadRequestError;
  }
}

// The OpenAI class a LiteLLM class derives from (LiteLLM's exceptions subclass the openai SDK's).
std::string_view openai_base(std::string_view name, std::string_view openai_name) {
  // Three names have a fixed base, whatever class the error came in with. A 408 reply arrives as a
  // status error, yet gets the timeout class as its base, just like a timeout without a reply. The
  // other names keep the incoming class as their base.
  if (name == names::kContextWindowExceededError) return openai_names::kBadRequestError;
  if (name == names::kServiceUnavailableError) return openai_names::kAPIStatusError;
  if (name == names::kTimeout) return openai_names::kAPITimeoutError;
  return openai_name;
}

// Makes a new error under the LiteLLM name, with the old attributes unchanged and the old text
// behind the new name. The bases run from the nearest outwards: a context overflow lists LiteLLM's
// BadRequestError, then OpenAI's BadRequestError, then that class's own bases.
ExternalError renamed(const ExternalError& error, std::string_view name) {
  std::vector<std::string> bases;
  if (name == names::kContextWindowExceededError) bases.emplace_back(names::kBadRequestError);
  std::string_view base = openai_base(name, error.qualified_name());
  bases.emplace_back(base);
  // The rest of the chain is looked up from the chosen base, not taken from the incoming error, so
  // it also fits when openai_base() has picked another class.
  for (auto& more : openai::error_bases(base)) bases.push_back(std::move(more));
  ExternalError out{std::string(name), std::string(name) + ": " + error.what(), error.attributes(), std::move(bases)};
  // The OpenAI error stays reachable as the cause, under its own name.
  out.set_cause(std::make_exception_ptr(error));
  return out;
}

openai::AsyncOpenAI client() {
  // Never a fallback address: the proxy key must not travel anywhere else.
  if (!proxy_api_base())
    throw zintra_core::ValueError("The LiteLLM proxy address is not set: set the 'LITELLM_PROXY_API_BASE' environment "
                                  "variable to the proxy's base URL and retry.");
  // The proxy route's key; none is sent as an empty key, which an unsecured proxy accepts.
  std::optional<zintra_core::SecretStr> key = provider::resolve_api_key(std::nullopt, {kProxyApiKeyEnv});
  // The key must be an empty string and not nullopt: for a missing key the OpenAI client turns to
  // OPENAI_API_KEY, which would then be sent to the proxy, and it raises when that is missing too.
  return openai::AsyncOpenAI({.api_key = key.value_or(zintra_core::SecretStr("")),
                              .base_url = proxy_api_base(),
                              .timeout = std::nullopt,
                              .max_retries = 0});
}

}  // namespace

// Hands the error back instead of throwing it, so the callers choose when to raise. The timeout
// test must come before the connection test, because in the OpenAI SDK APITimeoutError is a
// subclass of APIConnectionError and would be renamed as one.
std::exception_ptr map_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ExternalError& e) {
    if (e.is_instance(openai_names::kAPITimeoutError)) return std::make_exception_ptr(renamed(e, names::kTimeout));
    if (e.is_instance(openai_names::kAPIConnectionError))
      return std::make_exception_ptr(renamed(e, names::kAPIConnectionError));
    if (e.is_instance(openai_names::kAPIStatusError)) {
      // make_status_error() stores the status as an integer; without a usable one the error counts
      // as a 500 and so becomes InternalServerError.
      Json status = e.attribute("status_code");
      int code = status.is_number_integer() ? status.get<int>() : 500;
      return std::make_exception_ptr(renamed(e, status_name(code, e.what())));
    }
    // An OpenAI error of no matching class, such as the plain APIError of a stream event, keeps
    // its OpenAI name.
    return error;
  } catch (...) {
    return error;
  }
}

Task<Json> completion(Json model, Json messages, Kwargs params) {
  std::exception_ptr failure;
  Json out;
  try {
    openai::AsyncOpenAI proxy = client();
    auto creating = proxy.chat().completions().create(std::move(model), std::move(messages), std::move(params));
    out = co_await std::move(creating);
  } catch (...) {
    failure = map_error(std::current_exception());
  }
  // Raised once the handler has ended, so the OpenAI error is no longer the one being handled and
  // lives on only as the cause of a renamed one.
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// Only the opening of the stream is mapped. An error raised later, while events are read, comes
// straight from ResponseEventStream under its OpenAI name.
Task<std::unique_ptr<openai::ResponseEventStream>> completion_stream(Json model, Json messages, Kwargs params) {
  std::exception_ptr failure;
  std::unique_ptr<openai::ResponseEventStream> out;
  try {
    // This client is destroyed when the call returns. The stream can still be read, because its
    // state shares ownership of the HTTP client.
    openai::AsyncOpenAI proxy = client();
    auto opening = proxy.chat().completions().create_stream(std::move(model), std::move(messages), std::move(params));
    out = co_await std::move(opening);
  } catch (...) {
    failure = map_error(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

}  // namespace zintra_clients::litellm
