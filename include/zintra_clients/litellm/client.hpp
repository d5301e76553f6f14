#pragma once
// Our LiteLLM client layer: `litellm.acompletion` on its LiteLLM-proxy route. LiteLLM itself is a
// Python library; here a LiteLLM proxy server does its routing, and the proxy speaks the OpenAI
// chat-completions wire, so the calls go through our OpenAI layer (SSE and "[DONE]" included).
//
//   // LITELLM_PROXY_API_BASE=https://litellm.internal/v1, LITELLM_PROXY_API_KEY=sk-...
//   Json completion = co_await litellm::completion("openai/gpt-4o-mini", messages, {{"temperature", 0}});
//   auto chunks = co_await litellm::completion_stream("openai/gpt-4o-mini", messages, {});
//
// The proxy's address and key are LiteLLM's own variables for this route, read at every call:
// LITELLM_PROXY_API_BASE (the base URL, "/chat/completions" below it) and LITELLM_PROXY_API_KEY
// (sent as "Authorization: Bearer"; unset: an empty key). `params` are the call's keyword
// arguments, as for `AsyncOpenAI::chat().completions().create` (call options peeled off the same
// way). One attempt per call: retries are the invoker's.
//
// Failures are re-raised under LiteLLM's exception names (zintra_clients/errors/provider_errors.hpp,
// namespace `litellm`), each deriving from the OpenAI class it stands for, keeping the OpenAI
// error's attributes (`status_code`, `response`, `body`, ...) and the OpenAI error as cause:
//   400 BadRequestError (ContextWindowExceededError when the message names a context-window
//   overflow), 401 AuthenticationError, 403 PermissionDeniedError, 404 NotFoundError, 408 Timeout,
//   422 UnprocessableEntityError, 429 RateLimitError, 503 ServiceUnavailableError, other 5xx
//   InternalServerError (other statuses: BadRequestError for 4xx); a failed connection
//   APIConnectionError, a timeout while sending Timeout. Errors inside an open stream stay the
//   OpenAI layer's. Message: "litellm.<Class>: <the OpenAI error's message>".
#include <memory>

#include "zintra_clients/openai/client.hpp"

namespace zintra_clients::litellm {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;

// The environment variables of the proxy route.
inline constexpr const char* kProxyApiBaseEnv = "LITELLM_PROXY_API_BASE";
inline constexpr const char* kProxyApiKeyEnv = "LITELLM_PROXY_API_KEY";

// The proxy's base URL from LITELLM_PROXY_API_BASE; nullopt when it is unset or empty.
std::optional<std::string> proxy_api_base();

// One chat completion through the proxy: the completion's JSON.
Task<Json> completion(Json model, Json messages, Kwargs params = {});
// The same streamed ("stream": true is sent): the chunk stream.
Task<std::unique_ptr<openai::ResponseEventStream>> completion_stream(Json model, Json messages, Kwargs params = {});

// An error of the OpenAI layer under LiteLLM's name (see above); any other error is returned
// unchanged (as an exception_ptr).
std::exception_ptr map_error(std::exception_ptr error);

}  // namespace zintra_clients::litellm
