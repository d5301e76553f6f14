// Gemini Live over a WebSocket: the setup exchange, the client messages, and the server messages
// read turn by turn.
#include "zintra_clients/google/live.hpp"

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <exception>

#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/errors.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_clients/transport/websocket.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/types/secret.hpp"
#include "keys.hpp"

namespace zintra_clients::google {

namespace {

using detail::camel_key;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

Json blob_json(const Blob& blob) {
  return Json{{"data", zintra_core::text::base64_encode(blob.data)}, {"mimeType", blob.mime_type}};
}

// A function response as the service takes it: keys in camelCase, the scheduling enum upper-cased,
// the response itself (the caller's JSON) untouched, null values left out.
Json encode_function_response(const Json& value) {
  if (!value.is_object()) throw zintra_core::ValueError("Could not parse function response: a mapping is required.");
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_null()) continue;
    std::string key = camel_key(it.key());
    out[key] = key == "scheduling" && it.value().is_string() ? Json(upper(it.value().get<std::string>())) : it.value();
  }
  return out;
}

// The inline data of a model turn's parts decoded in place; what does not decode stays text.
void decode_inline_data(Json& message) {
  auto content = message.find("serverContent");
  if (content == message.end() || !content->is_object()) return;
  auto turn = content->find("modelTurn");
  if (turn == content->end() || !turn->is_object()) return;
  auto parts = turn->find("parts");
  if (parts == turn->end() || !parts->is_array()) return;
  for (Json& part : *parts) {
    if (!part.is_object()) continue;
    auto inline_data = part.find("inlineData");
    if (inline_data == part.end() || !inline_data->is_object()) continue;
    auto data = inline_data->find("data");
    if (data == inline_data->end() || !data->is_string()) continue;
    try {
      std::string bytes = zintra_core::text::base64_decode(data->get_ref<const std::string&>());
      *data = Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
    } catch (const zintra_core::ValueError&) {
      // Left as text: not bytes.
    }
  }
}

bool ends_turn(const Json& message) {
  auto content = message.find("serverContent");
  if (content == message.end() || !content->is_object()) return false;
  auto done = content->find("turnComplete");
  return done != content->end() && done->is_boolean() && done->get<bool>();
}

std::string websocket_base(std::string base) {
  if (base.starts_with("https:")) return "wss:" + base.substr(6);
  if (base.starts_with("http:")) return "ws:" + base.substr(5);
  return base;
}

}  // namespace

Json SessionResumptionConfig::to_json() const {
  Json out{{"handle", handle}};
  if (transparent) out["transparent"] = *transparent;
  return out;
}

Json FunctionDeclaration::to_json() const {
  Json out{{"name", name}};
  if (description) out["description"] = *description;
  if (!parameters.is_null()) out["parameters"] = parameters;
  if (behavior) out["behavior"] = *behavior;
  return out;
}

Json FunctionResponse::to_json() const {
  Json out = Json::object();
  if (id) out["id"] = *id;
  out["name"] = name;
  out["response"] = response;
  if (scheduling) out["scheduling"] = *scheduling;
  return out;
}

Json realtime_input_message(const RealtimeInput& input) {
  const int given = int(input.text.has_value()) + int(input.audio.has_value()) + int(input.video.has_value());
  if (given != 1) throw zintra_core::ValueError("Exactly one of text, audio and video must be given.");
  Json body = Json::object();
  if (input.audio) body["audio"] = blob_json(*input.audio);
  if (input.video) body["video"] = blob_json(*input.video);
  if (input.text) body["text"] = *input.text;
  return Json{{"realtimeInput", std::move(body)}};
}

Json tool_response_message(const std::vector<Json>& function_responses) {
  if (function_responses.empty()) throw zintra_core::ValueError("functionResponses is required.");
  Json responses = Json::array();
  for (const Json& response : function_responses) responses.push_back(encode_function_response(response));
  return Json{{"toolResponse", {{"functionResponses", std::move(responses)}}}};
}

std::string realtime_input_text(const RealtimeInput& input) {
  const int given = int(input.text.has_value()) + int(input.audio.has_value()) + int(input.video.has_value());
  if (given != 1) throw zintra_core::ValueError("Exactly one of text, audio and video must be given.");
  if (input.text) return realtime_input_message(input).dump();
  // Base64 needs no escaping: the media chunk is written straight into the message.
  const Blob& blob = input.audio ? *input.audio : *input.video;
  const std::string mime_type = Json(blob.mime_type).dump();
  std::string out;
  out.reserve(blob.data.size() / 3 * 4 + mime_type.size() + 64);
  out += input.audio ? R"({"realtimeInput":{"audio":{"data":")" : R"({"realtimeInput":{"video":{"data":")";
  out += zintra_core::text::base64_encode(blob.data);
  out += R"(","mimeType":)";
  out += mime_type;
  out += "}}}";
  return out;
}

Json read_server_message(std::string_view frame) {
  Json message = zintra_core::text::json_loads(frame);
  if (message.is_object()) decode_inline_data(message);
  return message;
}

// ---------------------------------------------------------------------------------------------
// The session

struct AsyncSession::State {
  std::unique_ptr<transport::MessageSocket> socket;
  bool vertexai = false;
  // The key or access token the connection was opened with, known while it lives: a server may
  // repeat it in a close reason long after the client that connected is gone (a realtime session
  // drops its client once the connection is open).
  std::vector<zintra_core::SecretStr> credentials;
  // The first message, when it was not "setupComplete": handed out first.
  std::optional<Json> early;
  // Once the socket has closed, every read raises this again: a reader that asks anew never
  // finds an empty stream to spin on.
  std::exception_ptr closed;

  Task<Json> read() {
    if (closed) std::rethrow_exception(closed);
    std::optional<transport::WebSocketMessage> frame;
    try {
      auto pending = socket->next();
      frame = co_await std::move(pending);
    } catch (const transport::WebSocketError&) {
      closed = std::current_exception();
      throw;
    }
    if (!frame) {
      // A close with 1000 or 1001: the transport ends its stream, the session raises.
      int code = 1000;
      if (auto* ws = dynamic_cast<transport::WebSocket*>(socket.get()); ws && ws->close_code()) code = *ws->close_code();
      std::string message = "received " + std::to_string(code) + (code == 1001 ? " (going away)" : " (OK)");
      closed = std::make_exception_ptr(transport::WebSocketError(
          transport::error_names::kConnectionClosedOK, std::move(message),
          Json{{"rcvd", {{"code", code}, {"reason", ""}}}}));
      std::rethrow_exception(closed);
    }
    co_return read_server_message(frame->data);
  }
};

namespace {

class TurnStream final : public transport::AsyncStream<Json> {
 public:
  explicit TurnStream(std::shared_ptr<AsyncSession::State> state) : state_(std::move(state)) {}
  Task<std::optional<Json>> next() override {
    if (done_) co_return std::nullopt;
    Json message;
    if (state_->early) {
      message = std::move(*state_->early);
      state_->early.reset();
    } else {
      auto reading = state_->read();
      message = co_await std::move(reading);
    }
    done_ = ends_turn(message);
    co_return message;
  }

 private:
  std::shared_ptr<AsyncSession::State> state_;
  bool done_ = false;
};

}  // namespace

AsyncSession::AsyncSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
AsyncSession::~AsyncSession() = default;

std::unique_ptr<AsyncSession> AsyncSession::over(std::unique_ptr<transport::MessageSocket> socket, bool vertexai) {
  auto state = std::make_shared<State>();
  state->socket = std::move(socket);
  state->vertexai = vertexai;
  return std::make_unique<AsyncSession>(std::move(state));
}

Task<void> AsyncSession::send_realtime_input(RealtimeInput input) {
  std::shared_ptr<State> state = state_;
  std::string text = realtime_input_text(input);
  auto sending = state->socket->send_text(std::move(text));
  co_await std::move(sending);
}

Task<void> AsyncSession::send_tool_response(std::vector<Json> function_responses) {
  std::shared_ptr<State> state = state_;
  std::string text = tool_response_message(function_responses).dump();
  auto sending = state->socket->send_text(std::move(text));
  co_await std::move(sending);
}

std::unique_ptr<transport::AsyncStream<Json>> AsyncSession::receive() { return std::make_unique<TurnStream>(state_); }

Task<void> AsyncSession::close() {
  std::shared_ptr<State> state = state_;
  auto closing = state->socket->close(1000, "");
  co_await std::move(closing);
}

// ---------------------------------------------------------------------------------------------
// client.aio.live.connect

Task<std::unique_ptr<AsyncSession>> AsyncLive::connect(std::string model, Kwargs config) {
  Client& client = client_;
  const bool vertexai = client.vertexai();
  Json setup = Json::object();
  if (vertexai) {
    const ClientOptions& o = client.options();
    setup["model"] = "projects/" + transport::quote_path_segment(o.project.value_or("")) + "/locations/" +
                     transport::quote_path_segment(o.location.value_or("")) + "/" + client.model_path(model);
  } else {
    setup["model"] = client.model_path(model);
  }
  Json members = encode_live_connect_config(config, vertexai);
  for (auto it = members.begin(); it != members.end(); ++it) setup[it.key()] = std::move(it.value());
  std::string first_message = Json{{"setup", std::move(setup)}}.dump();

  const std::string base = websocket_base(client.base_url());
  std::string url = vertexai ? base + "ws/google.cloud.aiplatform." + client.api_version() +
                                   ".LlmBidiService/BidiGenerateContent"
                             : base + "ws/google.ai.generativelanguage." + client.api_version() +
                                   ".GenerativeService.BidiGenerateContent";

  transport::WebSocketOptions options;
  const ClientOptions& o = client.options();
  for (const auto& [name, value] : o.http_options.headers) options.headers.set(name, value);
  std::string token;
  std::string key;
  if (vertexai) {
    auto fetching = client.access_token();
    token = co_await std::move(fetching);
    options.headers.set("Authorization", "Bearer " + token);
  } else {
    key = o.api_key ? o.api_key->get_secret_value() : std::string();
    options.headers.set("x-goog-api-key", key);
  }
  options.tls = o.transport.tls;
  options.address_guard = o.transport.address_guard;
  if (o.http_options.timeout && *o.http_options.timeout > 0 && *o.http_options.timeout < 1e12)
    options.connect_timeout = std::chrono::duration_cast<transport::Duration>(
        std::chrono::duration<double, std::milli>(*o.http_options.timeout));

  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<transport::WebSocket> socket;
  try {
    auto connecting = transport::WebSocket::connect(executor, url, std::move(options));
    socket = co_await std::move(connecting);
  } catch (transport::WebSocketError& e) {
    // A refusal's head and body are the server's: they might echo what was sent.
    blank_secrets(e.mutable_attributes(), {key, token});
    throw;
  }
  auto state = std::make_shared<AsyncSession::State>();
  state->socket = std::move(socket);
  state->vertexai = vertexai;
  for (std::string* credential : {&key, &token})
    if (!credential->empty()) state->credentials.emplace_back(std::move(*credential));
  auto sending = state->socket->send_text(std::move(first_message));
  co_await std::move(sending);
  // The server's answer to the setup is its first message, as google-genai reads it. Waiting on
  // for "setupComplete" past other messages would let a server keep the connect going, and the
  // messages piling up, for as long as it likes.
  auto reading = state->read();
  Json message = co_await std::move(reading);
  if (!message.is_object() || !message.contains("setupComplete")) state->early = std::move(message);
  co_return std::make_unique<AsyncSession>(std::move(state));
}

}  // namespace zintra_clients::google
