/*
 * Reads whole messages and reports the client's close code.
 */
#include "support/fake_server_websocket_stream.hpp"

namespace zintra_test_support {

awaitable<void> ws_read(ServerWebSocket& ws, beast::flat_buffer& buffer, bool& text, error_code& ec) {
  // Beast appends to the buffer, so without this a message would follow the bytes of the previous
  // one.
  buffer.clear();
  co_await ws.ws.async_read(buffer, redirect_error(use_awaitable, ec));
  text = ws.ws.got_text();
}

std::optional<int> ws_received_close_code(const ServerWebSocket& ws) {
  const auto code = ws.ws.reason().code;
  if (code == websocket::close_code::none) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace zintra_test_support
