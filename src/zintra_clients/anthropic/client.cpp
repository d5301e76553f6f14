// The core of the Anthropic client layer: its options, head fields and retry policy on the shared
// request path (provider/client.hpp), and the Messages and Models calls. The event stream and its
// accumulation are in stream.cpp, the other beta resources in resources.cpp.
#include "zintra_clients/anthropic/client.hpp"

#include "stream_internal.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::anthropic {

namespace pyfmt = zintra_core::pyfmt;
using transport::Headers;

namespace {

// The `anthropic-beta` field of a list of betas: their texts joined with commas, empty ones left out.
std::string beta_header(const Json& betas) {
  std::string joined;
  for (const auto& beta : betas) {
    if (!joined.empty()) joined += ',';
    if (beta.is_string()) {
      joined += beta.get_ref<const std::string&>();
    } else {
      joined += provider::param_text(beta);
    }
  }
  return joined;
}

// The Anthropic wire on the shared request path: the key in `x-api-key`, one pinned API version,
// "betas" (a call option of this layer) as the `anthropic-beta` header, the endpoint's headers,
// then the default headers.
class AnthropicWire final : public provider::Layer {
 public:
  AnthropicWire() : provider::Layer({"betas"}) {}
  const provider::ErrorFamily& errors() const override { return error_family(); }
  // The SDK resolves the key per request: a client without one fails its calls, not its making.
  void check(const ApiRequest&, const provider::ClientOptions& options) const override {
    if (!options.api_key) raise_missing_api_key();
  }
  void write_headers(Headers& h, const ApiRequest& api, const provider::CallOptions& call,
                     const provider::ClientOptions& options, provider::CallState&) const override {
    // The fixed fields go into a head that is empty until here (the request path starts each one
    // anew): each is added without looking for an earlier one of its name.
    const bool fresh = h.empty();
    auto put = [&h, fresh](const char* name, std::string value) {
      if (fresh) {
        h.add(name, std::move(value));
      } else {
        h.set(name, std::move(value));
      }
    };
    h.set("Accept", "application/json");
    put("x-api-key", options.api_key->get_secret_value());
    put("anthropic-version", kApiVersion);
    if (auto betas = call.own.find("betas"); betas != call.own.end() && betas->is_array())
      put("anthropic-beta", beta_header(*betas));
    for (const auto& [name, value] : api.headers) h.set(name, value);
    for (const auto& [name, value] : options.default_headers) h.set(name, value);
  }
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    return make_status_error(response, secrets);
  }
  // An error body in place of a stream is raised as the stream's `event: error` with it would be
  // (its text past a byte-order mark that opens it, as the body's bytes are read).
  ExternalError not_event_stream(const provider::NonStreamReply& what, const provider::Secrets& secrets) const override {
    if (provider::json_error_object(what.reply))
      return make_stream_error(std::string(zintra_core::text::skip_utf8_bom(what.reply.body)), what.reply, secrets);
    return Layer::not_event_stream(what, secrets);
  }
};

const AnthropicWire& wire() {
  static const AnthropicWire layer;
  return layer;
}

provider::ClientOptions core_options(const ClientOptions& o) {
  return {.api_key = provider::resolve_api_key(o.api_key, {"ANTHROPIC_API_KEY"}),
          .base_url = o.base_url ? o.base_url : provider::env("ANTHROPIC_BASE_URL"),
          .timeout = o.timeout,
          .max_retries = o.max_retries,
          .default_headers = o.default_headers,
          .http_client = o.http_client,
          .transport = o.transport,
          .max_download_bytes = o.max_download_bytes};
}

// The caller's "betas": a list, or null (or absent) for none; anything else raises TypeError.
const Json* given_betas(const Kwargs& params) {
  const Json& values = params.values();
  auto given = values.find("betas");
  if (given == values.end() || given->is_null()) return nullptr;
  if (!given->is_array()) throw zintra_core::TypeError("betas must be a list, not " + std::string(given->type_name()));
  return &*given;
}

// The caller's "betas" with the resource's own after them.
void add_betas(Kwargs& params, std::vector<std::string> extra) {
  const Json* given = given_betas(params);
  if (extra.empty()) return;
  Json betas = given ? *given : Json::array();
  for (auto& beta : extra) betas.push_back(std::move(beta));
  params.update("betas", std::move(betas));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

AsyncAnthropic::AsyncAnthropic(ClientOptions options)
    : options_(std::move(options)),
      core_(wire(), core_options(options_), core_options(options_).base_url.value_or(kDefaultBaseUrl),
            provider::RetryPolicy{.max_retries = options_.max_retries, .initial_delay = kInitialRetryDelay,
                                  .max_delay = kMaxRetryDelay, .min_delay = kMinRetryDelay,
                                  .sleep = options_.retry_sleep}) {
  options_.api_key = core_.options().api_key;
  options_.base_url = core_.options().base_url;
  if (options_.max_retries < 0) throw zintra_core::ValueError("max_retries cannot be negative");
}

std::unique_ptr<AsyncAnthropic> AsyncAnthropic::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncAnthropic.__init__",
                     {"api_key", "base_url", "timeout", "max_retries", "default_headers", "http_client"});
  ClientOptions o;
  provider::read_api_key_kwarg(kwargs, o.api_key, /*secret_handle=*/true);
  o.base_url = provider::text_kwarg(kwargs, "base_url");
  provider::read_timeout_kwarg(kwargs, o.timeout);
  provider::read_max_retries_kwarg(kwargs, o.max_retries, /*honoured=*/true);
  provider::read_pairs_kwarg(kwargs, "default_headers", o.default_headers);
  provider::read_http_client_kwarg(kwargs, o.http_client);
  return std::make_unique<AsyncAnthropic>(std::move(o));
}

Task<void> AsyncAnthropic::close() {
  core_.close();
  co_return;
}

Task<transport::Response> AsyncAnthropic::send(ApiRequest api, std::vector<std::string> extra_betas) {
  add_betas(api.params, std::move(extra_betas));
  auto pending = core_.send(std::move(api));
  co_return co_await std::move(pending);
}

Task<Json> AsyncAnthropic::send_json(ApiRequest api, std::vector<std::string> extra_betas) {
  add_betas(api.params, std::move(extra_betas));
  auto pending = core_.send_json(std::move(api));
  co_return co_await std::move(pending);
}

Task<AsyncAnthropic::OpenBody> AsyncAnthropic::send_body_stream(ApiRequest api, std::vector<std::string> extra_betas) {
  add_betas(api.params, std::move(extra_betas));
  auto opening = core_.open(std::move(api));
  co_return co_await std::move(opening);
}

Task<std::unique_ptr<MessageStream>> AsyncAnthropic::send_stream(ApiRequest api) {
  api.stream_format = provider::StreamFormat::server_sent_events;
  std::string method = api.method;
  auto opening = send_body_stream(std::move(api));
  OpenBody opened = co_await std::move(opening);
  transport::Response head = opened.body->head();
  head.method = std::move(method);
  co_return make_message_stream(wire(), std::move(head), std::move(opened.body), std::move(opened.client),
                                std::move(opened.secrets));
}

std::unique_ptr<MessageStream> MessageStream::from_body(std::unique_ptr<transport::AsyncStream<std::string>> body) {
  transport::Response head;
  head.status_code = 200;
  head.method = "POST";
  return make_message_stream(wire(), std::move(head), std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Resources

namespace {

using provider::refuse_collisions;

// Room for the call's parameters too: a growing ordered object copies its members (their keys
// are const), the messages among them.
Json message_body(Json model, Json messages, std::size_t params) {
  Json body = Json::object();
  auto& members = body.get_ref<Json::object_t&>();
  members.reserve(3 + params);
  members.emplace_back("model", std::move(model));
  members.emplace_back("messages", std::move(messages));
  return body;
}


}  // namespace

Task<Json> BetaMessages::create(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncMessages.create", {"model", "messages", "stream"});
  ApiRequest api{.method = "POST", .path = "v1/messages",
                 .body = message_body(std::move(model), std::move(messages), params.size()), .params = std::move(params)};
  auto pending = client_.send_json(std::move(api));
  co_return co_await std::move(pending);
}

namespace {

// The keywords the request path takes off a call as the SDK's call options (peel_call_options),
// besides this layer's own "betas"; every other keyword is a member of the body.
bool is_call_option(std::string_view key) {
  using namespace std::literals;
  return key == "extra_headers"sv || key == "extra_query"sv || key == "extra_body"sv || key == "timeout"sv;
}

// The call's parameters read into its request where they lie: the body's members are copied once,
// after the model and the messages and in the caller's order, as the request path would merge
// them; "betas" becomes the endpoint's `anthropic-beta` field, which the wire writes where it
// would write the betas' own (after the API version); only the other call options stay keyword
// arguments. A handle among them (which only the keyword arguments carry) sends them all the
// usual way.
ApiRequest message_request(Json model, Json messages, const Kwargs& params) {
  // The checks of the other calls, in their order: a fixed argument repeated, then betas that are
  // not a list (no beta of the resource's own: the caller's are only checked). Run whole only
  // where the pass below meets a keyword they would refuse.
  const auto refuse = [&params] {
    refuse_collisions(params, "AsyncMessages.create", {"model", "messages", "stream"});
    given_betas(params);
  };
  ApiRequest api{.method = "POST", .path = "v1/messages",
                 .body = message_body(std::move(model), std::move(messages), params.size())};
  const Json& values = params.values();
  if (params.size() != values.size()) {
    refuse();
    api.params = params;
    return api;
  }
  // The options go straight into the keyword values (the request path reads nothing else of them).
  auto& members = api.body->get_ref<Json::object_t&>();
  auto& options = api.params.mutable_values().get_ref<Json::object_t&>();
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& key = it.key();
    if (key == "betas") {
      if (it->is_array()) {
        api.headers.add("anthropic-beta", beta_header(*it));
      } else if (!it->is_null()) {
        refuse();
      }
    } else if (key == "model" || key == "messages" || key == "stream") {
      refuse();
    } else {
      (is_call_option(key) ? options : members).emplace_back(key, it.value());
    }
  }
  return api;
}

Task<std::string> send_text(provider::ClientCore& core, ApiRequest api) {
  auto pending = core.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

Task<std::string> refused_text(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return std::string();
}

}  // namespace

Task<std::string> BetaMessages::create_text(Json model, Json messages, const Kwargs& params) {
  // Read before this returns, so the caller's parameters are not copied into the task; a refusal
  // is raised when the task is awaited, as from the other calls. The call goes straight to the
  // shared path (as AsyncAnthropic::send would take it, without its frame).
  try {
    return send_text(client_.core(), message_request(std::move(model), std::move(messages), params));
  } catch (...) {
    return refused_text(std::current_exception());
  }
}

Task<std::unique_ptr<MessageStream>> BetaMessages::stream(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncMessages.stream", {"model", "messages", "stream"});
  Json body = message_body(std::move(model), std::move(messages), params.size());
  body["stream"] = true;
  ApiRequest api{.method = "POST", .path = "v1/messages", .body = std::move(body),
                 .params = std::move(params)};
  auto pending = client_.send_stream(std::move(api));
  co_return co_await std::move(pending);
}

Task<Json> BetaMessages::count_tokens(Json model, Json messages, Kwargs params) {
  refuse_collisions(params, "AsyncMessages.count_tokens", {"model", "messages"});
  ApiRequest api{.method = "POST", .path = "v1/messages/count_tokens",
                 .body = message_body(std::move(model), std::move(messages), params.size()), .params = std::move(params)};
  auto pending = client_.send_json(std::move(api), {"token-counting-2024-11-01"});
  co_return co_await std::move(pending);
}

Task<Json> Models::retrieve(std::string model_id, Kwargs params) {
  if (model_id.empty())
    throw zintra_core::ValueError("Expected a non-empty value for `model_id` but received " + pyfmt::repr(model_id));
  ApiRequest api{.method = "GET", .path = "v1/models/" + transport::quote_path_segment(model_id), .params = std::move(params)};
  auto pending = client_.send_json(std::move(api));
  co_return co_await std::move(pending);
}

}  // namespace zintra_clients::anthropic
