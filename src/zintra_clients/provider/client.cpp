// The shared request path of the provider client layers: options and keyword readers, call
// options, the request a call becomes, the SDK retry policy, and the status and transport errors
// of the layer's family.
#include "zintra_clients/provider/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>
#include <type_traits>

#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/certificate_error.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/kept_clients.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_teardown.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::provider {

namespace pyfmt = zintra_core::pyfmt;
using transport::Headers;

// ---------------------------------------------------------------------------------------------
// Options

std::optional<std::string> env(const char* name, bool empty_counts) {
  const char* value = std::getenv(name);
  if (!value || (!*value && !empty_counts)) return std::nullopt;
  return std::string(value);
}

std::optional<SecretStr> resolve_api_key(std::optional<SecretStr> given, std::initializer_list<const char*> variables,
                                         bool empty_counts) {
  if (given) return given;
  for (const char* name : variables)
    if (auto value = env(name, empty_counts)) return SecretStr(std::move(*value));
  return std::nullopt;
}

std::optional<std::string> text_kwarg(const Kwargs& kwargs, const char* key) {
  auto v = kwargs.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw zintra_core::TypeError(std::string(key) + " must be a string, not " + v->type_name());
  return v->get<std::string>();
}

void read_api_key_kwarg(const Kwargs& kwargs, std::optional<SecretStr>& api_key, bool secret_handle) {
  if (auto key = text_kwarg(kwargs, "api_key")) api_key = SecretStr(std::move(*key));
  if (secret_handle)
    if (const auto* key = kwargs.handle<SecretStr>("api_key")) api_key = *key;
}

void read_timeout_kwarg(const Kwargs& kwargs, std::optional<double>& timeout) {
  auto t = kwargs.find("timeout");
  if (!t) return;
  if (t->is_null()) {
    timeout.reset();
  } else if (t->is_number()) {
    timeout = t->get<double>();
  } else {
    throw zintra_core::TypeError("timeout must be a number of seconds, not " + std::string(t->type_name()));
  }
}

void read_max_retries_kwarg(const Kwargs& kwargs, int& max_retries, bool honoured) {
  auto r = kwargs.find("max_retries");
  if (!r || r->is_null()) return;
  if (!honoured) {
    if (r->is_number_integer()) max_retries = r->get<int>();
    return;
  }
  // Honoured, so it must be a count: anything else would be silently ignored.
  if (!r->is_number_integer() || r->get<std::int64_t>() < 0 || r->get<std::int64_t>() > 1000)
    throw zintra_core::TypeError("max_retries must be a non-negative integer, not " + pyfmt::repr(*r));
  max_retries = r->get<int>();
}

void read_pairs_kwarg(const Kwargs& kwargs, const char* key, StringPairs& pairs) {
  if (auto v = kwargs.find(key); v && !v->is_null()) pairs = string_pairs(*v, key);
}

void read_http_client_kwarg(const Kwargs& kwargs, std::shared_ptr<transport::HttpClient>& client) {
  if (auto given = kwargs.handle<std::shared_ptr<transport::HttpClient>>("http_client")) client = *given;
}

// ---------------------------------------------------------------------------------------------
// Calls

std::string param_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

StringPairs string_pairs(const Json& mapping, const char* what) {
  if (!mapping.is_object())
    throw zintra_core::TypeError(std::string(what) + " must be a mapping, not " + std::string(mapping.type_name()));
  StringPairs out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (it.value().is_null()) continue;  // the SDK's Omit: leave the entry out
    out.emplace_back(it.key(), param_text(it.value()));
  }
  return out;
}

CallOptions peel_call_options(Kwargs& params, const std::vector<std::string>& own) {
  using namespace std::literals;
  CallOptions out;
  Json& values = params.mutable_values();
  if (!values.is_object() || values.empty()) return out;
  // The parameters become `rest` whole, in the caller's order, and the options are taken out of
  // them: no member is copied or looked up again, and a call names few options or none.
  out.rest = std::move(values);
  auto& members = out.rest.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    const std::string_view key = it->first;
    Json& value = it->second;
    if (key == "extra_headers"sv) {
      if (!value.is_null()) out.extra_headers = std::move(value);
    } else if (key == "extra_query"sv) {
      if (!value.is_null()) out.extra_query = std::move(value);
    } else if (key == "extra_body"sv) {
      if (!value.is_null()) {
        if (!value.is_object())
          throw zintra_core::TypeError("extra_body must be a mapping, not " + std::string(value.type_name()));
        out.extra_body = std::move(value);
      }
    } else if (key == "timeout"sv) {
      out.has_timeout = true;
      if (!value.is_null()) {
        if (!value.is_number())
          throw zintra_core::TypeError("timeout must be a number of seconds, not " + std::string(value.type_name()));
        out.timeout = value.get<double>();
      }
    } else if (std::find(own.begin(), own.end(), key) != own.end()) {
      if (!out.own.is_object()) out.own = Json::object();
      out.own.get_ref<Json::object_t&>().emplace(it->first, std::move(value));
    } else {
      ++it;
      continue;
    }
    it = members.erase(it);
  }
  return out;
}

void refuse_collisions(const Kwargs& params, std::string_view function, std::initializer_list<std::string_view> fixed) {
  for (auto key : fixed)
    if (params.contains(key))
      throw zintra_core::TypeError(std::string(function) + "() got multiple values for keyword argument " +
                                   pyfmt::repr(key));
}

std::string path_segment(std::string_view name, const std::string& id) {
  if (id.empty())
    throw zintra_core::ValueError("Expected a non-empty value for `" + std::string(name) + "` but received " +
                                  pyfmt::repr(id));
  return transport::quote_path_segment(id);
}

Json json_of(const transport::Response& response) { return zintra_core::text::json_loads_bytes(response.body); }

// ---------------------------------------------------------------------------------------------
// Layer defaults

void Layer::check(const ApiRequest&, const ClientOptions&) const {}

std::string Layer::url(const ApiRequest& api, const std::string& base_url) const {
  return api.url ? *api.url : transport::join_url(base_url, api.path);
}

void Layer::write_content_type(transport::Headers& headers, std::string_view content_type) const {
  headers.set("Content-Type", std::string(content_type));
}

void Layer::add_body_secrets(const Json&, Secrets&) const {}

void Layer::finish(transport::Request&, CallState&) const {}

ExternalError Layer::not_event_stream(const NonStreamReply& what, const Secrets& secrets) const {
  return not_event_stream_error(errors(), what, secrets);
}

// ---------------------------------------------------------------------------------------------
// The request path

namespace {

transport::Timeouts timeouts_of(std::optional<double> seconds) {
  // No timeout: a wait long enough never to end a real call.
  transport::Duration d = std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  if (seconds && std::isfinite(*seconds) && *seconds <= 1e9)
    d = std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(std::max(0.0, *seconds)));
  return {.connect = d, .read = d, .write = d, .pool = d};
}

// The SDKs' `_should_retry` for a status reply.
bool should_retry(int status, const Headers& headers) {
  if (auto header = headers.get("x-should-retry")) {
    if (*header == "true") return true;
    if (*header == "false") return false;
  }
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The wait before the next attempt: the server's retry-after when it is within (0, 60] seconds,
// else the policy's delay doubling per retry, shortened by up to a quarter at random; never less
// than the policy's floor.
double retry_delay(const RetryPolicy& policy, int retries_done, const Headers* headers) {
  if (headers) {
    std::optional<double> after;
    if (auto ms = headers->get("retry-after-ms")) {
      if (auto value = pyfmt::parse_float(*ms)) after = *value / 1000.0;
    }
    if (!after) {
      if (auto seconds = headers->get("retry-after")) after = pyfmt::parse_float(*seconds);
    }
    if (after && *after > 0 && *after <= 60) return std::max(*after, policy.min_delay);
  }
  double delay = std::min(policy.initial_delay * std::pow(2.0, std::min(retries_done, 1000)), policy.max_delay);
  thread_local std::mt19937_64 random{std::random_device{}()};
  double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
  return std::max(policy.min_delay, delay * jitter);
}

// Whether a failed attempt is tried again under the SDK's policy; the reply's headers (for its
// retry-after) into `headers`.
bool retryable(const ErrorFamily& family, const ExternalError& e, std::optional<Headers>& headers) {
  const auto& table = family.table();
  // Stainless SDKs name the status `status_code`; VozaDuru's library names it `status`.
  Json status = e.attribute("status_code");
  if (!status.is_number_integer()) status = e.attribute("status");
  if (!table.status_base.empty() && e.is_instance(table.status_base) && status.is_number_integer()) {
    Headers head;
    const Json response = e.attribute("response");
    if (response.is_object() && response.contains("headers") && response["headers"].is_object())
      for (auto it = response["headers"].begin(); it != response["headers"].end(); ++it)
        if (it.value().is_string()) head.add(it.key(), it.value().get<std::string>());
    if (!should_retry(status.get<int>(), head)) return false;
    headers = std::move(head);
    return true;
  }
  // A server whose certificate failed verification presents the same certificate again.
  return !table.connection_error.empty() && e.is_instance(table.connection_error) &&
         !transport::is_certificate_failure(e.cause()) && !dynamic_cast<const transport::CertificateVerifyFailed*>(&e);
}

Task<void> wait_before_retry(const RetryPolicy& policy, double seconds) {
  if (policy.sleep) {
    auto waiting = policy.sleep(seconds);
    co_await std::move(waiting);
  } else {
    auto waiting = zintra_core::concurrency::sleep(seconds);
    co_await std::move(waiting);
  }
}

// Scheme, host and port of a URL, the default port filled in; nullopt for a URL that has none.
std::optional<std::tuple<std::string, std::string, int>> origin_of(std::string_view url) {
  try {
    auto parts = transport::urlsplit(url);
    auto host = parts.hostname();
    const std::string scheme = parts.scheme;  // lower-cased by the splitter
    if (!host || (scheme != "http" && scheme != "https")) return std::nullopt;
    int port = parts.port().value_or(scheme == "https" ? 443 : 80);
    return std::tuple{scheme, *host, port};
  } catch (const zintra_core::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace

struct ClientCore::Prepared {
  // A JSON body merged for this attempt: the long strings of a body sent in pieces are read from
  // it (or from the ApiRequest's own body, which outlives the attempt).
  std::optional<Json> body;
  transport::Request request;
  std::shared_ptr<transport::HttpClient> client;
  CallState state;
};

ClientCore::ClientCore(const Layer& layer, ClientOptions options, std::string base_url, RetryPolicy retry)
    : layer_(layer), options_(std::move(options)), base_url_(std::move(base_url)), retry_(std::move(retry)) {
  if (options_.api_key) key_ = options_.api_key->get_secret_value();
  // Every credential the client was configured with is known from here on, and blanked out of
  // its calls' errors: user information and credential queries of the base URL, and credential
  // headers and query parameters given as defaults.
  for (auto& secret : zintra_core::text::url_secrets(base_url_)) options_.secrets.push_back(std::move(secret));
  for (const auto* pairs : {&options_.default_headers, &options_.default_query})
    for (const auto& [name, value] : *pairs)
      if (zintra_core::text::names_credential(name)) options_.secrets.emplace_back(value);
  if (!options_.http_client) kept_ = std::make_unique<transport::KeptHttpClients>(options_.transport);
  // The texts of a call's set, as Secrets::add would take them one by one (placeholders left out,
  // each once), kept with the holders that keep them known.
  struct Held {
    std::optional<SecretStr> key;
    std::vector<SecretStr> others;
    std::vector<std::string> texts;
  };
  auto held = std::make_shared<Held>();
  if (options_.api_key) held->key = *options_.api_key;
  held->others = options_.secrets;
  auto take = [&texts = held->texts](const std::string& secret) {
    if (secret.size() >= 8 && std::find(texts.begin(), texts.end(), secret) == texts.end()) texts.push_back(secret);
  };
  take(key_);
  for (const auto& secret : held->others) take(secret.get_secret_value());
  secrets_hold_ = std::shared_ptr<const std::vector<std::string>>(held, &held->texts);
}

ClientCore::~ClientCore() = default;

std::shared_ptr<transport::HttpClient> ClientCore::http_client_on(const zintra_core::concurrency::Executor& executor) const {
  if (options_.http_client) return options_.http_client;
  return kept_->on(executor);
}

void ClientCore::close() noexcept {
  closed_ = true;
  if (kept_) kept_->close();
}

// With `spend`, the request's parts move into the prepared request; without, `api` is left whole
// for another attempt (a large body is then serialised from where it is, not copied first).
ClientCore::Prepared ClientCore::prepare(ApiRequest& api, const zintra_core::concurrency::Executor& executor,
                                         std::string credential, bool spend) const {
  if (closed_) throw zintra_core::RuntimeError("Cannot send a request, as the client has been closed.");
  layer_.check(api, options_);
  // A call without parameters (the usual one) has nothing to peel: its empty set is not copied.
  CallOptions call;
  if (!api.params.empty()) {
    Kwargs params = spend ? std::move(api.params) : api.params;
    call = peel_call_options(params, layer_.own_call_options());
  }

  Prepared out;
  out.state.secrets.share(secrets_hold_);
  out.state.secrets.add(credential);
  out.state.credential = std::move(credential);
  transport::Request& req = out.request;
  req.method = api.method;

  StringPairs query = options_.default_query;
  for (auto& pair : api.query) query.push_back(spend ? std::move(pair) : pair);
  const bool body_call = api.body.has_value() || api.raw_body.has_value();
  if (!body_call && !call.rest.is_null()) {
    for (auto& pair : string_pairs(call.rest, "params")) query.push_back(std::move(pair));
  }
  if (!call.extra_query.is_null()) {
    for (auto& [name, value] : string_pairs(call.extra_query, "extra_query")) {
      std::erase_if(query, [&name = name](const auto& p) { return p.first == name; });
      query.emplace_back(name, value);
    }
  }
  req.url = layer_.url(api, base_url_);
  if (!query.empty()) req.url += (req.url.find('?') == std::string::npos ? "?" : "&") + transport::urlencode(query);

  Headers& h = req.headers;
  // Room for the layer's fields and the few added after them (the content type, the caller's
  // extra headers): the list does not regrow field by field.
  h.reserve(options_.default_headers.size() + api.headers.size() + 4);
  layer_.write_headers(h, api, call, options_, out.state);
  if (api.body) {
    const Json* body = &*api.body;
    if (!call.rest.empty() || !call.extra_body.empty()) {
      Json& merged = out.body.emplace(spend ? std::move(*api.body) : *api.body);
      // Room for the new members first: a growing ordered object copies its members (their keys
      // are const, so a member cannot move), and with them the bytes of large contents. The
      // members move into a larger list here instead, each key copied and its value moved.
      if (merged.is_object()) {
        auto& members = merged.get_ref<Json::object_t&>();
        const std::size_t wanted = members.size() + call.rest.size() + call.extra_body.size();
        if (members.capacity() < wanted) {
          Json::object_t grown;
          grown.reserve(wanted);
          for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
          members = std::move(grown);
        }
      }
      for (auto it = call.rest.begin(); it != call.rest.end(); ++it) merged[it.key()] = std::move(it.value());
      for (auto it = call.extra_body.begin(); it != call.extra_body.end(); ++it) merged[it.key()] = std::move(it.value());
      body = &merged;
    }
    layer_.write_content_type(h, "application/json");
    // Long plain strings (base64 data) are sent from where they lie in the body, not copied into
    // one serialised whole; deferred strings are encoded as they are sent.
    std::vector<zintra_core::text::TextPiece> pieces = zintra_core::text::dump_json_pieces(
        *body, zintra_core::text::kMinViewedJsonString, api.deferred.empty() ? nullptr : &api.deferred);
    if (pieces.size() == 1 && std::holds_alternative<std::string>(pieces.front())) {
      req.body = std::get<std::string>(std::move(pieces.front()));
    } else {
      req.body_pieces = std::move(pieces);
    }
    layer_.add_body_secrets(*body, out.state.secrets);
  } else if (api.raw_body) {
    // A form carries its own fields: the resource has taken every parameter into it.
    if (!call.rest.empty() || !call.extra_body.empty())
      throw zintra_core::TypeError("a form upload takes no further body parameters here: " +
                                   pyfmt::str(call.rest.is_null() ? Json::object() : call.rest));
    layer_.write_content_type(h, api.raw_body->first);
    req.body = spend ? std::move(api.raw_body->second) : api.raw_body->second;
  }
  // Last, so a caller can replace any header; a null value removes one (the SDK's Omit).
  if (!call.extra_headers.is_null() && !call.extra_headers.is_object())
    throw zintra_core::TypeError("extra_headers must be a mapping, not " + std::string(call.extra_headers.type_name()));
  for (auto it = call.extra_headers.begin(); it != call.extra_headers.end(); ++it) {
    if (it.value().is_null()) {
      h.remove(it.key());
    } else {
      h.set(it.key(), param_text(it.value()));
    }
  }
  req.timeouts = timeouts_of(call.has_timeout ? call.timeout : options_.timeout);
  layer_.finish(req, out.state);

  out.client = options_.http_client;
  if (!out.client && kept_ && !api.max_response_bytes) out.client = kept_->on(executor);
  if (!out.client) {
    transport::ClientOptions transport_options = options_.transport;
    transport_options.timeouts = *req.timeouts;
    if (api.max_response_bytes) transport_options.max_response_bytes = api.max_response_bytes;
    out.client = std::make_shared<transport::HttpClient>(executor, std::move(transport_options));
  }
  return out;
}

// One attempt after another, as the SDKs' retry loop: a wrapped transport failure or a retryable
// status is tried again while attempts remain; the last failure is raised. Only the last attempt
// may spend the request.
template <class Result, class Attempt>
Task<Result> ClientCore::with_retries(ApiRequest& api, Attempt attempt) {
  for (int retries_done = 0;; ++retries_done) {
    const bool last = retries_done >= retry_.max_retries;
    std::optional<Headers> retry_headers;
    try {
      auto running = attempt(api, last);
      co_return co_await std::move(running);
    } catch (const ExternalError& e) {
      if (last || !retryable(layer_.errors(), e, retry_headers)) throw;
    }
    auto waiting = wait_before_retry(retry_, retry_delay(retry_, retries_done, retry_headers ? &*retry_headers : nullptr));
    co_await std::move(waiting);
  }
}

namespace {

// What one attempt of send() reads its request and credential through: the only attempt owns
// them, a retried call's attempts point at where the retry loop keeps them.
ApiRequest& attempt_request(std::unique_ptr<ApiRequest>& owned) { return *owned; }
ApiRequest& attempt_request(ApiRequest* kept) { return *kept; }
const std::string& attempt_credential(const std::string& owned) { return owned; }
const std::string& attempt_credential(const std::string* kept) { return *kept; }

}  // namespace

template <class Result>
Task<Result> ClientCore::send_as(ApiRequest api, std::string credential) {
  // One attempt of the call: `Request` and `Credential` are what the attempt reads them through
  // (the only attempt owns both: the request on the heap, so that its frame stays within glibc's
  // small sizes, which are allocated and freed the fast way) or pointers to them (a retried call's
  // attempts read them where the retry loop keeps them). Captureless: a coroutine lambda reads its
  // captures from the closure, which would be gone by then; the core comes as an argument, with
  // this member's access.
  auto attempt = []<class Request, class Credential>(ClientCore* core, Request api_or_pointer, Credential credential_or_pointer,
                                                   bool spend) -> Task<Result> {
    try {
      auto executor = co_await boost::asio::this_coro::executor;
      ApiRequest& request = attempt_request(api_or_pointer);
      const std::string& credential = attempt_credential(credential_or_pointer);
      // What the attempt keeps while the request is out. The request itself is in the transport's
      // frame from the moment its send is made, so it is not held here too.
      struct Sending {
        std::shared_ptr<transport::HttpClient> client;
        CallState state;
        std::optional<Json> body;
        std::string method;
        std::string url;
      } sending;
      auto pending = [&] {
        Prepared p = core->prepare(request, executor, credential, spend);
        sending.client = std::move(p.client);
        sending.state = std::move(p.state);
        sending.body = std::move(p.body);
        sending.method = p.request.method;
        sending.url = p.request.url;
        return sending.client->send(std::move(p.request));
      }();
      const ErrorFamily& family = core->layer_.errors();
      std::exception_ptr failure;
      transport::Response response;
      try {
        response = co_await std::move(pending);
      } catch (const ExternalError& e) {
        if (!family.wraps(e)) throw;
        failure = std::current_exception();
      }
      if (failure) throw family.wrap_transport_failure(failure, sending.method, sending.url);
      if (family.is_failed_status(response.status_code)) throw core->layer_.status_error(response, sending.state.secrets);
      // Sent and answered: the body's trees (whose long strings were sent from where they lay)
      // go here.
      if (sending.body) zintra_core::tear_down(*sending.body);
      if (request.body) zintra_core::tear_down(*request.body);
      if constexpr (std::is_same_v<Result, WholeReply>)
        co_return WholeReply{std::move(response), std::move(sending.state.secrets)};
      else
        co_return response;
    } catch (const std::bad_alloc&) {
      throw out_of_memory_error("sending a request or reading its reply");
    }
  };
  // Without retries (the usual core: the invokers retry, their layers do not) the only attempt is
  // the call's frame, with no frame of this function's around it.
  if (retry_.max_retries <= 0)
    return attempt(this, std::make_unique<ApiRequest>(std::move(api)), std::move(credential), true);
  auto retried = [](ClientCore* core, ApiRequest api, std::string credential, auto attempt) -> Task<Result> {
    try {
      auto running = core->with_retries<Result>(
          api, [core, &credential, attempt](ApiRequest& request, bool spend) {
            return attempt(core, &request, &credential, spend);
          });
      co_return co_await std::move(running);
    } catch (const std::bad_alloc&) {
      throw out_of_memory_error("sending a request or reading its reply");
    }
  };
  return retried(this, std::move(api), std::move(credential), attempt);
}

Task<transport::Response> ClientCore::send(ApiRequest api, std::string credential) {
  return send_as<transport::Response>(std::move(api), std::move(credential));
}

Task<WholeReply> ClientCore::send_keeping_secrets(ApiRequest api, std::string credential) {
  return send_as<WholeReply>(std::move(api), std::move(credential));
}

Task<Json> ClientCore::send_json(ApiRequest api, std::string credential) {
  auto pending = send(std::move(api), std::move(credential));
  transport::Response response = co_await std::move(pending);
  co_return guard_memory("reading a reply as JSON", [&] { return json_of(response); });
}

Task<OpenedBody> ClientCore::open(ApiRequest api, std::string credential) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = [this, &executor, &credential](ApiRequest& request, bool spend) -> Task<OpenedBody> {
    const StreamFormat format = request.stream_format;
    Prepared p = prepare(request, executor, credential, spend);
    const ErrorFamily& family = layer_.errors();
    const std::string method = p.request.method;
    const std::string url = p.request.url;
    std::exception_ptr failure;
    std::unique_ptr<transport::ResponseStream> body;
    try {
      auto pending = p.client->stream(std::move(p.request));
      body = co_await std::move(pending);
    } catch (const ExternalError& e) {
      if (!family.wraps(e)) throw;
      failure = std::current_exception();
    }
    if (failure) throw family.wrap_transport_failure(failure, method, url);
    if (family.is_failed_status(body->status_code())) {
      // The error body is read whole, as the SDKs read it before raising.
      auto reading = body->read_all();
      transport::Response response = co_await std::move(reading);
      throw layer_.status_error(response, p.state.secrets);
    }
    const std::optional<std::string> type = body->headers().get("content-type");
    if (format != StreamFormat::none && type && !may_be_event_stream(*type)) {
      // A login page, or a whole reply from a server that ignores "stream": never an event stream,
      // and the same again on every attempt. Known from the head.
      NonStreamReply what{.reply = body->head(), .format = format};
      auto reading = read_refused_body(family, *body, what.reply.body, names_json(*type));
      what.whole = co_await std::move(reading);
      throw layer_.not_event_stream(what, p.state.secrets);
    }
    co_return OpenedBody{std::move(p.client), std::move(body), std::move(p.state.secrets)};
  };
  try {
    if (retry_.max_retries <= 0) {
      auto running = attempt(api, true);
      co_return co_await std::move(running);
    }
    auto running = with_retries<OpenedBody>(api, attempt);
    co_return co_await std::move(running);
  } catch (const std::bad_alloc&) {
    throw out_of_memory_error("sending a request or reading its reply");
  }
}

Task<bool> read_refused_body(const ErrorFamily& family, transport::AsyncStream<std::string>& body, std::string& bytes,
                             bool json) {
  auto* reply = dynamic_cast<transport::ResponseStream*>(&body);
  if (reply == nullptr) {
    // A body that is no HTTP reply (a replay) has no wait: it is read on to its end or the bound.
    while (bytes.size() < kMaxParsedErrorBody) {
      auto reading = body.next();
      std::optional<std::string> chunk = co_await std::move(reading);
      if (!chunk) co_return true;
      bytes += *chunk;
    }
    co_return false;
  }
  if (!json) {
    auto reading = reply->read_what_arrives(bytes, kMaxParsedErrorBody, kNonStreamBodyWait);
    co_return co_await std::move(reading);
  }
  // A whole reply or an error object (a 2xx one keeps its retry class): read to its end, within
  // the bound of an error body and the call's own timeouts, for the layer to read.
  try {
    auto reading = reply->read_into(bytes, kMaxParsedErrorBody);
    co_return co_await std::move(reading);
  } catch (const ExternalError& e) {
    if (!family.wraps(e)) throw;
    throw family.wrap_transport_failure(std::current_exception(), reply->method(), reply->url());
  }
}

Task<void> refuse_if_not_a_stream(const Layer& layer, const transport::Response& head, transport::SseStream& events,
                                  const Secrets& secrets) {
  if (!events.foreign()) co_return;
  NonStreamReply what{.reply = head, .format = StreamFormat::server_sent_events, .known_by_body = true};
  what.reply.body = events.foreign_bytes();
  if (std::unique_ptr<transport::AsyncStream<std::string>> body = events.take_body()) {
    auto reading = read_refused_body(layer.errors(), *body, what.reply.body, events.foreign_json());
    what.whole = co_await std::move(reading);
  }
  throw layer.not_event_stream(what, secrets);
}

ApiRequest ClientCore::as_download(ApiRequest api) const {
  api.headers.set("Accept", "application/binary");
  api.max_response_bytes = options_.max_download_bytes;
  return api;
}

Task<std::string> ClientCore::download(ApiRequest api) {
  auto pending = send(as_download(std::move(api)));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

bool ClientCore::same_origin(std::string_view url) const {
  auto origin = origin_of(url);
  return origin && origin == origin_of(base_url_);
}

// ---------------------------------------------------------------------------------------------
// Listings, lines, forms

Pager::Pager(Fetch fetch, Read read, OnRepeat on_repeat, Limits limits)
    : fetch_(std::move(fetch)), read_(std::move(read)), on_repeat_(on_repeat), limits_(limits) {}

ExternalError listing_limit_error(std::size_t limit, std::string_view unit) {
  const std::string units(unit);
  std::string message = "The listing was stopped after " + std::to_string(limit) + " " + units +
                        " (the limit of a listing): the server kept naming further " + units + ".";
  return ExternalError("zintra_clients.ListingLimitError", message,
                       Json{{"message", message}, {"limit", limit}, {"unit", units}}, {"RuntimeError"});
}

Task<std::optional<Json>> Pager::next() {
  // A page's items are read on the thread whose read completed: any failure there, an
  // allocation's included, goes to the awaiting task as a typed error.
  try {
    if (items_read_ >= limits_.max_items) {
      // One more item is there or may come: the listing ends here rather than grow further.
      const bool more = index_ < page_.size() || !finished_;
      finished_ = true;
      page_ = Json::array();
      index_ = 0;
      if (more) throw listing_limit_error(limits_.max_items, "items");
      co_return std::nullopt;
    }
    while (index_ >= page_.size()) {
      if (finished_) co_return std::nullopt;
      if (pages_read_ >= limits_.max_pages) {
        finished_ = true;
        throw listing_limit_error(limits_.max_pages, "pages");
      }
      auto fetching = fetch_(cursor_);
      Json body = co_await std::move(fetching);
      ++pages_read_;
      PageItems page = read_(body);
      if (page.next && std::find(seen_.begin(), seen_.end(), *page.next) != seen_.end()) {
        // A cursor already used would read the same pages forever.
        finished_ = true;
        if (on_repeat_ == OnRepeat::DropPage) co_return std::nullopt;
      } else if (!page.next || !page.has_more) {
        finished_ = true;
      } else {
        seen_.push_back(*page.next);
        cursor_ = std::move(page.next);
      }
      page_ = page.items.is_array() ? std::move(page.items) : Json::array();
      index_ = 0;
    }
    ++items_read_;
    co_return page_[index_++];
  } catch (const std::bad_alloc&) {
    finished_ = true;
    page_ = Json::array();
    index_ = 0;
    throw out_of_memory_error("reading a page of a listing");
  }
}

JsonLinesReader::JsonLinesReader(std::shared_ptr<transport::HttpClient> client,
                                 std::unique_ptr<transport::ResponseStream> body)
    : client_(std::move(client)), body_(std::move(body)) {}

JsonLinesReader::~JsonLinesReader() = default;

Task<std::optional<std::string>> JsonLinesReader::next_line(std::size_t max_bytes) {
  try {
    auto reading = read_line(max_bytes);
    co_return co_await std::move(reading);
  } catch (const std::bad_alloc&) {
    throw out_of_memory_error("reading a line of a reply");
  }
}

Task<std::optional<std::string>> JsonLinesReader::read_line(std::size_t max_bytes) {
  const std::size_t keep = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  // Hands out pending_[start_, end) and moves past `next`; what was handed out is dropped once it
  // is the larger part of the buffer, so a long file costs no rescans and no growing buffer.
  auto take = [this](std::size_t end, std::size_t next) {
    std::string line = pending_.substr(start_, end - start_);
    start_ = next;
    scanned_ = 0;
    if (start_ > pending_.size() / 2) {
      pending_.erase(0, start_);
      start_ = 0;
    }
    return line;
  };
  while (true) {
    if (skipping_) {
      // The rest of a line already handed out cut: dropped as it comes.
      const std::size_t nl = pending_.find('\n', start_);
      if (nl != std::string::npos) {
        start_ = nl + 1;
        skipping_ = false;
        continue;
      }
      pending_.clear();
      start_ = scanned_ = 0;
    } else {
      // Only bytes not searched before are searched: a line of many reads costs one pass.
      const std::size_t nl = pending_.find('\n', start_ + scanned_);
      const std::size_t end = nl == std::string::npos ? pending_.size() : nl;
      if (end - start_ >= keep) {
        // Too long: its head is enough for the caller to refuse it; the rest is skipped.
        if (nl == std::string::npos) {
          skipping_ = true;
          co_return take(start_ + keep, pending_.size());
        }
        co_return take(start_ + keep, nl + 1);
      }
      if (nl != std::string::npos) co_return take(nl, nl + 1);
      if (ended_ && start_ < pending_.size()) co_return take(pending_.size(), pending_.size());
      scanned_ = pending_.size() - start_;
    }
    if (ended_) co_return std::nullopt;
    auto reading = body_->next();
    std::optional<std::string> chunk = co_await std::move(reading);
    if (!chunk)
      ended_ = true;
    else
      pending_ += *chunk;
  }
}

Task<std::optional<Json>> JsonLinesReader::next() {
  while (true) {
    auto reading = next_line(std::numeric_limits<std::size_t>::max());
    std::optional<std::string> line = co_await std::move(reading);
    if (!line) co_return std::nullopt;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    // Nested beyond zintra_core::MAX_JSON_DEPTH: RecursionError, as from every JSON entry.
    try {
      co_return zintra_core::parse_json(*line);
    } catch (const zintra_core::ValueError& e) {
      throw transport::DecodingError("Invalid JSON line: " + e.message(), "GET", "");
    }
  }
}

void move_params_into_form(Kwargs& params, transport::MultipartEncoder& form, const std::vector<std::string>& own) {
  auto add = [&](const std::string& name, const Json& value) {
    if (value.is_null()) return;  // the SDK's Omit
    if (value.is_array()) {
      for (const auto& item : value) form.add_field(name + "[]", param_text(item));
    } else {
      form.add_field(name, param_text(value));
    }
  };
  auto is_call_option = [&](const std::string& key) {
    return key == "extra_headers" || key == "extra_query" || key == "extra_body" || key == "timeout" ||
           std::find(own.begin(), own.end(), key) != own.end();
  };
  for (const auto& key : params.keys()) {
    if (is_call_option(key)) continue;
    if (auto value = params.pop(key)) add(key, *value);
  }
  if (auto extra = params.pop("extra_body"); extra && extra->is_object())
    for (auto it = extra->begin(); it != extra->end(); ++it) add(it.key(), it.value());
}

}  // namespace zintra_clients::provider
