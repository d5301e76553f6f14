#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_server_internal.hpp"

namespace zintra_test_support {

namespace websocket = beast::websocket;

// Beast closes the connection through this when a WebSocket operation fails.
void beast_close_socket(ServerStream& stream) { beast::close_socket(stream.tcp_layer()); }

// Closing a WebSocket ends the connection as Beast does for the stream underneath: a TLS
// close_notify first on TLS connections, then the TCP teardown.
void teardown(beast::role_type role, ServerStream& stream, error_code& ec) {
  using beast::websocket::teardown;
  if (stream.is_tls())
    teardown(role, stream.tls(), ec);
  else
    teardown(role, stream.tcp_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, ServerStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  if (stream.is_tls())
    async_teardown(role, stream.tls(), std::forward<Handler>(handler));
  else
    async_teardown(role, stream.tcp_layer(), std::forward<Handler>(handler));
}

awaitable<void> FakeServer::Impl::run_websocket(ServerStream& stream, http::request<http::string_body> req,
                                               Reply reply) {
  websocket::stream<ServerStream&, false> ws(stream);
  error_code ec;
  co_await ws.async_accept(req, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (const auto& step : reply.websocket_script) {
    switch (step.kind) {
      case WebSocketStep::Kind::send_text:
        ws.text(true);
        co_await ws.async_write(asio::buffer(step.data), redirect_error(use_awaitable, ec));
        break;
      case WebSocketStep::Kind::send_binary:
        ws.binary(true);
        co_await ws.async_write(asio::buffer(step.data), redirect_error(use_awaitable, ec));
        break;
      case WebSocketStep::Kind::send_ping:
        co_await ws.async_ping({}, redirect_error(use_awaitable, ec));
        break;
      case WebSocketStep::Kind::receive: {
        buffer.clear();
        co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
        if (!ec) {
          std::lock_guard lock(mutex);
          ws_messages.push_back(beast::buffers_to_string(buffer.data()));
        }
        break;
      }
      case WebSocketStep::Kind::echo_until_close:
        while (!ec) {
          buffer.clear();
          co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
          if (ec) break;
          {
            std::lock_guard lock(mutex);
            ws_messages.push_back(beast::buffers_to_string(buffer.data()));
          }
          ws.text(ws.got_text());
          co_await ws.async_write(buffer.data(), redirect_error(use_awaitable, ec));
        }
        co_return;
      case WebSocketStep::Kind::close:
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(step.close_code), step.data),
                                redirect_error(use_awaitable, ec));
        // Drain until the client's close frame arrives.
        while (!ec) {
          buffer.clear();
          co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
        }
        co_return;
      case WebSocketStep::Kind::delay: {
        asio::steady_timer t(io, step.duration);
        co_await t.async_wait(redirect_error(use_awaitable, ec));
        break;
      }
    }
    if (ec) co_return;
  }
  // Script done: keep the socket open until the client closes it.
  while (!ec) {
    buffer.clear();
    co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
  }
}
}  // namespace zintra_test_support
