// The core of the Anthropic client layer: options, the one road every call takes (headers, query,
// body, call options, HTTP client per call, the SDK's retries, error mapping) and the resources.
// The event stream and its accumulation are in stream.cpp.
#include "zintra_clients/anthropic/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "zintra_clients/anthropic/errors.hpp"
#include "stream_internal.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::anthropic {

namespace pyfmt = zintra_core::pyfmt;
using transport::Headers;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

transport::Duration seconds_to_duration(std::optional<double> seconds) {
  // No timeout: a wait long enough never to end a real call.
  if (!seconds || !std::isfinite(*seconds) || *seconds > 1e9)
    return std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  return std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(std::max(0.0, *seconds)));
}

// A header or query value as the SDKs write it: text as is, booleans in lower case.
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

// The call options and the betas peeled off the keyword arguments, as the SDK's signatures take
// them apart.
struct CallOptions {
  Json extra_headers = Json::object();
  Json extra_query = Json::object();
  Json extra_body = Json::object();
  bool has_timeout = false;
  std::optional<double> timeout;
  std::optional<std::vector<std::string>> betas;
  Json rest = Json::object();  // everything else: the request's own parameters
};

CallOptions peel(const Kwargs& params) {
  CallOptions out;
  const Json& values = params.values();
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "extra_headers") {
      if (!value.is_null()) out.extra_headers = value;
    } else if (key == "extra_query") {
      if (!value.is_null()) out.extra_query = value;
    } else if (key == "extra_body") {
      if (!value.is_null()) {
        if (!value.is_object())
          throw zintra_core::TypeError("extra_body must be a mapping, not " + std::string(value.type_name()));
        out.extra_body = value;
      }
    } else if (key == "timeout") {
      out.has_timeout = true;
      if (!value.is_null()) {
        if (!value.is_number())
          throw zintra_core::TypeError("timeout must be a number of seconds, not " + std::string(value.type_name()));
        out.timeout = value.get<double>();
      }
    } else if (key == "betas") {
      if (value.is_null()) continue;
      if (!value.is_array()) throw zintra_core::TypeError("betas must be a list, not " + std::string(value.type_name()));
      out.betas.emplace();
      for (const auto& beta : value) out.betas->push_back(param_text(beta));
    } else {
      out.rest[key] = value;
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

// The SDK's `_should_retry` for a status reply.
bool should_retry(int status, const Headers& headers) {
  if (auto header = headers.get("x-should-retry")) {
    if (*header == "true") return true;
    if (*header == "false") return false;
  }
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The SDK's wait before the next attempt: the server's retry-after when it is within (0, 60]
// seconds, else 0.5 s doubling per retry up to 8 s, shortened by up to a quarter at random.
double retry_delay(int retries_done, const Headers* headers) {
  if (headers) {
    std::optional<double> after;
    if (auto ms = headers->get("retry-after-ms")) {
      if (auto value = pyfmt::parse_float(*ms)) after = *value / 1000.0;
    }
    if (!after) {
      if (auto seconds = headers->get("retry-after")) after = pyfmt::parse_float(*seconds);
    }
    if (after && *after > 0 && *after <= 60) return *after;
  }
  double delay = std::min(kInitialRetryDelay * std::pow(2.0, std::min(retries_done, 1000)), kMaxRetryDelay);
  thread_local std::mt19937_64 random{std::random_device{}()};
  double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
  return std::max(0.0, delay * jitter);
}

struct Prepared {
  transport::Request request;
  std::shared_ptr<transport::HttpClient> client;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

AsyncAnthropic::AsyncAnthropic(ClientOptions options) : options_(std::move(options)) {
  if (!options_.api_key) {
    if (auto key = env("ANTHROPIC_API_KEY")) options_.api_key = SecretStr(std::move(*key));
  }
  if (!options_.base_url) options_.base_url = env("ANTHROPIC_BASE_URL");
  base_url_ = options_.base_url ? *options_.base_url : std::string(kDefaultBaseUrl);
  if (options_.max_retries < 0) throw zintra_core::ValueError("max_retries cannot be negative");
}

std::unique_ptr<AsyncAnthropic> AsyncAnthropic::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncAnthropic.__init__",
                     {"api_key", "base_url", "timeout", "max_retries", "default_headers", "http_client"});
  ClientOptions o;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = kwargs.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw zintra_core::TypeError(std::string(key) + " must be a string, not " + v->type_name());
    return v->get<std::string>();
  };
  if (auto key = text("api_key")) o.api_key = SecretStr(std::move(*key));
  if (const auto* key = kwargs.handle<SecretStr>("api_key")) o.api_key = *key;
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
  if (auto r = kwargs.find("max_retries"); r && !r->is_null()) {
    // Honoured, so it must be a count: anything else would be silently ignored.
    if (!r->is_number_integer() || r->get<std::int64_t>() < 0 || r->get<std::int64_t>() > 1000)
      throw zintra_core::TypeError("max_retries must be a non-negative integer, not " + pyfmt::repr(*r));
    o.max_retries = r->get<int>();
  }
  if (auto h = kwargs.find("default_headers"); h && !h->is_null()) o.default_headers = string_pairs(*h, "default_headers");
  if (auto client = kwargs.handle<std::shared_ptr<transport::HttpClient>>("http_client")) o.http_client = *client;
  return std::make_unique<AsyncAnthropic>(std::move(o));
}

Task<void> AsyncAnthropic::close() {
  closed_ = true;
  co_return;
}

// Builds the transport request of a call and the HTTP client it goes through.
static Prepared prepare(const AsyncAnthropic& self, ApiRequest& api, const zintra_core::concurrency::Executor& executor) {
  if (self.is_closed()) throw zintra_core::RuntimeError("Cannot send a request, as the client has been closed.");
  const ClientOptions& o = self.options();
  if (!o.api_key) raise_missing_api_key();
  CallOptions call = peel(api.params);

  transport::Request req;
  req.method = api.method;

  std::vector<std::pair<std::string, std::string>> query = api.query;
  const bool body_call = api.body.has_value();
  if (!body_call) {
    for (auto& pair : string_pairs(call.rest, "params")) query.push_back(std::move(pair));
  }
  for (auto& [name, value] : string_pairs(call.extra_query, "extra_query")) {
    std::erase_if(query, [&](const auto& p) { return p.first == name; });
    query.emplace_back(name, value);
  }
  req.url = transport::join_url(self.base_url(), api.path);
  if (!query.empty()) req.url += "?" + transport::urlencode(query);

  Headers& h = req.headers;
  h.set("Accept", "application/json");
  h.set("x-api-key", o.api_key->get_secret_value());
  h.set("anthropic-version", kApiVersion);
  std::vector<std::string> betas = call.betas.value_or(std::vector<std::string>{});
  if (call.betas || !api.extra_betas.empty()) {
    for (const auto& beta : api.extra_betas) betas.push_back(beta);
    std::string joined;
    for (const auto& beta : betas) joined += (joined.empty() ? "" : ",") + beta;
    h.set("anthropic-beta", joined);
  }
  for (const auto& [name, value] : o.default_headers) h.set(name, value);

  if (api.body) {
    Json body = std::move(*api.body);
    for (auto it = call.rest.begin(); it != call.rest.end(); ++it) body[it.key()] = it.value();
    for (auto it = call.extra_body.begin(); it != call.extra_body.end(); ++it) body[it.key()] = it.value();
    h.set("Content-Type", "application/json");
    req.body = body.dump();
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
  auto d = seconds_to_duration(timeout);
  req.timeouts = transport::Timeouts{.connect = d, .read = d, .write = d, .pool = d};

  Prepared out{std::move(req), o.http_client};
  if (!out.client) {
    transport::ClientOptions transport_options = o.transport;
    transport_options.timeouts = *out.request.timeouts;
    out.client = std::make_shared<transport::HttpClient>(executor, std::move(transport_options));
  }
  return out;
}

namespace {

Task<void> wait_before_retry(const ClientOptions& options, double seconds) {
  if (options.retry_sleep) {
    auto waiting = options.retry_sleep(seconds);
    co_await std::move(waiting);
  } else {
    auto waiting = zintra_core::concurrency::sleep(seconds);
    co_await std::move(waiting);
  }
}

// The SDK's error for a transport failure while sending.
ExternalError wrap_send_failure(std::exception_ptr failure, const std::string& method, const std::string& url) {
  try {
    std::rethrow_exception(failure);
  } catch (const zintra_core::ExternalError& e) {
    if (is_timeout(e)) return make_timeout_error(failure, method, url);
    return make_connection_error(failure, method, url);
  }
}

}  // namespace

// One attempt after another, as the SDK's retry loop: a transport failure while sending or a
// retryable status is tried again while attempts remain; the last failure is raised.
template <class Attempt>
static auto with_sdk_retries(const ClientOptions& options, Attempt attempt) -> decltype(attempt()) {
  for (int retries_done = 0;; ++retries_done) {
    const bool last = retries_done >= options.max_retries;
    std::exception_ptr failure;
    std::optional<Headers> retry_headers;
    try {
      auto running = attempt();
      co_return co_await std::move(running);
    } catch (const zintra_core::ExternalError& e) {
      if (last) throw;
      const Json status = e.attribute("status_code");
      if (e.is_instance(errors::anthropic::kAPIStatusError) && status.is_number_integer()) {
        Headers headers;
        const Json head = e.attribute("response");
        if (head.is_object() && head.contains("headers") && head["headers"].is_object())
          for (auto it = head["headers"].begin(); it != head["headers"].end(); ++it)
            if (it.value().is_string()) headers.add(it.key(), it.value().get<std::string>());
        if (!should_retry(status.get<int>(), headers)) throw;
        retry_headers = std::move(headers);
      } else if (!e.is_instance(errors::anthropic::kAPIConnectionError)) {
        throw;
      }
      failure = std::current_exception();
    }
    (void)failure;
    auto waiting = wait_before_retry(options, retry_delay(retries_done, retry_headers ? &*retry_headers : nullptr));
    co_await std::move(waiting);
  }
}

Task<transport::Response> AsyncAnthropic::send(ApiRequest api) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = [this, &api, executor]() -> Task<transport::Response> {
    ApiRequest copy = api;
    Prepared p = prepare(*this, copy, executor);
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
    if (failure) throw wrap_send_failure(failure, method, url);
    if (response.status_code >= 400) throw make_status_error(response, options_.api_key->get_secret_value());
    co_return response;
  };
  auto running = with_sdk_retries(options_, attempt);
  co_return co_await std::move(running);
}

Task<std::unique_ptr<MessageStream>> AsyncAnthropic::send_stream(ApiRequest api) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = [this, &api, executor]() -> Task<std::unique_ptr<MessageStream>> {
    ApiRequest copy = api;
    Prepared p = prepare(*this, copy, executor);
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
    if (failure) throw wrap_send_failure(failure, method, url);
    if (body->status_code() >= 400) {
      // The error body is read whole, as the SDK reads it before raising.
      auto reading = body->read_all();
      transport::Response response = co_await std::move(reading);
      throw make_status_error(response, options_.api_key->get_secret_value());
    }
    co_return make_message_stream(std::move(p.client), std::move(body), *options_.api_key, method, url);
  };
  auto running = with_sdk_retries(options_, attempt);
  co_return co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// Resources

namespace {

Json message_body(Json model, Json messages) {
  Json body = Json::object();
  body["model"] = std::move(model);
  body["messages"] = std::move(messages);
  return body;
}

Json parse_body(const transport::Response& response) { return zintra_core::text::json_loads(response.body); }

}  // namespace

Task<Json> BetaMessages::create(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncMessages.create", {"model", "messages", "stream"});
  ApiRequest api{.method = "POST", .path = "v1/messages",
                 .body = message_body(std::move(model), std::move(messages)), .params = std::move(params)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<std::unique_ptr<MessageStream>> BetaMessages::stream(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncMessages.stream", {"model", "messages", "stream"});
  Json body = message_body(std::move(model), std::move(messages));
  body["stream"] = true;
  ApiRequest api{.method = "POST", .path = "v1/messages", .body = std::move(body),
                 .params = std::move(params)};
  auto pending = client_.send_stream(std::move(api));
  co_return co_await std::move(pending);
}

Task<Json> BetaMessages::count_tokens(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncMessages.count_tokens", {"model", "messages"});
  ApiRequest api{.method = "POST", .path = "v1/messages/count_tokens",
                 .body = message_body(std::move(model), std::move(messages)), .params = std::move(params),
                 .extra_betas = {"token-counting-2024-11-01"}};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<Json> Models::retrieve(const std::string& model_id, Kwargs params) {
  if (model_id.empty())
    throw zintra_core::ValueError("Expected a non-empty value for `model_id` but received " + pyfmt::repr(model_id));
  ApiRequest api{.method = "GET", .path = "v1/models/" + transport::quote_path_segment(model_id), .params = std::move(params)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

}  // namespace zintra_clients::anthropic
