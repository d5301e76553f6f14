/*
 * Sends messages, pings and close frames, reporting failure through ec.
 */
#include "support/fake_server_websocket_stream.hpp"

namespace zintra_test_support {

awaitable<void> ws_write(ServerWebSocket& ws, asio::const_buffer data, bool text, error_code& ec) {
  // The type is a setting of the stream that lasts until changed, so it is set before each
  // message.
  ws.ws.text(text);
  co_await ws.ws.async_write(data, redirect_error(use_awaitable, ec));
}

awaitable<void> ws_ping(ServerWebSocket& ws, error_code& ec) {
  co_await ws.ws.async_ping({}, redirect_error(use_awaitable, ec));
}

awaitable<void> ws_close(ServerWebSocket& ws, int code, std::string reason, error_code& ec) {
  // The protocol limits the reason to 123 bytes.
  const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  co_await ws.ws.async_close(why, redirect_error(use_awaitable, ec));
}

}  // namespace zintra_test_support
