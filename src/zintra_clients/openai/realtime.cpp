// The OpenAI Realtime API's websocket: the endpoint, the handshake and the client events.
#include "zintra_clients/openai/realtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "zintra_clients/provider/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"

namespace zintra_clients::openai {

namespace {

// The key out of an error's text and attributes, in place, before it is raised on.
void blank_error(std::exception_ptr error, const provider::Secrets& secrets) {
  // Rethrowing is the way to reach the error by its type. The edit counts on
  // std::current_exception() referring to the thrown object and not to a copy, as with GCC and
  // Clang, so that the plain throw in the calling handlers raises the edited error. Errors of
  // other types are left as they are.
  try {
    std::rethrow_exception(error);
  } catch (zintra_core::ExternalError& e) {
    std::string message = e.message();
    secrets.blank(message);
    e.set_message(std::move(message));
    // Attributes can repeat the request or the reply, so they are blanked as well as the message.
    secrets.blank(e.mutable_attributes());
  } catch (zintra_core::Exception& e) {
    std::string message = e.message();
    secrets.blank(message);
    e.set_message(std::move(message));
  } catch (...) {
  }
}

provider::Secrets secrets_of(const std::vector<std::string>& values) {
  provider::Secrets secrets;
  secrets.add(values);
  return secrets;
}

// A coroutine that takes its arguments by value, so they live in its own frame and not with the
// client that asked for the connection.
Task<std::unique_ptr<AsyncRealtimeConnection>> open_connection(std::string url, SecretStr api_key,
                                                               transport::TlsOptions tls,
                                                               transport::AddressGuard guard) {
  // Kept apart from the options, which are moved into the connect call: the handler needs the key
  // for blanking, and so does the finished connection for its later errors.
  const std::string key = api_key.get_secret_value();
  transport::WebSocketOptions options;
  // The only header set for the handshake; the client's organization, project and default headers
  // are not carried over.
  options.headers.set("Authorization", "Bearer " + key);
  options.tls = std::move(tls);
  options.address_guard = std::move(guard);
  std::unique_ptr<transport::WebSocket> socket;
  try {
    auto executor = co_await boost::asio::this_coro::executor;
    auto connecting = transport::WebSocket::connect(executor, std::move(url), std::move(options));
    socket = co_await std::move(connecting);
  } catch (...) {
    blank_error(std::current_exception(), secrets_of({key}));
    throw;
  }
  co_return std::make_unique<AsyncRealtimeConnection>(std::move(socket), std::vector<std::string>{key});
}

}  // namespace

AsyncRealtime AsyncOpenAI::realtime() noexcept { return AsyncRealtime(*this); }

// Turns the HTTP base into the websocket endpoint: an https: base with the path /v1/ and the model
// m becomes a wss: address ending in /v1/realtime?model=m.
std::string AsyncRealtime::url_for(std::string_view base_url, std::string_view model) {
  std::string url(base_url);
  // The replaced lengths, 6 and 5, include the colon. The match is case-sensitive, and another
  // scheme, such as a wss: already in place, is kept.
  if (url.rfind("https:", 0) == 0) url.replace(0, 6, "wss:");
  else if (url.rfind("http:", 0) == 0) url.replace(0, 5, "ws:");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The base must have no query of its own, because the path and the query are simply appended to
  // it.
  url += "/realtime?";
  url += transport::urlencode({{"model", std::string(model)}});
  return url;
}

Task<std::unique_ptr<AsyncRealtimeConnection>> AsyncRealtime::connect(std::string model) {
  // Everything the connection needs is copied now: the task may outlive `this`.
  const ClientOptions& options = client_.options();
  // connect() is no coroutine, so these arguments are evaluated during the call and not at the
  // first await. The key can be dereferenced because the client's constructor raises when there is
  // none.
  return open_connection(url_for(client_.base_url(), model), *options.api_key, options.transport.tls,
                         options.transport.address_guard);
}

// The connection owns the socket alone. The secrets are kept only to be blanked out of errors from
// send(), recv() and close().
AsyncRealtimeConnection::AsyncRealtimeConnection(std::unique_ptr<transport::MessageSocket> socket,
                                                 std::vector<std::string> secrets)
    : socket_(std::move(socket)), secrets_(std::move(secrets)) {}

AsyncRealtimeConnection::~AsyncRealtimeConnection() = default;

Task<void> AsyncRealtimeConnection::send(Json event) {
  try {
    auto sending = socket_->send_text(event.dump());
    co_await std::move(sending);
  } catch (...) {
    blank_error(std::current_exception(), secrets_of(secrets_));
    throw;
  }
}

Task<std::optional<Json>> AsyncRealtimeConnection::recv() {
  std::optional<transport::WebSocketMessage> message;
  try {
    auto reading = socket_->next();
    message = co_await std::move(reading);
  } catch (...) {
    blank_error(std::current_exception(), secrets_of(secrets_));
    throw;
  }
  // No message means that the socket has no more to give; nullopt tells the caller to stop
  // reading.
  if (!message) co_return std::nullopt;
  co_return zintra_core::text::json_loads(message->data);
}

Task<void> AsyncRealtimeConnection::close() {
  try {
    // 1000 is the websocket protocol's code for a normal closure; the reason is left empty.
    auto closing = socket_->close(1000, "");
    co_await std::move(closing);
  } catch (...) {
    blank_error(std::current_exception(), secrets_of(secrets_));
    throw;
  }
}

// Builds the event during the call and returns the connection's own task. This resource may
// therefore be gone before the task is awaited, but the connection must live until it finishes.
// The other event methods below work the same way.
Task<void> RealtimeSessionResource::update(Json session) {
  Json event = Json::object();
  event["type"] = "session.update";
  event["session"] = std::move(session);
  return connection_.send(std::move(event));
}

Task<void> RealtimeConversationItemResource::create(Json item) {
  Json event = Json::object();
  event["type"] = "conversation.item.create";
  event["item"] = std::move(item);
  return connection_.send(std::move(event));
}

// The event carries nothing but its type, so the response follows the settings of the session.
Task<void> RealtimeResponseResource::create() {
  Json event = Json::object();
  event["type"] = "response.create";
  return connection_.send(std::move(event));
}

// The text goes into the event as given. The Realtime API expects base64 here, so the caller must
// encode the audio first; raw bytes are in general not valid UTF-8, which JSON text requires.
Task<void> RealtimeInputAudioBufferResource::append(std::string audio) {
  Json event = Json::object();
  event["type"] = "input_audio_buffer.append";
  event["audio"] = std::move(audio);
  return connection_.send(std::move(event));
}

}  // namespace zintra_clients::openai
