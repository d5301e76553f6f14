// The Portkey layer: the gateway's headers on our OpenAI layer.
#include "zintra_clients/portkey/client.hpp"

#include <cmath>

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::portkey {

namespace pyfmt = zintra_core::pyfmt;

namespace {

// The SDK skips null values and blank strings.
bool blank(const std::optional<std::string>& value) {
  if (!value) return true;
  // An empty string gives npos as well, so "" and "  " both count as blank. The test only decides
  // whether to skip a value: " a" is not blank and keeps its leading space.
  return value->find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// A number as JavaScript writes it: 30000 for 30000.0, 1500.5 as it is.
std::string js_number(double value) {
  // The order matters: NaN and infinity are turned away first, and the 1e15 bound keeps the cast
  // within the range of long long, outside which it would be undefined. -0.0 passes too and comes
  // out as "0".
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return pyfmt::float_repr(value);
}

// A SecretStr handle wins over plain text, which is wrapped here; with neither, the option stays
// unset.
std::optional<SecretStr> secret_kwarg(const Kwargs& kwargs, const char* key) {
  if (const auto* secret = kwargs.handle<SecretStr>(key)) return *secret;
  if (auto text = provider::text_kwarg(kwargs, key)) return SecretStr(std::move(*text));
  return std::nullopt;
}

// The options as given, the environment filling what they leave out.
ClientOptions resolved(ClientOptions o) {
  o.api_key = provider::resolve_api_key(std::move(o.api_key), {kApiKeyEnv});
  // An empty key becomes no key at all, so that the choice of base URL and the check for a missing
  // key below see one state for both.
  if (o.api_key && o.api_key->get_secret_value().empty()) o.api_key.reset();
  if (!o.base_url || o.base_url->empty()) o.base_url = provider::env(kBaseUrlEnv);
  // The key picks the default, so it has to be settled first: with neither key nor URL the local
  // address is used, and the error below is for a keyless call whose URL, given or from the
  // environment, is Portkey's own.
  if (!o.base_url) o.base_url = o.api_key ? kPortkeyBaseUrl : kLocalBaseUrl;
  if (*o.base_url == kPortkeyBaseUrl && !o.api_key) throw zintra_core::ValueError(kMissingApiKeyErrorMessage);
  return o;
}

// Takes options that have been through resolved(), which guarantees a base URL.
openai::ClientOptions openai_options(const ClientOptions& o) {
  openai::ClientOptions out;
  // Never sent as a bearer token: the key travels in x-portkey-api-key. An empty key keeps the
  // OpenAI layer from looking for OPENAI_API_KEY.
  out.api_key = o.api_key.value_or(SecretStr(""));
  out.bearer_auth = false;
  out.base_url = o.base_url;
  // Milliseconds become seconds here: 30000 gives 30.0. The x-portkey-request-timeout header still
  // carries the 30000.
  if (o.request_timeout) out.timeout = *o.request_timeout / 1000.0;
  out.max_retries = o.max_retries;
  out.default_headers = portkey_headers(o, o.api_key);
  // The value also stands in default_headers as plain text, so it is handed over as a secret too.
  if (o.authorization) out.header_secrets.push_back(*o.authorization);
  // The password of a custom host's user information goes out in x-portkey-custom-host.
  if (o.custom_host)
    for (auto& secret : zintra_core::text::url_secrets(*o.custom_host)) out.header_secrets.push_back(std::move(secret));
  out.http_client = o.http_client;
  out.transport = o.transport;
  return out;
}

}  // namespace

// The key comes from the second argument; o.api_key is not read.
std::vector<std::pair<std::string, std::string>> portkey_headers(const ClientOptions& o,
                                                                 const std::optional<SecretStr>& api_key) {
  std::vector<std::pair<std::string, std::string>> h;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (!blank(value)) h.emplace_back(name, *value);
  };
  add("x-portkey-api-key", api_key ? std::optional<std::string>(api_key->get_secret_value()) : std::nullopt);
  add("x-portkey-config", o.config);
  add("x-portkey-provider", o.provider);
  add("authorization",
      o.authorization ? std::optional<std::string>(o.authorization->get_secret_value()) : std::nullopt);
  add("x-portkey-custom-host", o.custom_host);
  // Zero is still sent, as "0"; only an unset timeout leaves the header out.
  if (o.request_timeout) h.emplace_back("x-portkey-request-timeout", js_number(*o.request_timeout));
  // Three states: unset sends no header, while an explicit false is sent as "false".
  if (o.strict_open_ai_compliance)
    h.emplace_back("x-portkey-strict-open-ai-compliance", *o.strict_open_ai_compliance ? "true" : "false");
  return h;
}

// The second initializer reads options_, so that member must stay declared before openai_: members
// are initialised in declaration order.
AsyncPortkey::AsyncPortkey(ClientOptions options)
    : options_(resolved(std::move(options))), openai_(std::make_unique<openai::AsyncOpenAI>(openai_options(options_))) {}

std::unique_ptr<AsyncPortkey> AsyncPortkey::from_kwargs(const Kwargs& kwargs) {
  // Names are checked before a value is read, so a misspelt keyword raises instead of being
  // silently ignored.
  kwargs.expect_only("AsyncPortkey.__init__", {"api_key", "base_url", "config", "provider", "custom_host",
                                               "Authorization", "request_timeout", "strict_open_ai_compliance",
                                               "max_retries", "http_client"});
  ClientOptions o;
  o.api_key = secret_kwarg(kwargs, "api_key");
  o.base_url = provider::text_kwarg(kwargs, "base_url");
  o.config = provider::text_kwarg(kwargs, "config");
  o.provider = provider::text_kwarg(kwargs, "provider");
  o.custom_host = provider::text_kwarg(kwargs, "custom_host");
  o.authorization = secret_kwarg(kwargs, "Authorization");
  // Null counts as not given. Integers and floats both pass: 30000 is stored as 30000.0 and
  // js_number() writes it as "30000" again.
  if (auto timeout = kwargs.find("request_timeout"); timeout && !timeout->is_null()) {
    if (!timeout->is_number())
      throw zintra_core::TypeError("request_timeout must be a number of milliseconds, not " +
                                   std::string(timeout->type_name()));
    o.request_timeout = timeout->get<double>();
  }
  if (auto strict = kwargs.find("strict_open_ai_compliance"); strict && !strict->is_null()) {
    // No conversion from other types: 1 or "true" raises.
    if (!strict->is_boolean())
      throw zintra_core::TypeError("strict_open_ai_compliance must be a bool, not " + std::string(strict->type_name()));
    o.strict_open_ai_compliance = strict->get<bool>();
  }
  provider::read_max_retries_kwarg(kwargs, o.max_retries, /*honoured=*/false);
  provider::read_http_client_kwarg(kwargs, o.http_client);
  return std::make_unique<AsyncPortkey>(std::move(o));
}

// The client must outlive this task, which works on the OpenAI client it owns.
Task<void> AsyncPortkey::close() {
  auto closing = openai_->close();
  co_await std::move(closing);
}

namespace {

struct ChatArguments {
  std::optional<Json> model;
  Json messages;
  Kwargs rest;
};

// Splits the keywords into the two that the OpenAI layer takes as arguments of their own and the
// rest, which travels on as it is.
ChatArguments take_chat_arguments(Kwargs params) {
  ChatArguments out;
  auto messages = params.pop("messages");
  // Only absence raises: a null "messages" is passed on.
  if (!messages) throw zintra_core::TypeError("create() missing 1 required keyword-only argument: 'messages'");
  out.messages = std::move(*messages);
  // A null model is treated like a missing one; both leave the optional empty.
  if (auto model = params.pop("model"); model && !model->is_null()) out.model = std::move(*model);
  // Streaming is chosen by calling create() or create_stream(), so a caller's "stream", whatever
  // its value, is dropped and cannot contradict that choice.
  params.pop("stream");
  out.rest = std::move(params);
  return out;
}

}  // namespace

Task<Json> ChatCompletions::create(Kwargs params) {
  ChatArguments call = take_chat_arguments(std::move(params));
  auto creating = client_.openai().chat().completions().create(std::move(call.model), std::move(call.messages),
                                                              std::move(call.rest));
  co_return co_await std::move(creating);
}

// Same argument handling as create(), but the result is a stream of events that the caller then
// owns.
Task<std::unique_ptr<openai::ResponseEventStream>> ChatCompletions::create_stream(Kwargs params) {
  ChatArguments call = take_chat_arguments(std::move(params));
  auto opening = client_.openai().chat().completions().create_stream(std::move(call.model), std::move(call.messages),
                                                                    std::move(call.rest));
  co_return co_await std::move(opening);
}

}  // namespace zintra_clients::portkey
