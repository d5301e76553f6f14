#include <boost/asio/steady_timer.hpp>

#include "support/fake_server_websocket.hpp"

namespace zintra_test_support {

awaitable<void> FakeServer::Impl::run_websocket(ServerStream& stream, http::request<http::string_body> req,
                                               Reply reply) {
  ServerWebSocketPtr ws = make_server_websocket(stream);
  error_code ec;
  co_await ws_accept(*ws, req, ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  bool text = true;
  const auto keep = [&] {
    std::lock_guard lock(mutex);
    ws_messages.push_back(beast::buffers_to_string(buffer.data()));
  };
  for (const auto& step : reply.websocket_script) {
    switch (step.kind) {
      case WebSocketStep::Kind::send_text:
      case WebSocketStep::Kind::send_binary:
        co_await ws_write(*ws, asio::buffer(step.data), step.kind == WebSocketStep::Kind::send_text, ec);
        break;
      case WebSocketStep::Kind::send_ping:
        co_await ws_ping(*ws, ec);
        break;
      case WebSocketStep::Kind::receive:
        co_await ws_read(*ws, buffer, text, ec);
        if (!ec) keep();
        break;
      case WebSocketStep::Kind::echo_until_close:
        while (!ec) {
          co_await ws_read(*ws, buffer, text, ec);
          if (ec) break;
          keep();
          co_await ws_write(*ws, buffer.data(), text, ec);
        }
        co_return;
      case WebSocketStep::Kind::close:
        co_await ws_close(*ws, step.close_code, step.data, ec);
        // Drain until the client's close frame arrives.
        while (!ec) co_await ws_read(*ws, buffer, text, ec);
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
  while (!ec) co_await ws_read(*ws, buffer, text, ec);
}

}  // namespace zintra_test_support
