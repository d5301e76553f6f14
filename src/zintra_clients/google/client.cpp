// The Google Gen AI client layer: options, the road every call takes (URL, auth headers, body,
// HTTP client per call, error mapping), Vertex AI access tokens, event streams and the model calls.
#include "zintra_clients/google/client.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "zintra_clients/google/config.hpp"
#include "zintra_clients/google/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/provider/sse_data.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_clients::google {

namespace pyfmt = zintra_core::pyfmt;

namespace {

using provider::env;

// True only for "true" in any letter case or "1". An unset variable and other texts, such as
// "yes", give false.
bool env_flag(const char* name) {
  auto value = env(name);
  if (!value) return false;
  std::string v = *value;
  // The cast to unsigned char matters: tolower has undefined behaviour for a negative char, which
  // a non-ASCII byte can be.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

// Adds a slash only where there is none at the end, so it can be applied twice without harm. An
// empty string becomes "/".
std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// The SDK's timeout (milliseconds; unset or not positive: none) in seconds.
std::optional<double> timeout_seconds(std::optional<double> milliseconds) {
  // 2500 gives 2.5 seconds. NaN, infinity, zero, negative values and anything from 1e12 up count
  // as no timeout, which also bounds the number that timeouts_of converts to a Duration.
  if (milliseconds && std::isfinite(*milliseconds) && *milliseconds > 0 && *milliseconds < 1e12)
    return *milliseconds / 1000.0;
  return std::nullopt;
}

// Without a usable timeout, a year (8760 hours) stands in for "none". The same length applies to
// connect, read, write and pool separately; it is not a limit on their sum.
transport::Timeouts timeouts_of(std::optional<double> milliseconds) {
  transport::Duration d = std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  if (auto seconds = timeout_seconds(milliseconds))
    d = std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(*seconds));
  return {.connect = d, .read = d, .write = d, .pool = d};
}

// A chunk that is an error object with an HTTP status as its code, which the SDKs raise.
bool is_chunk_error(const Json& chunk) {
  // Each key is looked up with contains first, because operator[] on a const Json needs the key to
  // exist. {"error": {"code": 503}} qualifies; the code "503" as a string, or 200, does not.
  const Json* error = chunk.is_object() && chunk.contains("error") ? &chunk["error"] : nullptr;
  return error && error->is_object() && error->contains("code") && (*error)["code"].is_number_integer() &&
         (*error)["code"].get<long long>() >= 400 && (*error)["code"].get<long long>() < 600;
}

// The Google wire on the shared request path: every request says JSON, then the configured
// headers, the server timeout, the credential (the access token on Vertex AI, else the key) and
// the endpoint's headers. Calls take no keyword arguments; failures from 300 on.
class GoogleWire final : public provider::Layer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  // A request with its own full URL goes there and ignores the root. Otherwise root and path are
  // joined with nothing between them, so the root must end in "/", as the Client constructor makes
  // sure.
  std::string url(const provider::ApiRequest& api, const std::string& api_root) const override {
    return api.url ? *api.url : api_root + api.path;
  }
  void write_headers(transport::Headers& h, const provider::ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions& options, provider::CallState& state) const override {
    h.set("Content-Type", "application/json");
    for (const auto& [name, value] : options.default_headers) h.set(name, value);
    // The timeout is in seconds here and is rounded up: 1.2 is sent as 2, and a positive value
    // below one second is sent as 1, not 0.
    if (options.timeout)
      h.set("X-Server-Timeout", std::to_string(static_cast<long long>(std::ceil(*options.timeout))));
    // An empty credential is the signal for key authentication: credential_of returns one on the
    // Gemini API. Exactly one of the two headers is written here.
    if (!state.credential.empty()) {
      h.set("Authorization", "Bearer " + state.credential);
    } else {
      h.set("x-goog-api-key", options.api_key ? options.api_key->get_secret_value() : std::string());
    }
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }
  // Empty on purpose of the override: write_headers has already set the JSON content type, before
  // the configured headers.
  void write_content_type(transport::Headers&, std::string_view) const override {}
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    return make_status_error(response, secrets);
  }
  // An error object in place of a stream is raised as the same object in a chunk would be.
  ExternalError not_event_stream(const provider::NonStreamReply& what, const provider::Secrets& secrets) const override {
    // Only an error object whose code is from 400 to 599 gets the chunk error. Any other body that
    // is not a stream falls through to the base layer's error.
    if (std::optional<Json> body = provider::json_error_object(what.reply); body && is_chunk_error(*body))
      return make_chunk_error(*body, secrets);
    return Layer::not_event_stream(what, secrets);
  }
};

// Shared by every client and by the event streams, which also take the layer. A static object
// outlives them in normal use.
const GoogleWire& wire() {
  static const GoogleWire layer;
  return layer;
}

}  // namespace

// Reads the options from a mapping as a strict model would: null gives the defaults, a wrong type
// or an unknown key raises a validation error that names the field. Both snake_case and camelCase
// spellings are accepted; if a mapping has both, the one visited last wins.
HttpOptions HttpOptions::from_json(const Json& value) {
  HttpOptions out;
  if (value.is_null()) return out;
  if (!value.is_object())
    zintra_core::types::raise_validation_error("HttpOptions", "", "model_type",
                                               "Input should be a valid dictionary or instance of HttpOptions", value);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // Shared by the text fields. Null means unset, so the later fallback to the environment or the
    // default still applies.
    auto text = [&]() -> std::optional<std::string> {
      if (v.is_null()) return std::nullopt;
      if (!v.is_string())
        zintra_core::types::raise_validation_error("HttpOptions", key, "string_type", "Input should be a valid string", v);
      return v.get<std::string>();
    };
    if (key == "base_url" || key == "baseUrl") {
      out.base_url = text();
    } else if (key == "api_version" || key == "apiVersion") {
      out.api_version = text();
    } else if (key == "timeout") {
      if (v.is_null()) continue;
      if (!v.is_number())
        zintra_core::types::raise_validation_error("HttpOptions", key, "int_type", "Input should be a valid integer", v);
      // Any JSON number passes, fractions included. It is kept in milliseconds and unchecked for
      // range; timeout_seconds decides later whether it counts.
      out.timeout = v.get<double>();
    } else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object())
        zintra_core::types::raise_validation_error("HttpOptions", key, "dict_type", "Input should be a valid dictionary", v);
      // A header value that is not a string is sent as its JSON text: 5 becomes "5" and true
      // becomes "true".
      for (auto h = v.begin(); h != v.end(); ++h)
        out.headers.emplace_back(h.key(), h.value().is_string() ? h.value().get<std::string>() : h.value().dump());
    } else {
      zintra_core::types::raise_validation_error("HttpOptions", key, "extra_forbidden", "Extra inputs are not permitted", v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The client

struct Client::Impl {
  // Also holds what the constructor resolved: project, location and API key are written back here,
  // so Client::options() shows the values in use.
  ClientOptions options;
  bool vertexai = false;
  // The prefix of every request path, ending in "/". On Vertex AI it includes the project and the
  // location; on the Gemini API it stops after the version.
  std::string api_root;
  std::string base_url;     // with a trailing "/"
  std::string api_version;

  // Vertex AI access tokens; made with the client.
  std::shared_ptr<ServiceAccountTokenSource> tokens;

  // The shared request path, made once the mode and the API root are known.
  std::optional<provider::ClientCore> core;
};

// Settles the mode first, then the credentials and URLs for that mode, and builds the request core
// last, since the core needs the finished root. A missing setting throws here, before any request
// can be made.
Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  ClientOptions& o = s.options;
  o = std::move(options);
  // An explicit option wins over the environment, also when it is false.
  s.vertexai = o.vertexai ? *o.vertexai : env_flag("GOOGLE_GENAI_USE_VERTEXAI");
  if (s.vertexai) {
    // The environment is asked only when the option is unset. A project given as an empty string
    // is therefore not replaced and fails the check below, while an empty location becomes
    // "global".
    if (!o.project) o.project = env("GOOGLE_CLOUD_PROJECT");
    if (!o.location) o.location = env("GOOGLE_CLOUD_LOCATION");
    if (!o.location || o.location->empty()) o.location = "global";
    if (!o.project || o.project->empty())
      throw zintra_core::ValueError(
          "Project and location or API key must be set when using the Vertex AI API.");
    if (!o.credentials && !o.token_source)
      throw zintra_core::ValueError(
          "Service-account credentials must be given when using the Vertex AI API: no ambient credentials are "
          "looked for.");
    // The base URL comes from the HTTP options, else the environment, else the location. "global"
    // has a host without a prefix; a region such as europe-west4 is put in front of the host name
    // with a hyphen.
    std::string base;
    if (o.http_options.base_url) {
      base = *o.http_options.base_url;
    } else if (auto from_env = env("GOOGLE_VERTEX_BASE_URL")) {
      base = *from_env;
    } else if (*o.location == "global") {
      base = "https://aiplatform.googleapis.com/";
    } else {
      base = "https://" + *o.location + "-aiplatform.googleapis.com/";
    }
    std::string version = o.http_options.api_version.value_or(kVertexApiVersion);
    s.base_url = with_slash(base);
    s.api_version = version;
    // Project and location are quoted as single path segments, so a slash in one cannot add a
    // level. With version "v1", project "demo" and location "global", the part after the base is
    // v1/projects/demo/locations/global/.
    s.api_root = with_slash(with_slash(base) + version) + "projects/" + transport::quote_path_segment(*o.project) +
                 "/locations/" + transport::quote_path_segment(*o.location) + "/";
    // A token source given by the caller takes precedence over credentials. Otherwise one is made
    // that shares the client's HTTP client, transport, timeouts and clock.
    s.tokens = o.token_source ? o.token_source
                              : std::make_shared<ServiceAccountTokenSource>(
                                    o.credentials, TokenSourceOptions{.http_client = o.http_client,
                                                                      .transport = o.transport,
                                                                      .timeouts = timeouts_of(o.http_options.timeout),
                                                                      .clock = o.clock});
  } else {
    o.api_key = provider::resolve_api_key(std::move(o.api_key), {"GOOGLE_API_KEY", "GEMINI_API_KEY"});
    // A key that is present but empty counts as missing, so the failure comes at construction and
    // not with the first call.
    if (!o.api_key || o.api_key->get_secret_value().empty())
      throw zintra_core::ValueError(std::string(errors::missing_api_key::kGoogle));
    std::string base = o.http_options.base_url ? *o.http_options.base_url
                                               : env("GOOGLE_GEMINI_BASE_URL").value_or(kGeminiBaseUrl);
    s.base_url = with_slash(base);
    s.api_version = o.http_options.api_version.value_or(kGeminiApiVersion);
    s.api_root = with_slash(s.base_url + s.api_version);
  }
  // On Vertex AI the core gets no API key, because each call brings an access token instead. The
  // timeout changes from milliseconds to seconds on the way in.
  s.core.emplace(wire(),
                 provider::ClientOptions{.api_key = s.vertexai ? std::nullopt : o.api_key,
                                         .timeout = timeout_seconds(o.http_options.timeout),
                                         .max_retries = 0,
                                         .default_headers = o.http_options.headers,
                                         .http_client = o.http_client,
                                         .transport = o.transport},
                 s.api_root);
}

Client::~Client() = default;

// Builds the options from Python-style keywords. Names outside the list are refused first;
// settings that stay unset are resolved by the constructor.
std::unique_ptr<Client> Client::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("Client.__init__", {"vertexai", "api_key", "credentials", "project", "location", "debug_config",
                                         "http_options", "http_client"});
  ClientOptions o;
  auto text = [&](const char* key) { return provider::text_kwarg(kwargs, key); };
  // Uses Python's truth rules, so 0 and an empty string mean false. Null leaves the option unset,
  // and the environment variable then decides.
  if (auto v = kwargs.find("vertexai"); v && !v->is_null()) o.vertexai = pyfmt::truthy(*v);
  provider::read_api_key_kwarg(kwargs, o.api_key);
  if (auto credentials = kwargs.handle<std::shared_ptr<const ServiceAccountSigner>>("credentials"))
    o.credentials = *credentials;
  o.project = text("project");
  o.location = text("location");
  // A ready HttpOptions object is tried first and copied as it is; only a plain mapping goes
  // through the validation in from_json.
  if (auto options = kwargs.handle<HttpOptions>("http_options")) {
    o.http_options = *options;
  } else if (auto mapping = kwargs.find("http_options")) {
    o.http_options = HttpOptions::from_json(*mapping);
  }
  provider::read_http_client_kwarg(kwargs, o.http_client);
  return std::make_unique<Client>(std::move(o));
}

// These five getters read what the constructor settled. The references point into the shared Impl
// and must not be used after it is gone.
bool Client::vertexai() const noexcept { return impl_->vertexai; }
const ClientOptions& Client::options() const noexcept { return impl_->options; }
const std::string& Client::api_root() const noexcept { return impl_->api_root; }
const std::string& Client::base_url() const noexcept { return impl_->base_url; }
const std::string& Client::api_version() const noexcept { return impl_->api_version; }

// Keeps only the path and query of url and puts them on the scheme and host of the configured
// base. A path in the base itself is not added, and a fragment is dropped: path "/v1/op" with
// query "a=1" gives the base's origin followed by /v1/op?a=1.
std::string Client::on_base_origin(const std::string& url) const {
  transport::SplitResult target = transport::urlsplit(url);
  transport::SplitResult base = transport::urlsplit(impl_->base_url);
  // The path must start with "/" to follow the host, so an empty one becomes "/" and a relative
  // one gets a slash in front.
  std::string path = target.path.empty() ? "/" : target.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string out = base.scheme + "://" + base.netloc + path;
  if (!target.query.empty()) out += "?" + target.query;
  return out;
}

namespace {

// The segments of `path` appended to `out`, each after a "/" (none before the first of `out`),
// each percent-encoded: a name cannot add a query, a fragment or a step up the path. A segment of
// characters the encoding keeps (most names) is taken as it is.
void append_path_segments(std::string& out, std::string_view path, const std::string& model) {
  // Colon and at sign stay as they are, besides letters, digits and the four marks tested below.
  // The quoting call gets the same set, so both branches agree on these two.
  constexpr std::string_view kSafe = ":@";
  auto kept = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~' || kSafe.find(c) != std::string_view::npos;
  };
  for (std::string_view rest = path;;) {
    const std::size_t end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    // Refuses "a//b" as well as "." and "..", which could change the level of the path. The error
    // shows the whole model name, not just the segment.
    if (segment.empty() || segment == "." || segment == "..")
      throw zintra_core::ValueError("Invalid model name: " + pyfmt::repr(model) + ".");
    if (!out.empty()) out += '/';
    if (std::all_of(segment.begin(), segment.end(), kept)) {
      out += segment;
    } else {
      // "my model" becomes "my%20model". A percent sign is not in the kept set either, so text
      // that looks already encoded is encoded again and stays literal.
      out += transport::quote(segment, kSafe);
    }
    // The end is tested after the segment is appended. For "a/" the loop therefore runs once more
    // on an empty rest, and the name is refused.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// The model's path (see Client::model_path) appended to `out`, which holds nothing or a path.
void append_model_path(std::string& out, const std::string& model, bool vertexai) {
  // Maps the accepted spellings of a model name to a path. A name that already starts with a known
  // collection is kept; others get the prefix of the mode. Every part goes through
  // append_path_segments, so it is checked and encoded whichever case applies.
  if (model.empty()) throw zintra_core::ValueError("model is required.");
  const std::string_view name = model;
  if (vertexai) {
    if (name.starts_with("publishers/") || name.starts_with("projects/") || name.starts_with("models/")) {
      append_path_segments(out, name, model);
    } else if (auto slash = name.find('/'); slash != std::string_view::npos) {
      // "publisher/model": publishers/{publisher}/models/{model}.
      append_path_segments(out, "publishers", model);
      // "acme/m1" becomes publishers/acme/models/m1. Only the first slash splits, so further ones
      // stay in the model part; a leading slash leaves an empty publisher, which is refused.
      append_path_segments(out, name.substr(0, slash), model);
      append_path_segments(out, "models", model);
      append_path_segments(out, name.substr(slash + 1), model);
    } else {
      // A bare name such as "m1" becomes publishers/google/models/m1.
      append_path_segments(out, "publishers/google/models", model);
      append_path_segments(out, name, model);
    }
  } else {
    // "m1" becomes models/m1, while "tunedModels/t1" and "models/m1" are taken without a second
    // prefix.
    if (!name.starts_with("models/") && !name.starts_with("tunedModels/")) append_path_segments(out, "models", model);
    append_path_segments(out, name, model);
  }
}

}  // namespace

std::string Client::model_path(const std::string& model) const {
  std::string out;
  append_model_path(out, model, impl_->vertexai);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The road of a call

namespace {

// The access token a Vertex AI call carries; none on the Gemini API (the key goes instead).
Task<std::string> credential_of(Client::Impl& s) {
  // The empty string makes the wire send the API key header. Past this line tokens is set, since
  // the constructor fills it for each Vertex AI client.
  if (!s.vertexai) co_return std::string();
  auto fetching = s.tokens->token();
  co_return co_await std::move(fetching);
}

}  // namespace

Task<std::string> Client::access_token() {
  // The copy of the shared pointer lives in the coroutine and keeps the Impl alive while the token
  // is fetched, even if the client is destroyed meanwhile.
  std::shared_ptr<Impl> keep = impl_;
  auto fetching = credential_of(*keep);
  co_return co_await std::move(fetching);
}

namespace {

// The token is fetched before the request is handed to the core. The Impl is taken by reference
// and not kept alive here, so the client must outlive the task.
Task<transport::Response> send_with_token(Client::Impl& s, Client::ApiRequest api) {
  auto fetching = credential_of(s);
  std::string bearer = co_await std::move(fetching);
  auto pending = s.core->send(std::move(api), std::move(bearer));
  co_return co_await std::move(pending);
}

}  // namespace

// Not a coroutine itself: it returns the task of the path it picks, which spares a Gemini API call
// an extra coroutine.
Task<transport::Response> Client::send(ApiRequest api) {
  // Only Vertex AI fetches a token first; a Gemini API call goes straight to the request path.
  if (!impl_->vertexai) return impl_->core->send(std::move(api));
  return send_with_token(*impl_, std::move(api));
}

struct GenerateContentStream::State {
  // Members are destroyed in reverse order, so the events, which own the open body, go before the
  // client they read through.
  std::shared_ptr<transport::HttpClient> client;  // declared first: outlives the stream over it
  provider::SseData events;  // with the reply's head (for the error of a cut stream) and secrets
};

GenerateContentStream::GenerateContentStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GenerateContentStream::~GenerateContentStream() = default;

namespace {

// Every event with data is a chunk.
constexpr auto every_chunk = [](const transport::SseEventView&) { return true; };

}  // namespace

// The three readers below draw on the same event source with the same filter, so each event is
// handed out once, whichever is called. This one cannot suspend; next_data_view can wait, and
// next_data gives an owned string.
std::optional<std::string_view> GenerateContentStream::try_next_data_view() { return state_->events.try_next(every_chunk); }

Task<std::optional<std::string_view>> GenerateContentStream::next_data_view() { return state_->events.next(every_chunk); }

Task<std::optional<std::string>> GenerateContentStream::next_data() { return state_->events.next_text(every_chunk); }

// Callers that read the raw data themselves need this step too: an error object arrives as
// ordinary event data and is recognised only here.
Json GenerateContentStream::parse_data(std::string_view data) {
  Json chunk = zintra_core::text::json_loads(data);
  // An error object ends the stream, as the SDKs raise it.
  if (is_chunk_error(chunk)) {
    // The stream is ended before the throw, so a caller that catches the error does not go on
    // reading after it.
    state_->events.end();
    throw make_chunk_error(chunk, state_->events.secrets());
  }
  return chunk;
}

// Builds the error for a cut stream from the number of events seen and the request's method and
// URL, which the stored reply head supplies.
void GenerateContentStream::raise_incomplete() const {
  const provider::SseData& events = state_->events;
  provider::raise_cut_stream(error_family(), "a chunk with a finish reason", events.events(), events.head().method,
                             events.head().url);
}

// Null means that the events have run out. Whether a finish reason was seen is not checked here;
// raise_incomplete is there for a caller that finds it missing.
Task<std::optional<Json>> GenerateContentStream::next() {
  auto pending = next_data();
  std::optional<std::string> data = co_await std::move(pending);
  if (!data) co_return std::nullopt;
  co_return parse_data(*data);
}

Task<std::unique_ptr<GenerateContentStream>> Client::send_stream(ApiRequest api) {
  // This query parameter asks the service for server-sent events, and the format set next tells
  // the core what kind of reply to expect. Both must be in place before the request is moved into
  // open.
  api.query.emplace_back("alt", "sse");
  api.stream_format = provider::StreamFormat::server_sent_events;
  auto fetching = credential_of(*impl_);
  std::string bearer = co_await std::move(fetching);
  auto opening = impl_->core->open(std::move(api), std::move(bearer));
  provider::OpenedBody opened = co_await std::move(opening);
  auto state = std::make_unique<GenerateContentStream::State>();
  state->client = std::move(opened.client);
  // The head is taken while opened still owns the body; the SseStream made below takes the body
  // over. The client and the secrets move into the state as well, so the stream can outlast this
  // coroutine.
  transport::Response head = opened.body->head();
  state->events = provider::SseData(wire(), std::move(head), std::move(opened.secrets),
                                    std::make_unique<transport::SseStream>(std::move(opened.body)));
  co_return std::make_unique<GenerateContentStream>(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// client.aio.models

namespace {

// A generate-content request of `model`, built when the call is made: the configuration is read
// then, not kept for the reply.
Client::ApiRequest generate_content_request(Client& client, const std::string& model, const char* method,
                                            Json contents, const Kwargs& config) {
  std::string path;
  // Room for the prefix and the method, to avoid growing the string: the longest prefix for a bare
  // name, publishers/google/models/, has 25 characters and :streamGenerateContent has 22, so 47 of
  // the 64 are used.
  path.reserve(model.size() + 64);
  append_model_path(path, model, client.vertexai());
  // The method is appended after the name has been checked and encoded, so its colon is not
  // treated as part of the name.
  path += method;
  return Client::ApiRequest{.method = "POST", .path = std::move(path),
                            .body = build_generate_content_body(std::move(contents), config, client.vertexai())};
}

// Gives the reply's JSON text unparsed, for callers that read it in their own way.
Task<std::string> body_of(Client& client, Client::ApiRequest api) {
  auto pending = client.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

// Client is taken by reference, here as in the two helpers beside it, so it must live until the
// task is done. The request is owned by the coroutine.
Task<Json> json_of(Client& client, Client::ApiRequest api) {
  auto pending = client.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads_bytes(response.body);
}

Task<std::unique_ptr<GenerateContentStream>> stream_of(Client& client, Client::ApiRequest api) {
  auto pending = client.send_stream(std::move(api));
  auto chunks = co_await std::move(pending);
  co_return chunks;
}

}  // namespace

// Not a coroutine: the request is built before the task is returned. The references to model and
// config are needed only during the call, and an invalid model name throws from the call itself,
// not from the await.
Task<Json> AsyncModels::generate_content(const std::string& model, Json contents, const Kwargs& config) {
  return json_of(client_, generate_content_request(client_, model, ":generateContent", std::move(contents), config));
}

Task<std::string> AsyncModels::generate_content_text(const std::string& model, Json contents, const Kwargs& config) {
  return body_of(client_, generate_content_request(client_, model, ":generateContent", std::move(contents), config));
}

// Uses the streaming method of the same request builder. The task yields the stream once it is
// open; the chunks are then read through its own methods.
Task<std::unique_ptr<GenerateContentStream>> AsyncModels::generate_content_stream(const std::string& model,
                                                                                  Json contents, const Kwargs& config) {
  return stream_of(client_,
                   generate_content_request(client_, model, ":streamGenerateContent", std::move(contents), config));
}

// A coroutine, unlike the generate calls, so it takes the model by value to own it across the
// await. The contents go into the body as given, without build_generate_content_body.
Task<Json> AsyncModels::count_tokens(std::string model, Json contents) {
  Json body = Json::object();
  body["contents"] = std::move(contents);
  Client::ApiRequest api{.method = "POST", .path = client_.model_path(model) + ":countTokens", .body = std::move(body)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads_bytes(response.body);
}

// Fetches the model's own resource: a GET on the bare model path, with no method suffix and no
// body.
Task<Json> AsyncModels::get(std::string model) {
  Client::ApiRequest api{.method = "GET", .path = client_.model_path(model)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads_bytes(response.body);
}

}  // namespace zintra_clients::google
