#pragma once
// The OpenAI Realtime API: one websocket per conversation carrying JSON events both ways, with the
// SDK's resource names for the client events.
//
//   AsyncOpenAI client({.api_key = SecretStr("sk-...")});
//   auto connection = co_await client.realtime().connect("gpt-realtime");
//   co_await connection->session().update({{"type", "realtime"}});
//   co_await connection->conversation().item().create(item);   // {"type": "conversation.item.create", "item": ...}
//   co_await connection->response().create();                  // {"type": "response.create"}
//   while (auto event = co_await connection->recv()) ...       // each server event's JSON
//   co_await connection->close();
//
// The endpoint is the client's base URL with "/realtime?model=<model>" appended, "https:" made
// "wss:" and "http:" "ws:"; the handshake carries "Authorization: Bearer <key>" and nothing of the
// Beta header. Messages are bounded at the transport's 16 MiB.
//
// Failures are the transport's own, as the SDKs let their websocket library's through: a refused
// handshake raises InvalidStatus (attribute `response`), a broken connection
// ConnectionClosedError, a connection that cannot be made the HTTP client's ConnectError or
// ConnectTimeout; a server event that is not JSON raises JSONDecodeError. The key is blanked out of
// every such error's text and attributes.
//
// `AsyncRealtimeConnection` works over any `MessageSocket`, so code that holds one can be tested
// over an in-process socket.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/transport/websocket.hpp"

namespace zintra_clients::openai {

class AsyncRealtimeConnection;

// `connection.session()`: "session.update".
class RealtimeSessionResource {
 public:
  explicit RealtimeSessionResource(AsyncRealtimeConnection& connection) : connection_(connection) {}
  Task<void> update(Json session);

 private:
  AsyncRealtimeConnection& connection_;
};

// `connection.conversation().item()`: "conversation.item.create".
class RealtimeConversationItemResource {
 public:
  explicit RealtimeConversationItemResource(AsyncRealtimeConnection& connection) : connection_(connection) {}
  Task<void> create(Json item);

 private:
  AsyncRealtimeConnection& connection_;
};

class RealtimeConversationResource {
 public:
  explicit RealtimeConversationResource(AsyncRealtimeConnection& connection) : item_(connection) {}
  RealtimeConversationItemResource& item() noexcept { return item_; }

 private:
  RealtimeConversationItemResource item_;
};

// `connection.response()`: "response.create".
class RealtimeResponseResource {
 public:
  explicit RealtimeResponseResource(AsyncRealtimeConnection& connection) : connection_(connection) {}
  Task<void> create();

 private:
  AsyncRealtimeConnection& connection_;
};

// `connection.input_audio_buffer()`: "input_audio_buffer.append" with base64 audio.
class RealtimeInputAudioBufferResource {
 public:
  explicit RealtimeInputAudioBufferResource(AsyncRealtimeConnection& connection) : connection_(connection) {}
  Task<void> append(std::string audio);

 private:
  AsyncRealtimeConnection& connection_;
};

// One open realtime connection. One reader (`recv`) and any number of senders at once.
//
// Cancelling `recv` is safe, as it is with the SDK's websocket library: a cancelled
// `MessageSocket::next` leaves the connection whole, its message waits for the next `recv`, and a
// later `close` still makes the closing handshake.
class AsyncRealtimeConnection {
 public:
  // `secrets`: texts blanked out of every error the connection raises (the key).
  explicit AsyncRealtimeConnection(std::unique_ptr<transport::MessageSocket> socket,
                                   std::vector<std::string> secrets = {});
  ~AsyncRealtimeConnection();
  AsyncRealtimeConnection(const AsyncRealtimeConnection&) = delete;
  AsyncRealtimeConnection& operator=(const AsyncRealtimeConnection&) = delete;

  RealtimeSessionResource& session() noexcept { return session_; }
  RealtimeConversationResource& conversation() noexcept { return conversation_; }
  RealtimeResponseResource& response() noexcept { return response_; }
  RealtimeInputAudioBufferResource& input_audio_buffer() noexcept { return input_audio_buffer_; }

  // Sends one client event as a JSON text message.
  Task<void> send(Json event);
  // The next server event; nullopt once the server has closed with 1000 or 1001 (where the SDK's
  // iteration over the connection ends). Any other close raises ConnectionClosedError.
  Task<std::optional<Json>> recv();
  // Closes with 1000 (a read in flight ends with the handshake); a second close does nothing.
  Task<void> close();

  transport::MessageSocket& socket() noexcept { return *socket_; }
  // What is blanked out of its errors, for those who report on its traffic.
  const std::vector<std::string>& secrets() const noexcept { return secrets_; }

 private:
  std::unique_ptr<transport::MessageSocket> socket_;
  std::vector<std::string> secrets_;
  RealtimeSessionResource session_{*this};
  RealtimeConversationResource conversation_{*this};
  RealtimeResponseResource response_{*this};
  RealtimeInputAudioBufferResource input_audio_buffer_{*this};
};

// `client.realtime()`: opens connections with the client's base URL, key and TLS settings.
class AsyncRealtime {
 public:
  explicit AsyncRealtime(AsyncOpenAI& client) : client_(client) {}
  // The returned task holds copies of what it needs: it may outlive this resource object.
  Task<std::unique_ptr<AsyncRealtimeConnection>> connect(std::string model);

  // "<base>/realtime?model=<model>" with the scheme made a websocket one.
  static std::string url_for(std::string_view base_url, std::string_view model);

 private:
  AsyncOpenAI& client_;
};

}  // namespace zintra_clients::openai
