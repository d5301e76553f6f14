#pragma once
// WebSocket client (ws:// and wss://, TLS verified as for HTTP).
//
//   auto ws = co_await WebSocket::connect(executor, "wss://host/v1/realtime",
//                                         {.headers = {{"Authorization", "Bearer " + key}}});
//   co_await ws->send_text(event.dump());       // safe from several coroutines at once
//   while (auto msg = co_await ws->next()) ...  // one reader; nullopt after a normal close
//   co_await ws->close();
//
// Errors carry the names of the `websockets` library: a refused handshake raises InvalidStatus
// (attribute `response` with `status_code` and `headers`), an abnormal close or a lost
// connection ConnectionClosedError (attribute `rcvd`: the close frame received, or null), an
// oversize message PayloadTooBig. Failures before the handshake raise the HTTP client's errors
// (ConnectError, ConnectTimeout, ...).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/stream.hpp"

namespace zintra_clients::transport {

struct WebSocketOptions {
  Headers headers;  // sent with the opening handshake
  TlsOptions tls;
  Duration connect_timeout = std::chrono::seconds(10);  // TCP, TLS and the opening handshake each
  std::size_t max_message_bytes = std::size_t(16) << 20;
  // Keep-alive, looked at every half of this: a ping is sent once a whole half has passed without
  // anything received, and a connection silent for two halves in a row (the ping unanswered) is
  // closed (ConnectionClosedError "keepalive ping timeout"). Zero turns it off.
  Duration idle_timeout = std::chrono::seconds(40);
  AddressGuard address_guard;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
  bool operator==(const WebSocketMessage&) const = default;
};

// A connection that carries whole messages both ways: what the realtime orchestrators that speak
// over a websocket (xAI, Pipecat) need of it, so that they run as well over an in-process script
// in tests. `WebSocket` is the real one.
class MessageSocket : public AsyncStream<WebSocketMessage> {
 public:
  virtual Task<void> send_text(std::string text) = 0;
  virtual Task<void> send_binary(std::string data) = 0;
  // The next message; nullopt after a normal close. A cancelled `next` leaves the connection
  // whole: the message it waited for comes with the next call, and `close` still makes the closing
  // handshake.
  Task<std::optional<WebSocketMessage>> next() override = 0;
  virtual Task<void> close(int code = 1000, std::string reason = "") = 0;
};

class WebSocket : public MessageSocket {
 public:
  static Task<std::unique_ptr<WebSocket>> connect(zintra_core::concurrency::Executor executor, std::string url,
                                                  WebSocketOptions options = {});
  ~WebSocket() override;

  // Sends are queued: one frame is written at a time, in call order.
  Task<void> send_text(std::string text) override;
  Task<void> send_binary(std::string data) override;
  // The read runs apart from the caller (owned by the socket), so a cancelled `next` leaves it
  // running.
  Task<std::optional<WebSocketMessage>> next() override;
  // Sends a close frame and waits for the peer's (ending a read in flight).
  Task<void> close(int code = 1000, std::string reason = "") override;
  // The close code received from the peer, once closed.
  std::optional<int> close_code() const;

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_clients::transport
