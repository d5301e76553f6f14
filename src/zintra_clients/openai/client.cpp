// The core of the OpenAI client layer: its options and head fields on the shared request path
// (provider/client.hpp), its event streams and the Responses and Chat Completions calls.
#include "zintra_clients/openai/client.hpp"

#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/provider/sse_data.hpp"
#include "zintra_core/json_teardown.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::openai {

namespace pyfmt = zintra_core::pyfmt;
using transport::Headers;

namespace {

// The OpenAI wire on the shared request path. The core's default headers are the head every call
// starts from (Accept, Authorization, organization, project, the caller's defaults), made once by
// the client; the endpoint's own headers (OpenAI-Beta, a download's Accept) follow.
class OpenAIWire final : public provider::Layer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  void write_headers(Headers& headers, const ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions& options, provider::CallState&) const override {
    for (const auto& [name, value] : options.default_headers) headers.add(name, value);
    for (const auto& [name, value] : api.headers) headers.set(name, value);
  }
  // The authorizations of a body's MCP tools and the credentials in their servers' URLs, which a
  // server may repeat in an error.
  void add_body_secrets(const Json& body, provider::Secrets& secrets) const override {
    auto tools = body.find("tools");
    if (tools == body.end() || !tools->is_array()) return;
    for (const auto& tool : *tools) {
      if (!tool.is_object()) continue;
      auto authorization = tool.find("authorization");
      if (authorization != tool.end() && authorization->is_string()) secrets.add(authorization->get_ref<const std::string&>());
      auto server_url = tool.find("server_url");
      if (server_url != tool.end() && server_url->is_string())
        for (const auto& secret : zintra_core::text::url_secrets(server_url->get_ref<const std::string&>()))
          secrets.add(secret.get_secret_value());
      auto headers = tool.find("headers");
      if (headers != tool.end() && headers->is_object())
        for (const auto& [name, value] : headers->items())
          if (value.is_string() && zintra_core::text::names_credential(name)) secrets.add(value.get_ref<const std::string&>());
    }
  }
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    return make_status_error(response, secrets);
  }
  // A JSON error in place of a stream is raised as the same error in an event would be.
  ExternalError not_event_stream(const provider::NonStreamReply& what, const provider::Secrets& secrets) const override {
    if (std::optional<Json> data = provider::json_error_object(what.reply)) return make_stream_error(*data, secrets);
    return Layer::not_event_stream(what, secrets);
  }
};

const OpenAIWire& wire() {
  static const OpenAIWire layer;
  return layer;
}

// The options the shared path works from: the fixed head in place of the default headers.
provider::ClientOptions core_options(const ClientOptions& o, const Headers& fixed_headers) {
  provider::ClientOptions out{.api_key = o.api_key, .base_url = o.base_url, .timeout = o.timeout,
                              .max_retries = o.max_retries, .default_query = o.default_query,
                              .http_client = o.http_client, .transport = o.transport,
                              .max_download_bytes = o.max_download_bytes, .secrets = o.header_secrets};
  for (const auto& [name, value] : fixed_headers) out.default_headers.emplace_back(name, value);
  return out;
}

// The options as given, the environment filling what they leave out; no key at all raises.
ClientOptions resolved(ClientOptions o) {
  o.api_key = provider::resolve_api_key(std::move(o.api_key), {"OPENAI_API_KEY"}, /*empty_counts=*/true);
  if (!o.api_key) throw missing_api_key_error();
  if (!o.organization) o.organization = provider::env("OPENAI_ORG_ID", true);
  if (!o.project) o.project = provider::env("OPENAI_PROJECT_ID", true);
  if (!o.base_url) o.base_url = provider::env("OPENAI_BASE_URL", true);
  return o;
}

Headers fixed_headers_of(const ClientOptions& o) {
  Headers h;
  // The SDKs ask for JSON also when the reply is an event stream.
  h.set("Accept", "application/json");
  if (o.bearer_auth) h.set("Authorization", "Bearer " + o.api_key->get_secret_value());
  if (o.organization) h.set("OpenAI-Organization", *o.organization);
  if (o.project) h.set("OpenAI-Project", *o.project);
  for (const auto& [name, value] : o.default_headers) h.set(name, value);
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

// The layer never retries (the invoker's retry is the only one): its core has no retry policy,
// whatever `max_retries` says.
AsyncOpenAI::AsyncOpenAI(ClientOptions options)
    : options_(resolved(std::move(options))),
      fixed_headers_(fixed_headers_of(options_)),
      core_(wire(), core_options(options_, fixed_headers_), options_.base_url.value_or(kDefaultBaseUrl)) {}

std::unique_ptr<AsyncOpenAI> AsyncOpenAI::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncOpenAI.__init__", {"api_key", "organization", "project", "base_url", "timeout",
                                              "max_retries", "default_headers", "default_query", "http_client"});
  ClientOptions o;
  provider::read_api_key_kwarg(kwargs, o.api_key);
  o.organization = provider::text_kwarg(kwargs, "organization");
  o.project = provider::text_kwarg(kwargs, "project");
  o.base_url = provider::text_kwarg(kwargs, "base_url");
  provider::read_timeout_kwarg(kwargs, o.timeout);
  provider::read_max_retries_kwarg(kwargs, o.max_retries, /*honoured=*/false);
  provider::read_pairs_kwarg(kwargs, "default_headers", o.default_headers);
  provider::read_pairs_kwarg(kwargs, "default_query", o.default_query);
  provider::read_http_client_kwarg(kwargs, o.http_client);
  return std::make_unique<AsyncOpenAI>(std::move(o));
}

Task<void> AsyncOpenAI::close() {
  core_.close();
  co_return;
}

Task<transport::Response> AsyncOpenAI::send(ApiRequest api) { return core_.send(std::move(api)); }

// ---------------------------------------------------------------------------------------------
// Event streams

struct ResponseEventStream::State {
  std::shared_ptr<transport::HttpClient> client;  // declared first: outlives the stream over it
  provider::SseData events;  // with the reply's head (its headers, the request it answers) and secrets
  bool error_events_raise = false;
};

ResponseEventStream::ResponseEventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseEventStream::~ResponseEventStream() = default;

const transport::Headers& ResponseEventStream::headers() const noexcept { return state_->events.head().headers; }
bool ResponseEventStream::saw_done() const noexcept { return state_->events.saw_done(); }
void ResponseEventStream::raise_error_events() noexcept { state_->error_events_raise = true; }

void ResponseEventStream::raise_cut_short(std::string_view terminator) const {
  const provider::SseData& events = state_->events;
  provider::raise_cut_stream(error_family(), terminator, events.events(), events.head().method, events.head().url);
}

// An event with data the readers hand on; an "error" event raises when the stream asks for that.
bool ResponseEventStream::accept(const transport::SseEventView& event) {
  if (state_->error_events_raise && event.event == "error") {
    // The SDKs raise an "error" event: its data's "error" mapping, else the data itself.
    state_->events.end();
    Json data = zintra_core::text::json_loads(event.data);
    if (!(data.is_object() && data.contains("error"))) data = Json{{"error", std::move(data)}};
    throw make_stream_error(data, state_->events.secrets());
  }
  return true;
}

std::optional<std::string_view> ResponseEventStream::try_next_data_view() {
  return state_->events.try_next([this](const transport::SseEventView& event) { return accept(event); });
}

Task<std::optional<std::string_view>> ResponseEventStream::next_data_view() {
  return state_->events.next([this](const transport::SseEventView& event) { return accept(event); });
}

Task<std::optional<std::string>> ResponseEventStream::next_data() {
  return state_->events.next_text([this](const transport::SseEventView& event) { return accept(event); });
}

Json ResponseEventStream::parse_data(std::string_view text) {
  std::string known;
  return parse_data(text, known);
}

Json ResponseEventStream::parse_data(std::string_view text, std::string& known) {
  Json data = zintra_core::text::json_loads(text, known);
  if (data.is_object()) {
    auto it = data.find("error");
    if (it != data.end() && pyfmt::truthy(*it)) {
      state_->events.end();
      throw make_stream_error(data, state_->events.secrets());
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
  api.stream_format = provider::StreamFormat::server_sent_events;
  auto opening = core_.open(std::move(api));
  provider::OpenedBody opened = co_await std::move(opening);
  auto state = std::make_unique<ResponseEventStream::State>();
  state->client = std::move(opened.client);
  transport::Response head = opened.body->head();
  state->events = provider::SseData(
      wire(), std::move(head), std::move(opened.secrets),
      std::make_unique<transport::SseStream>(std::move(opened.body), transport::SseParserOptions{.done_sentinel = "[DONE]"}));
  co_return std::make_unique<ResponseEventStream>(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Responses

namespace {

using provider::refuse_collisions;

Json response_body(Json model, Json input, bool stream, std::size_t params) {
  Json body = Json::object();
  // Room for the call's parameters too: a growing ordered object copies its members (their keys
  // are const), the input among them.
  body.get_ref<Json::object_t&>().reserve(3 + params);
  body["model"] = std::move(model);
  body["input"] = std::move(input);
  body["stream"] = stream;
  return body;
}


// The request of a call whose parameters are all body members, written as text: the text the
// tree of response_body() with the parameters merged over it dumps, byte for byte ("model",
// "input", "stream", then each parameter in the caller's order; refuse_collisions has kept the
// three names out of them). The tree, its merge and its take-down after the reply are not made.
// Nullopt, for the tree to be sent, when a parameter is a call option, is held as a handle, has a
// name that would need an escape, or is "tools" (the layer reads the body's tools for their
// secrets), and when the model, the input written by `write_input` or a parameter holds a long
// string (sent from where it lies in the tree).
template <class WriteInput>
std::optional<std::string> plain_response_text(const Json& model, WriteInput write_input, const Kwargs& params) {
  using namespace std::literals;
  const Json& values = params.values();
  if (params.size() != values.size()) return std::nullopt;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string_view key = it.key();
    if (key == "extra_headers"sv || key == "extra_query"sv || key == "extra_body"sv || key == "timeout"sv ||
        key == "tools"sv)
      return std::nullopt;
    for (const char c : key)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' || c == '\\')
        return std::nullopt;
  }
  constexpr std::size_t kLong = zintra_core::text::kMinViewedJsonString;
  std::string text;
  // Room for a short call's body; under glibc's large-request size, whose allocation first
  // consolidates the heap's small free chunks.
  text.reserve(512);
  text += R"({"model":)";
  if (!zintra_core::text::dump_short_json_to(text, model, kLong)) return std::nullopt;
  text += R"(,"input":)";
  if (!write_input(text)) return std::nullopt;
  text += R"(,"stream":false)";
  for (auto it = values.begin(); it != values.end(); ++it) {
    text += ",\"";
    text += it.key();
    text += "\":";
    if (!zintra_core::text::dump_short_json_to(text, it.value(), kLong)) return std::nullopt;
  }
  text += '}';
  return text;
}

// The call of plain_response_text() sent with its text as the body; nullopt when the tree must be
// sent instead.
template <class WriteInput>
std::optional<Task<provider::WholeReply>> send_plain_text(provider::ClientCore& core, const Json& model,
                                                          WriteInput write_input, const Kwargs& params) {
  std::optional<std::string> text = provider::guard_memory(
      "sending a request or reading its reply", [&] { return plain_response_text(model, write_input, params); });
  if (!text) return std::nullopt;
  return core.send_keeping_secrets(ApiRequest{.method = "POST", .path = "responses",
                                              .raw_body = std::pair<std::string, std::string>("application/json", std::move(*text))});
}

}  // namespace

Task<Json> Responses::create(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncResponses.create", {"model", "input", "stream"});
  ApiRequest api{.method = "POST", .path = "responses", .body = response_body(std::move(model), std::move(input), false, params.size()),
                 .params = std::move(params)};
  auto pending = client_.core().send_json(std::move(api));
  co_return co_await std::move(pending);
}

Task<provider::WholeReply> Responses::create_reply(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncResponses.create", {"model", "input", "stream"});
  auto plain = send_plain_text(client_.core(), model, [&](std::string& out) {
    return zintra_core::text::dump_short_json_to(out, input, zintra_core::text::kMinViewedJsonString);
  }, params);
  if (plain) {
    zintra_core::tear_down(input);
    return std::move(*plain);
  }
  // Made in the argument's place: the request moves once, into the call's frame.
  const std::size_t count = params.size();
  return client_.core().send_keeping_secrets(ApiRequest{.method = "POST", .path = "responses",
                                                        .body = response_body(std::move(model), std::move(input), false, count),
                                                        .params = std::move(params)});
}

Task<provider::WholeReply> Responses::create_reply_text(Json model, std::string input, Kwargs params) {
  refuse_collisions(params, "AsyncResponses.create", {"model", "input", "stream"});
  auto plain = send_plain_text(client_.core(), model, [&](std::string& out) {
    out += input;
    return true;
  }, params);
  if (plain) {
    std::string().swap(input);
    return std::move(*plain);
  }
  // Parameters the text is not written for: the body as the tree, the input read back from its text.
  Json tree = provider::guard_memory("sending a request or reading its reply", [&] { return zintra_core::text::json_loads(input); });
  std::string().swap(input);
  return create_reply(std::move(model), std::move(tree), std::move(params));
}

Task<std::unique_ptr<ResponseEventStream>> Responses::create_stream(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncResponses.create", {"model", "input", "stream"});
  ApiRequest api{.method = "POST", .path = "responses", .body = response_body(std::move(model), std::move(input), true, params.size()),
                 .params = std::move(params)};
  auto pending = client_.send_stream(std::move(api));
  auto events = co_await std::move(pending);
  co_return events;
}

// ---------------------------------------------------------------------------------------------
// Chat Completions

namespace {

ApiRequest chat_request(std::optional<Json> model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncCompletions.create", {"model", "messages", "stream"});
  Json body = Json::object();
  // Room for the call's parameters too, so no growth copies the messages.
  body.get_ref<Json::object_t&>().reserve(3 + params.size());
  if (model) body["model"] = std::move(*model);
  body["messages"] = std::move(messages);
  body["stream"] = false;
  return ApiRequest{.method = "POST", .path = "chat/completions", .body = std::move(body), .params = std::move(params)};
}

}  // namespace

Task<Json> ChatCompletions::create(std::optional<Json> model, Json messages, Kwargs params) {
  auto pending = client_.core().send_json(chat_request(std::move(model), std::move(messages), std::move(params)));
  co_return co_await std::move(pending);
}

Task<std::string> ChatCompletions::create_text(std::optional<Json> model, Json messages, Kwargs params) {
  auto pending = client_.core().send(chat_request(std::move(model), std::move(messages), std::move(params)));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

Task<std::unique_ptr<ResponseEventStream>> ChatCompletions::create_stream(std::optional<Json> model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncCompletions.create", {"model", "messages", "stream"});
  Json body = Json::object();
  if (model) body["model"] = std::move(*model);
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
  auto pending = core_.send_json(std::move(api));
  co_return co_await std::move(pending);
}

Task<Json> AsyncOpenAI::post(std::string path, Json body, Kwargs params) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  ApiRequest api{.method = "POST", .path = std::move(path), .body = std::move(body), .params = std::move(params)};
  auto pending = core_.send_json(std::move(api));
  co_return co_await std::move(pending);
}

Task<Json> InputTokens::count(Json model, Json input, Kwargs params) {
  refuse_collisions(params, "AsyncInputTokens.count", {"model", "input"});
  Json body = Json::object();
  body["model"] = std::move(model);
  body["input"] = std::move(input);
  ApiRequest api{.method = "POST", .path = "responses/input_tokens", .body = std::move(body), .params = std::move(params)};
  auto pending = client_.core().send_json(std::move(api));
  co_return co_await std::move(pending);
}

}  // namespace zintra_clients::openai
