/*
 * Runs the server side of an upgraded WebSocket connection, driven either by a handler coroutine
 * or by a fixed list of steps. run_websocket accepts the upgrade first, then hands the connection
 * to the handler through a HandlerSocket or walks the script, and in most cases goes on reading
 * until the client is gone. Messages in both directions pass through log_websocket, which fills
 * the server's shared logs under its mutex. Failures travel as error codes, and the first one ends
 * the conversation.
 */
#include <boost/asio/steady_timer.hpp>

#include "support/fake_server_websocket.hpp"

namespace zintra_test_support {

namespace {

// Drops the connection with a TCP reset (SO_LINGER 0), as a crashed peer or a middlebox would.
void reset_connection(ServerStream& stream) {
  // Errors are dropped because the client may already have closed its end, and the connection is
  // going away in any case.
  error_code ignored;
  auto& socket = stream.tcp_layer().socket();
  // Must come before the close: the option decides how a later close behaves. With a zero linger
  // time the close discards unsent data and sends RST instead of the usual FIN.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The handler's view of one upgraded connection.
class HandlerSocket final : public ServerSocket {
 public:
  // Holds references only, so the server, the stream and the WebSocket must outlive it.
  // run_websocket keeps it as a local in its own coroutine frame.
  HandlerSocket(FakeServer::Impl& server, ServerStream& stream, ServerWebSocket& ws, int connection)
      : server_(server), stream_(stream), ws_(ws), connection_(connection) {}

  awaitable<void> send_text(std::string text) override { co_await send(std::move(text), false); }
  awaitable<void> send_binary(std::string data) override { co_await send(std::move(data), true); }

  // Returns the next message, or nullopt once the connection has ended. A failed read and the
  // client's close look the same here; client_close_code tells them apart when the close frame
  // carried a code.
  awaitable<std::optional<WebSocketFrame>> next() override {
    if (ended) co_return std::nullopt;
    beast::flat_buffer buffer;
    bool text = true;
    error_code ec;
    co_await ws_read(ws_, buffer, text, ec);
    if (ec) {
      ended = true;
      co_return std::nullopt;
    }
    WebSocketFrame frame{beast::buffers_to_string(buffer.data()), !text};
    // The log takes its data by value, so the frame is still whole when it is returned.
    server_.log_websocket(connection_, true, frame.binary, frame.data);
    co_return frame;
  }

  // Sends the close frame, then reads until an error ends the loop. Messages read here are thrown
  // away without being logged. If the close itself fails, ec is already set and the loop is
  // skipped.
  awaitable<void> close(int code, std::string reason) override {
    if (ended) co_return;
    error_code ec;
    co_await ws_close(ws_, code, std::move(reason), ec);
    // Drain until the client's close frame arrives.
    beast::flat_buffer buffer;
    bool text = true;
    while (!ec) co_await ws_read(ws_, buffer, text, ec);
    ended = true;
  }

  void reset() override {
    // Set so that later calls on this object return early and run_websocket does not read from the
    // closed socket.
    ended = true;
    reset_connection(stream_);
  }

  int connection() const override { return connection_; }

  std::optional<int> client_close_code() const override { return ws_received_close_code(ws_); }

  // True once a read or write has failed, or after close or reset. It is public because
  // run_websocket checks it when the handler returns.
  bool ended = false;

 private:
  awaitable<void> send(std::string data, bool binary) {
    if (ended) co_return;
    // Logged before the write, so the entry exists by the time the client can see the message, and
    // remains even if the write fails.
    server_.log_websocket(connection_, false, binary, data);
    error_code ec;
    // The buffer is only a view of data. As a by-value parameter, data lives in this coroutine's
    // frame until the write has finished.
    co_await ws_write(ws_, asio::buffer(data), !binary, ec);
    if (ec) ended = true;
  }

  FakeServer::Impl& server_;
  ServerStream& stream_;
  ServerWebSocket& ws_;
  int connection_;
};

}  // namespace

void FakeServer::Impl::log_websocket(int connection_id, bool from_client, bool binary, std::string data) {
  std::lock_guard lock(mutex);
  // Client text goes into both lists, binary messages and the server's own only into ws_log. This
  // copy has to be made before the next line moves the data away.
  if (from_client && !binary) ws_messages.push_back(data);
  ws_log.push_back({connection_id, from_client, binary, std::move(data)});
}

awaitable<void> FakeServer::Impl::run_websocket(ServerStream& stream, http::request<http::string_body> req,
                                               Reply reply, int connection_id) {
  ServerWebSocketPtr ws = make_server_websocket(stream);
  error_code ec;
  co_await ws_accept(*ws, req, ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  bool text = true;
  // Logs what the buffer holds as a client message, using the current value of text. Call it after
  // a successful read and before the next one, which clears the buffer.
  const auto keep = [&] { log_websocket(connection_id, true, !text, beast::buffers_to_string(buffer.data())); };
  // A handler takes precedence: when one is set, the script is not looked at.
  if (reply.websocket_handler_fn) {
    HandlerSocket socket(*this, stream, *ws, connection_id);
    auto handling = reply.websocket_handler_fn(socket);
    co_await std::move(handling);
    // If the handler left the connection open, the loop below keeps it open until the client
    // closes it, discarding further messages.
    if (socket.ended) co_return;
    while (!ec) co_await ws_read(*ws, buffer, text, ec);
    co_return;
  }
  for (const auto& step : reply.websocket_script) {
    switch (step.kind) {
      case WebSocketStep::Kind::send_text:
      case WebSocketStep::Kind::send_binary: {
        const bool is_text = step.kind == WebSocketStep::Kind::send_text;
        log_websocket(connection_id, false, !is_text, step.data);
        co_await ws_write(*ws, asio::buffer(step.data), is_text, ec);
        break;
      }
      case WebSocketStep::Kind::send_ping:
        co_await ws_ping(*ws, ec);
        break;
      // Takes exactly one message, text or binary, without checking its content.
      case WebSocketStep::Kind::receive:
        co_await ws_read(*ws, buffer, text, ec);
        if (!ec) keep();
        break;
      case WebSocketStep::Kind::echo_until_close:
        while (!ec) {
          co_await ws_read(*ws, buffer, text, ec);
          if (ec) break;
          keep();
          log_websocket(connection_id, false, !text, beast::buffers_to_string(buffer.data()));
          // Echoes straight from the read buffer with the type it came in. The buffer is not
          // cleared until the next read, which starts only after this write is done.
          co_await ws_write(*ws, buffer.data(), text, ec);
        }
        co_return;
      case WebSocketStep::Kind::close:
        co_await ws_close(*ws, step.close_code, step.data, ec);
        // Drain until the client's close frame arrives.
        while (!ec) co_await ws_read(*ws, buffer, text, ec);
        co_return;
      case WebSocketStep::Kind::reset:
        reset_connection(stream);
        co_return;
      case WebSocketStep::Kind::delay: {
        // Runs on the server's io_context, so other connections are served during the wait.
        asio::steady_timer t(io, step.duration);
        co_await t.async_wait(redirect_error(use_awaitable, ec));
        break;
      }
    }
    // Steps share one ec, so a failed step skips the rest of the script.
    if (ec) co_return;
  }
  // Script done: keep the socket open until the client closes it.
  while (!ec) co_await ws_read(*ws, buffer, text, ec);
}

}  // namespace zintra_test_support
