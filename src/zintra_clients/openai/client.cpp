// The core of the OpenAI client layer: options, the one road every call takes (headers, query,
// body, call options, HTTP client per call, error mapping) and the Responses calls.
#include "zintra_clients/openai/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::openai {

namespace pyfmt = zintra_core::pyfmt;
using transport::Headers;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

transport::Duration seconds_to_duration(std::optional<double> seconds) {
  // No timeout: a wait long enough never to end a real call.
  if (!seconds || !std::isfinite(*seconds) || *seconds > 1e9)
    return std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  return std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(std::max(0.0, *seconds)));
}

transport::Timeouts timeouts_of(std::optional<double> seconds) {
  auto d = seconds_to_duration(seconds);
  return {.connect = d, .read = d, .write = d, .pool = d};
}

// A query or form value as the SDKs write it: text as is, booleans in lower case.
std::string param_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

std::vector<std::pair<std::string, std::string>> string_pairs(const Json& mapping, const char* what) {
  if (!mapping.is_object())
    throw zintra_core::TypeError(std::string(what) + " must be a mapping, not " + std::string(mapping.type_name()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (it.value().is_null()) continue;  // the SDK's Omit: leave the entry out
    out.emplace_back(it.key(), param_text(it.value()));
  }
  return out;
}

// The call options peeled off the keyword arguments, as the SDK's signatures take them apart.
struct CallOptions {
  Json extra_headers = Json::object();
  Json extra_query = Json::object();
  Json extra_body = Json::object();
  bool has_timeout = false;
  std::optional<double> timeout;
  Json rest = Json::object();  // everything else: the request's own parameters
};

CallOptions peel(Kwargs& params) {
  CallOptions out;
  Json& values = params.mutable_values();
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& key = it.key();
    if (key == "extra_headers") {
      if (!it.value().is_null()) out.extra_headers = it.value();
    } else if (key == "extra_query") {
      if (!it.value().is_null()) out.extra_query = it.value();
    } else if (key == "extra_body") {
      if (!it.value().is_null()) {
        if (!it.value().is_object())
          throw zintra_core::TypeError("extra_body must be a mapping, not " + std::string(it.value().type_name()));
        out.extra_body = it.value();
      }
    } else if (key == "timeout") {
      out.has_timeout = true;
      if (!it.value().is_null()) {
        if (!it.value().is_number())
          throw zintra_core::TypeError("timeout must be a number of seconds, not " + std::string(it.value().type_name()));
        out.timeout = it.value().get<double>();
      }
    } else {
      out.rest[key] = std::move(it.value());
    }
  }
  return out;
}

void refuse_collisions(const Kwargs& params, std::string_view function, std::initializer_list<std::string_view> fixed) {
  for (auto key : fixed)
    if (params.contains(key))
      throw zintra_core::TypeError(std::string(function) + "() got multiple values for keyword argument " +
                                   pyfmt::repr(key));
}

bool is_timeout(const zintra_core::ExternalError& e) { return e.is_instance(transport::error_names::kTimeoutException); }

// Failures that the SDK turns into APIConnectionError/APITimeoutError: what httpx raises while
// sending. A URL that cannot be used is the caller's mistake and a body over its cap is ours:
// both keep their own errors.
bool wraps_as_connection_error(const zintra_core::ExternalError& e) {
  return e.is_instance(transport::error_names::kHTTPError) && !e.is_instance(transport::error_names::kInvalidURL) &&
         !e.is_instance(transport::error_names::kResponseTooLarge) &&
         !e.is_instance(transport::error_names::kHTTPStatusError);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

AsyncOpenAI::AsyncOpenAI(ClientOptions options) : options_(std::move(options)) {
  if (!options_.api_key) {
    auto key = env("OPENAI_API_KEY");
    if (!key) throw missing_api_key_error();
    options_.api_key = SecretStr(std::move(*key));
  }
  if (!options_.organization) options_.organization = env("OPENAI_ORG_ID");
  if (!options_.project) options_.project = env("OPENAI_PROJECT_ID");
  if (!options_.base_url) options_.base_url = env("OPENAI_BASE_URL");
  base_url_ = options_.base_url ? *options_.base_url : std::string(kDefaultBaseUrl);
  Headers& h = fixed_headers_;
  // The SDKs ask for JSON also when the reply is an event stream.
  h.set("Accept", "application/json");
  h.set("Authorization", "Bearer " + options_.api_key->get_secret_value());
  if (options_.organization) h.set("OpenAI-Organization", *options_.organization);
  if (options_.project) h.set("OpenAI-Project", *options_.project);
  for (const auto& [name, value] : options_.default_headers) h.set(name, value);
}

std::unique_ptr<AsyncOpenAI> AsyncOpenAI::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncOpenAI.__init__", {"api_key", "organization", "project", "base_url", "timeout",
                                              "max_retries", "default_headers", "default_query", "http_client"});
  ClientOptions o;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = kwargs.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw zintra_core::TypeError(std::string(key) + " must be a string, not " + v->type_name());
    return v->get<std::string>();
  };
  if (auto key = text("api_key")) o.api_key = SecretStr(std::move(*key));
  o.organization = text("organization");
  o.project = text("project");
  o.base_url = text("base_url");
  if (auto t = kwargs.find("timeout")) {
    if (t->is_null()) {
      o.timeout.reset();
    } else if (t->is_number()) {
      o.timeout = t->get<double>();
    } else {
      throw zintra_core::TypeError("timeout must be a number of seconds, not " + std::string(t->type_name()));
    }
  }
  if (auto r = kwargs.find("max_retries"); r && r->is_number_integer()) o.max_retries = r->get<int>();
  if (auto h = kwargs.find("default_headers"); h && !h->is_null()) o.default_headers = string_pairs(*h, "default_headers");
  if (auto q = kwargs.find("default_query"); q && !q->is_null()) o.default_query = string_pairs(*q, "default_query");
  if (auto client = kwargs.handle<std::shared_ptr<transport::HttpClient>>("http_client")) o.http_client = *client;
  return std::make_unique<AsyncOpenAI>(std::move(o));
}

Task<void> AsyncOpenAI::close() {
  closed_ = true;
  co_return;
}

namespace {

struct Prepared {
  transport::Request request;
  std::shared_ptr<transport::HttpClient> client;
  // Credentials in the body besides the key, blanked out of the call's errors.
  std::vector<std::string> secrets;
};

// The authorizations of a body's MCP tools.
std::vector<std::string> body_secrets(const Json& body) {
  std::vector<std::string> out;
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return out;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    auto authorization = tool.find("authorization");
    if (authorization != tool.end() && authorization->is_string()) out.push_back(authorization->get<std::string>());
  }
  return out;
}

}  // namespace

// Builds the transport request of a call and the HTTP client it goes through.
static Prepared prepare(const AsyncOpenAI& self, const std::string& base_url, ApiRequest& api,
                        const zintra_core::concurrency::Executor& executor) {
  if (self.is_closed()) throw zintra_core::RuntimeError("Cannot send a request, as the client has been closed.");
  const ClientOptions& o = self.options();
  CallOptions call = peel(api.params);

  transport::Request req;
  req.method = api.method;
  std::vector<std::string> secrets;

  std::vector<std::pair<std::string, std::string>> query = o.default_query;
  const bool body_call = api.body.has_value() || api.raw_body.has_value();
  if (!body_call) {
    for (auto& pair : string_pairs(call.rest, "params")) query.push_back(std::move(pair));
  }
  for (auto& [name, value] : string_pairs(call.extra_query, "extra_query")) {
    std::erase_if(query, [&](const auto& p) { return p.first == name; });
    query.emplace_back(name, value);
  }
  req.url = transport::join_url(base_url, api.path);
  if (!query.empty()) req.url += "?" + transport::urlencode(query);

  req.headers = self.fixed_headers();
  Headers& h = req.headers;
  for (const auto& [name, value] : api.headers) h.set(name, value);

  if (api.body) {
    Json body = std::move(*api.body);
    for (auto it = call.rest.begin(); it != call.rest.end(); ++it) body[it.key()] = std::move(it.value());
    for (auto it = call.extra_body.begin(); it != call.extra_body.end(); ++it) body[it.key()] = std::move(it.value());
    h.set("Content-Type", "application/json");
    req.body = body.dump();
    secrets = body_secrets(body);
  } else if (api.raw_body) {
    h.set("Content-Type", api.raw_body->first);
    req.body = std::move(api.raw_body->second);
  }
  // Last, so a caller can replace any header; a null value removes one (the SDK's Omit).
  if (!call.extra_headers.is_object())
    throw zintra_core::TypeError("extra_headers must be a mapping, not " + std::string(call.extra_headers.type_name()));
  for (auto it = call.extra_headers.begin(); it != call.extra_headers.end(); ++it) {
    if (it.value().is_null()) {
      h.remove(it.key());
    } else {
      h.set(it.key(), param_text(it.value()));
    }
  }

  std::optional<double> timeout = call.has_timeout ? call.timeout : o.timeout;
  req.timeouts = timeouts_of(timeout);

  Prepared out{std::move(req), o.http_client, std::move(secrets)};
  if (!out.client) {
    transport::ClientOptions transport_options = o.transport;
    transport_options.timeouts = *out.request.timeouts;
    if (api.max_response_bytes) transport_options.max_response_bytes = api.max_response_bytes;
    out.client = std::make_shared<transport::HttpClient>(executor, std::move(transport_options));
  }
  return out;
}

Task<transport::Response> AsyncOpenAI::send(ApiRequest api) {
  auto executor = co_await boost::asio::this_coro::executor;
  Prepared p = prepare(*this, base_url_, api, executor);
  const std::string method = p.request.method;
  const std::string url = p.request.url;
  std::exception_ptr failure;
  transport::Response response;
  try {
    auto pending = p.client->send(std::move(p.request));
    response = co_await std::move(pending);
  } catch (const zintra_core::ExternalError& e) {
    if (!wraps_as_connection_error(e)) throw;
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const zintra_core::ExternalError& e) {
      if (is_timeout(e)) throw make_timeout_error(failure, method, url);
      throw make_connection_error(failure, method, url);
    }
  }
  if (response.status_code >= 400) throw make_status_error(response, options_.api_key->get_secret_value(), p.secrets);
  co_return response;
}

// ---------------------------------------------------------------------------------------------
// Event streams

struct ResponseEventStream::State {
  std::shared_ptr<transport::HttpClient> client;  // declared first: outlives the stream over it
  transport::Headers headers;
  std::unique_ptr<transport::SseStream> events;
  SecretStr secret;
  std::vector<std::string> request_secrets;
  bool ended = false;
  bool saw_done = false;
  bool error_events_raise = false;
};

ResponseEventStream::ResponseEventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseEventStream::~ResponseEventStream() = default;

const transport::Headers& ResponseEventStream::headers() const noexcept { return state_->headers; }
bool ResponseEventStream::saw_done() const noexcept { return state_->saw_done; }
void ResponseEventStream::raise_error_events() noexcept { state_->error_events_raise = true; }

Task<std::optional<std::string>> ResponseEventStream::next_data() {
  while (!state_->ended) {
    auto pending = state_->events->next();
    std::optional<transport::SseEvent> event = co_await std::move(pending);
    if (!event) break;
    // An event without data (a keep-alive) carries nothing to parse.
    if (event->data.empty()) continue;
    if (state_->error_events_raise && event->event == "error") {
      // The SDKs raise an "error" event: its data's "error" mapping, else the data itself.
      state_->ended = true;
      Json data = zintra_core::text::json_loads(event->data);
      if (!(data.is_object() && data.contains("error"))) data = Json{{"error", std::move(data)}};
      throw make_stream_error(data, state_->secret.get_secret_value(), state_->request_secrets);
    }
    co_return std::move(event->data);
  }
  state_->ended = true;
  if (state_->events) state_->saw_done = state_->events->done();
  state_->events.reset();
  co_return std::nullopt;
}

Json ResponseEventStream::parse_data(const std::string& text) {
  Json data = zintra_core::text::json_loads(text);
  if (data.is_object()) {
    auto it = data.find("error");
    if (it != data.end() && pyfmt::truthy(*it)) {
      state_->ended = true;
      throw make_stream_error(data, state_->secret.get_secret_value(), state_->request_secrets);
    }
  }
  return data;
}

Task<std::optional<Json>> ResponseEventStream::next() {
  auto pending = next_data();
  std::optional<std::string> data = co_await std::move(pending);
  if (!data) co_return std::nullopt;
  co_return parse_data(*data);
}

Task<std::unique_ptr<ResponseEventStream>> AsyncOpenAI::send_stream(ApiRequest api) {
  auto executor = co_await boost::asio::this_coro::executor;
  Prepared p = prepare(*this, base_url_, api, executor);
  const std::string method = p.request.method;
  const std::string url = p.request.url;
  std::exception_ptr failure;
  std::unique_ptr<transport::ResponseStream> body;
  try {
    auto pending = p.client->stream(std::move(p.request));
    body = co_await std::move(pending);
  } catch (const zintra_core::ExternalError& e) {
    if (!wraps_as_connection_error(e)) throw;
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const zintra_core::ExternalError& e) {
      if (is_timeout(e)) throw make_timeout_error(failure, method, url);
      throw make_connection_error(failure, method, url);
    }
  }
  if (body->status_code() >= 400) {
    // The error body is read whole, as the SDK reads it before raising.
    auto reading = body->read_all();
    transport::Response response = co_await std::move(reading);
    throw make_status_error(response, options_.api_key->get_secret_value(), p.secrets);
  }
  auto state = std::make_unique<ResponseEventStream::State>();
  state->request_secrets = std::move(p.secrets);
  state->client = std::move(p.client);
  state->headers = body->headers();
  state->events = std::make_unique<transport::SseStream>(std::move(body), transport::SseParserOptions{.done_sentinel = "[DONE]"});
  state->secret = *options_.api_key;
  co_return std::make_unique<ResponseEventStream>(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Responses

namespace {

Json response_body(Json model, Json input, bool stream) {
  Json body = Json::object();
  body["model"] = std::move(model);
  body["input"] = std::move(input);
  body["stream"] = stream;
  return body;
}

Json parse_body(const transport::Response& response) { return zintra_core::text::json_loads(response.body); }

}  // namespace

Task<Json> Responses::create(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncResponses.create", {"model", "input", "stream"});
  ApiRequest api{.method = "POST", .path = "responses", .body = response_body(std::move(model), std::move(input), false),
                 .params = std::move(params)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<std::unique_ptr<ResponseEventStream>> Responses::create_stream(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncResponses.create", {"model", "input", "stream"});
  ApiRequest api{.method = "POST", .path = "responses", .body = response_body(std::move(model), std::move(input), true),
                 .params = std::move(params)};
  auto pending = client_.send_stream(std::move(api));
  auto events = co_await std::move(pending);
  co_return events;
}

// ---------------------------------------------------------------------------------------------
// Chat Completions

Task<Json> ChatCompletions::create(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncCompletions.create", {"model", "messages", "stream"});
  Json body = Json::object();
  body["model"] = std::move(model);
  body["messages"] = std::move(messages);
  body["stream"] = false;
  ApiRequest api{.method = "POST", .path = "chat/completions", .body = std::move(body), .params = std::move(params)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<std::unique_ptr<ResponseEventStream>> ChatCompletions::create_stream(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncCompletions.create", {"model", "messages", "stream"});
  Json body = Json::object();
  body["model"] = std::move(model);
  body["messages"] = std::move(messages);
  body["stream"] = true;
  ApiRequest api{.method = "POST", .path = "chat/completions", .body = std::move(body), .params = std::move(params)};
  auto pending = client_.send_stream(std::move(api));
  auto chunks = co_await std::move(pending);
  chunks->raise_error_events();
  co_return chunks;
}

// ---------------------------------------------------------------------------------------------
// Generic JSON calls

Task<Json> AsyncOpenAI::get(std::string path, Kwargs params) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  ApiRequest api{.method = "GET", .path = std::move(path), .params = std::move(params)};
  auto pending = send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<Json> AsyncOpenAI::post(std::string path, Json body, Kwargs params) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  ApiRequest api{.method = "POST", .path = std::move(path), .body = std::move(body), .params = std::move(params)};
  auto pending = send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<Json> InputTokens::count(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncInputTokens.count", {"model", "input"});
  Json body = Json::object();
  body["model"] = std::move(model);
  body["input"] = std::move(input);
  ApiRequest api{.method = "POST", .path = "responses/input_tokens", .body = std::move(body), .params = std::move(params)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

}  // namespace zintra_clients::openai
