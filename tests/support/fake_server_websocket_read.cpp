#include "support/fake_server_websocket_stream.hpp"

namespace zintra_test_support {

awaitable<void> ws_read(ServerWebSocket& ws, beast::flat_buffer& buffer, bool& text, error_code& ec) {
  buffer.clear();
  co_await ws.ws.async_read(buffer, redirect_error(use_awaitable, ec));
  text = ws.ws.got_text();
}

}  // namespace zintra_test_support
