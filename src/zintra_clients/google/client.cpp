// The Google Gen AI client layer: options, the road every call takes (URL, auth headers, body,
// HTTP client per call, error mapping), Vertex AI access tokens, event streams and the model calls.
#include "zintra_clients/google/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "zintra_clients/google/config.hpp"
#include "zintra_clients/google/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_clients::google {

namespace pyfmt = zintra_core::pyfmt;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool env_flag(const char* name) {
  auto value = env(name);
  if (!value) return false;
  std::string v = *value;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

transport::Timeouts timeouts_of(std::optional<double> milliseconds) {
  transport::Duration d = std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  if (milliseconds && std::isfinite(*milliseconds) && *milliseconds > 0 && *milliseconds < 1e12)
    d = std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double, std::milli>(*milliseconds));
  return {.connect = d, .read = d, .write = d, .pool = d};
}

}  // namespace

HttpOptions HttpOptions::from_json(const Json& value) {
  HttpOptions out;
  if (value.is_null()) return out;
  if (!value.is_object())
    zintra_core::types::raise_validation_error("HttpOptions", "", "model_type",
                                               "Input should be a valid dictionary or instance of HttpOptions", value);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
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
      out.timeout = v.get<double>();
    } else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object())
        zintra_core::types::raise_validation_error("HttpOptions", key, "dict_type", "Input should be a valid dictionary", v);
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
  ClientOptions options;
  bool vertexai = false;
  std::string api_root;
  std::string base_url;     // with a trailing "/"
  std::string api_version;
  std::string api_key;  // empty on Vertex AI

  // Vertex AI access tokens; made with the client.
  std::unique_ptr<ServiceAccountTokenSource> tokens;
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  ClientOptions& o = s.options;
  o = std::move(options);
  s.vertexai = o.vertexai ? *o.vertexai : env_flag("GOOGLE_GENAI_USE_VERTEXAI");
  if (s.vertexai) {
    if (!o.project) o.project = env("GOOGLE_CLOUD_PROJECT");
    if (!o.location) o.location = env("GOOGLE_CLOUD_LOCATION");
    if (!o.location || o.location->empty()) o.location = "global";
    if (!o.project || o.project->empty())
      throw zintra_core::ValueError(
          "Project and location or API key must be set when using the Vertex AI API.");
    if (!o.credentials)
      throw zintra_core::ValueError(
          "Service-account credentials must be given when using the Vertex AI API: no ambient credentials are "
          "looked for.");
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
    s.api_root = with_slash(with_slash(base) + version) + "projects/" + transport::quote_path_segment(*o.project) +
                 "/locations/" + transport::quote_path_segment(*o.location) + "/";
    s.tokens = std::make_unique<ServiceAccountTokenSource>(
        o.credentials, TokenSourceOptions{.http_client = o.http_client,
                                          .transport = o.transport,
                                          .timeouts = timeouts_of(o.http_options.timeout),
                                          .clock = o.clock});
  } else {
    if (!o.api_key) {
      if (auto key = env("GOOGLE_API_KEY")) {
        o.api_key = SecretStr(std::move(*key));
      } else if (auto gemini_key = env("GEMINI_API_KEY")) {
        o.api_key = SecretStr(std::move(*gemini_key));
      }
    }
    if (!o.api_key || o.api_key->get_secret_value().empty())
      throw zintra_core::ValueError(
          "Missing key inputs argument! To use the Google AI API, provide (`api_key`) arguments. To use the Google "
          "Cloud API, provide (`vertexai`, `project` & `location`) arguments.");
    s.api_key = o.api_key->get_secret_value();
    std::string base = o.http_options.base_url ? *o.http_options.base_url
                                               : env("GOOGLE_GEMINI_BASE_URL").value_or(kGeminiBaseUrl);
    s.base_url = with_slash(base);
    s.api_version = o.http_options.api_version.value_or(kGeminiApiVersion);
    s.api_root = with_slash(s.base_url + s.api_version);
  }
}

Client::~Client() = default;

std::unique_ptr<Client> Client::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("Client.__init__", {"vertexai", "api_key", "credentials", "project", "location", "debug_config",
                                         "http_options", "http_client"});
  ClientOptions o;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = kwargs.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw zintra_core::TypeError(std::string(key) + " must be a string, not " + v->type_name());
    return v->get<std::string>();
  };
  if (auto v = kwargs.find("vertexai"); v && !v->is_null()) o.vertexai = pyfmt::truthy(*v);
  if (auto key = text("api_key")) o.api_key = SecretStr(std::move(*key));
  if (auto credentials = kwargs.handle<std::shared_ptr<const ServiceAccountSigner>>("credentials"))
    o.credentials = *credentials;
  o.project = text("project");
  o.location = text("location");
  if (auto options = kwargs.handle<HttpOptions>("http_options")) {
    o.http_options = *options;
  } else if (auto mapping = kwargs.find("http_options")) {
    o.http_options = HttpOptions::from_json(*mapping);
  }
  if (auto client = kwargs.handle<std::shared_ptr<transport::HttpClient>>("http_client")) o.http_client = *client;
  return std::make_unique<Client>(std::move(o));
}

bool Client::vertexai() const noexcept { return impl_->vertexai; }
const ClientOptions& Client::options() const noexcept { return impl_->options; }
const std::string& Client::api_root() const noexcept { return impl_->api_root; }
const std::string& Client::base_url() const noexcept { return impl_->base_url; }
const std::string& Client::api_version() const noexcept { return impl_->api_version; }

std::string Client::on_base_origin(const std::string& url) const {
  transport::SplitResult target = transport::urlsplit(url);
  transport::SplitResult base = transport::urlsplit(impl_->base_url);
  std::string path = target.path.empty() ? "/" : target.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string out = base.scheme + "://" + base.netloc + path;
  if (!target.query.empty()) out += "?" + target.query;
  return out;
}

std::string Client::model_path(const std::string& model) const {
  if (model.empty()) throw zintra_core::ValueError("model is required.");
  std::string path;
  if (impl_->vertexai) {
    if (model.starts_with("publishers/") || model.starts_with("projects/") || model.starts_with("models/")) {
      path = model;
    } else if (auto slash = model.find('/'); slash != std::string::npos) {
      path = "publishers/" + model.substr(0, slash) + "/models/" + model.substr(slash + 1);
    } else {
      path = "publishers/google/models/" + model;
    }
  } else {
    path = model.starts_with("models/") || model.starts_with("tunedModels/") ? model : "models/" + model;
  }
  // Each segment percent-encoded: a name cannot add a query, a fragment or a step up the path.
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..")
      throw zintra_core::ValueError("Invalid model name: " + pyfmt::repr(model) + ".");
    if (!out.empty()) out += '/';
    out += transport::quote(segment, ":@");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The road of a call

namespace {

struct Prepared {
  transport::Request request;
  std::shared_ptr<transport::HttpClient> client;
  std::string bearer;  // the access token sent, blanked from errors
};

}  // namespace

static Task<Prepared> prepare(Client::Impl& s, Client::ApiRequest& api, bool stream) {
  auto executor = co_await boost::asio::this_coro::executor;
  Prepared out;
  transport::Request& req = out.request;
  req.method = api.method;
  req.url = api.url ? *api.url : s.api_root + api.path;
  std::vector<std::pair<std::string, std::string>> query = api.query;
  if (stream) query.emplace_back("alt", "sse");
  if (!query.empty()) req.url += (req.url.find('?') == std::string::npos ? "?" : "&") + transport::urlencode(query);
  transport::Headers& h = req.headers;
  h.set("Content-Type", "application/json");
  for (const auto& [name, value] : s.options.http_options.headers) h.set(name, value);
  const std::optional<double>& timeout = s.options.http_options.timeout;
  if (timeout && *timeout > 0) h.set("X-Server-Timeout", std::to_string(static_cast<long long>(std::ceil(*timeout / 1000))));
  if (s.vertexai) {
    auto fetching = s.tokens->token();
    out.bearer = co_await std::move(fetching);
    h.set("Authorization", "Bearer " + out.bearer);
  } else {
    h.set("x-goog-api-key", s.api_key);
  }
  for (const auto& [name, value] : api.headers) h.set(name, value);
  if (api.raw_body) {
    req.body = std::move(*api.raw_body);
  } else if (api.body) {
    req.body = api.body->dump();
  }
  req.timeouts = timeouts_of(timeout);
  out.client = s.options.http_client;
  if (!out.client) {
    transport::ClientOptions transport_options = s.options.transport;
    transport_options.timeouts = *req.timeouts;
    out.client = std::make_shared<transport::HttpClient>(executor, std::move(transport_options));
  }
  co_return out;
}

Task<transport::Response> Client::send(ApiRequest api) {
  auto preparing = prepare(*impl_, api, false);
  Prepared p = co_await std::move(preparing);
  auto pending = p.client->send(std::move(p.request));
  transport::Response response = co_await std::move(pending);
  if (response.status_code >= 300) throw make_status_error(response, {impl_->api_key, p.bearer});
  co_return response;
}

struct GenerateContentStream::State {
  std::shared_ptr<transport::HttpClient> client;  // declared first: outlives the stream over it
  std::unique_ptr<transport::SseStream> events;
  std::string api_key;
  std::string bearer;
  bool ended = false;
};

GenerateContentStream::GenerateContentStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GenerateContentStream::~GenerateContentStream() = default;

std::optional<std::string_view> GenerateContentStream::try_next_data_view() {
  while (!state_->ended) {
    std::optional<transport::SseEventView> event = state_->events->try_next_view();
    if (!event) break;
    if (!event->data.empty()) return event->data;  // else a keep-alive
  }
  return std::nullopt;
}

Task<std::optional<std::string_view>> GenerateContentStream::next_data_view() {
  while (!state_->ended) {
    auto pending = state_->events->next_view();
    std::optional<transport::SseEventView> event = co_await std::move(pending);
    if (!event) break;
    if (!event->data.empty()) co_return event->data;  // else a keep-alive
  }
  state_->ended = true;
  state_->events.reset();
  co_return std::nullopt;
}

Task<std::optional<std::string>> GenerateContentStream::next_data() {
  auto pending = next_data_view();
  std::optional<std::string_view> data = co_await std::move(pending);
  if (!data) co_return std::nullopt;
  co_return std::string(*data);
}

Json GenerateContentStream::parse_data(std::string_view data) {
  Json chunk = zintra_core::text::json_loads(data);
  // An error object with an HTTP status as its code ends the stream, as the SDKs raise it.
  if (const Json* error = chunk.is_object() && chunk.contains("error") ? &chunk["error"] : nullptr;
      error && error->is_object() && error->contains("code") && (*error)["code"].is_number_integer() &&
      (*error)["code"].get<long long>() >= 400 && (*error)["code"].get<long long>() < 600) {
    state_->ended = true;
    throw make_chunk_error(chunk, {state_->api_key, state_->bearer});
  }
  return chunk;
}

Task<std::optional<Json>> GenerateContentStream::next() {
  auto pending = next_data();
  std::optional<std::string> data = co_await std::move(pending);
  if (!data) co_return std::nullopt;
  co_return parse_data(*data);
}

Task<std::unique_ptr<GenerateContentStream>> Client::send_stream(ApiRequest api) {
  auto preparing = prepare(*impl_, api, true);
  Prepared p = co_await std::move(preparing);
  auto pending = p.client->stream(std::move(p.request));
  std::unique_ptr<transport::ResponseStream> body = co_await std::move(pending);
  if (body->status_code() >= 300) {
    // The error body is read whole, as the SDK reads it before raising.
    auto reading = body->read_all();
    transport::Response response = co_await std::move(reading);
    throw make_status_error(response, {impl_->api_key, p.bearer});
  }
  auto state = std::make_unique<GenerateContentStream::State>();
  state->client = std::move(p.client);
  state->events = std::make_unique<transport::SseStream>(std::move(body));
  state->api_key = impl_->api_key;
  state->bearer = std::move(p.bearer);
  co_return std::make_unique<GenerateContentStream>(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// client.aio.models

Task<Json> AsyncModels::generate_content(std::string model, Json contents, Kwargs config) {
  Client::ApiRequest api{.method = "POST", .path = client_.model_path(model) + ":generateContent",
                         .body = build_generate_content_body(std::move(contents), config, client_.vertexai())};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads(response.body);
}

Task<std::unique_ptr<GenerateContentStream>> AsyncModels::generate_content_stream(std::string model, Json contents,
                                                                                  Kwargs config) {
  Client::ApiRequest api{.method = "POST", .path = client_.model_path(model) + ":streamGenerateContent",
                         .body = build_generate_content_body(std::move(contents), config, client_.vertexai())};
  auto pending = client_.send_stream(std::move(api));
  auto chunks = co_await std::move(pending);
  co_return chunks;
}

Task<Json> AsyncModels::count_tokens(std::string model, Json contents) {
  Json body = Json::object();
  body["contents"] = std::move(contents);
  Client::ApiRequest api{.method = "POST", .path = client_.model_path(model) + ":countTokens", .body = std::move(body)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads(response.body);
}

Task<Json> AsyncModels::get(std::string model) {
  Client::ApiRequest api{.method = "GET", .path = client_.model_path(model)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads(response.body);
}

}  // namespace zintra_clients::google
