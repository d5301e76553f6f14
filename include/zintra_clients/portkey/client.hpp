#pragma once
// Our Portkey client layer: the AI gateway's universal API, which speaks the OpenAI
// chat-completions wire and takes its routing in "x-portkey-*" headers, over our OpenAI layer.
//
//   AsyncPortkey client({.api_key = SecretStr("pk-..."), .provider = "openai",
//                        .authorization = SecretStr("sk-...")});
//   Json completion = co_await client.chat().completions().create(
//       {{"model", "gpt-4o-mini"}, {"messages", messages}, {"temperature", 0}});
//   auto chunks = co_await client.chat().completions().create_stream({{"model", ...}, {"messages", ...}});
//
// What goes on the wire is what the official `portkey-ai` Node SDK sends: POST {base}/chat/completions
// with the OpenAI body and the headers
//   x-portkey-api-key             the gateway key
//   x-portkey-config              a gateway config id
//   x-portkey-provider            "openai", or a catalog slug "@slug"
//   authorization                 the provider's key as given (the gateway adds "Bearer ")
//   x-portkey-custom-host         a self-hosted endpoint behind the gateway
//   x-portkey-request-timeout     milliseconds, a whole number without ".0"
//   x-portkey-strict-open-ai-compliance  "true"/"false", only when a value is given
// each only when its value is given and not blank. No "Authorization: Bearer" of the OpenAI
// layer's own. Retries are the caller's: `max_retries` is accepted and nothing is sent for it.
//
// Base URL: the argument, else PORTKEY_BASE_URL, else the hosted gateway when a key exists, else
// the local gateway. The hosted gateway without a key raises ValueError with the SDK's text.
// Key: the argument, else PORTKEY_API_KEY.
//
// Failures are the OpenAI layer's ("openai.<StatusError>", "openai.APIConnectionError", ...): the
// gateway answers in OpenAI's error shape, and the invokers' extractor for portkey is OpenAI's.
// Both keys are blanked out of every error.
//
// With strict compliance off the gateway streams reasoning in
// `choices[i].delta.content_blocks[0].delta.thinking` (and signature blocks beside it), and a
// completion's message carries `content_blocks` of type "thinking" and "text".
#include <memory>
#include <optional>
#include <string>

#include "zintra_clients/openai/client.hpp"

namespace zintra_clients::portkey {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;

inline constexpr const char* kPortkeyBaseUrl = "https://api.portkey.ai/v1";
inline constexpr const char* kLocalBaseUrl = "http://localhost:8787/v1";
inline constexpr const char* kApiKeyEnv = "PORTKEY_API_KEY";
inline constexpr const char* kBaseUrlEnv = "PORTKEY_BASE_URL";
// The SDK's error for the hosted gateway without a key (a ValueError here).
inline constexpr const char* kMissingApiKeyErrorMessage =
    "Portkey API Key Not Found\nResolution: \n1. Get your Portkey API key from https://app.portkey.ai/api-keys \n"
    "2. Pass it while instantiating the Portkey client with apiKey param, or set it as an environment variable with "
    "export PORTKEY_API_KEY=YOUR_API_KEY\n";

struct ClientOptions {
  std::optional<SecretStr> api_key;      // else PORTKEY_API_KEY
  std::optional<std::string> base_url;   // see above
  std::optional<std::string> config;
  std::optional<std::string> provider;
  std::optional<std::string> custom_host;
  // The provider's own key, sent as "authorization" unchanged.
  std::optional<SecretStr> authorization;
  // Milliseconds the gateway gives the provider; also this client's own wait, in seconds.
  std::optional<double> request_timeout;
  std::optional<bool> strict_open_ai_compliance;
  // Accepted as the SDK's keyword; the layer never retries.
  int max_retries = 2;
  std::shared_ptr<transport::HttpClient> http_client;
  transport::ClientOptions transport;
};

// The headers of a client's options, in the SDK's order (see above).
std::vector<std::pair<std::string, std::string>> portkey_headers(const ClientOptions& options,
                                                                 const std::optional<SecretStr>& api_key);

class AsyncPortkey;

class ChatCompletions {
 public:
  explicit ChatCompletions(AsyncPortkey& client) : client_(client) {}
  // The SDK's create(**kwargs): "messages" required, "model" optional (absent: none is sent),
  // "stream" taken off (these send false and true), every other keyword a body member or a call
  // option as in the OpenAI layer.
  Task<Json> create(Kwargs params);
  Task<std::unique_ptr<openai::ResponseEventStream>> create_stream(Kwargs params);

 private:
  AsyncPortkey& client_;
};

class Chat {
 public:
  explicit Chat(AsyncPortkey& client) : completions_(client) {}
  ChatCompletions& completions() noexcept { return completions_; }

 private:
  ChatCompletions completions_;
};

class AsyncPortkey {
 public:
  explicit AsyncPortkey(ClientOptions options = {});
  // Keyword construction: api_key (text or SecretStr handle), base_url, config, provider,
  // custom_host, Authorization (text or SecretStr handle), request_timeout, strict_open_ai_compliance,
  // max_retries, http_client (a shared_ptr<HttpClient> handle). Any other key raises TypeError
  // "AsyncPortkey.__init__() got an unexpected keyword argument 'x'".
  static std::unique_ptr<AsyncPortkey> from_kwargs(const Kwargs& kwargs);
  AsyncPortkey(const AsyncPortkey&) = delete;
  AsyncPortkey& operator=(const AsyncPortkey&) = delete;

  Chat& chat() noexcept { return chat_; }
  const std::string& base_url() const noexcept { return openai_->base_url(); }
  const ClientOptions& options() const noexcept { return options_; }
  // The OpenAI client the calls go through (its headers are the gateway's).
  openai::AsyncOpenAI& openai() noexcept { return *openai_; }
  Task<void> close();
  bool is_closed() const noexcept { return openai_->is_closed(); }

 private:
  ClientOptions options_;
  std::unique_ptr<openai::AsyncOpenAI> openai_;
  Chat chat_{*this};
};

}  // namespace zintra_clients::portkey
