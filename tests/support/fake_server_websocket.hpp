#pragma once
// Private to the fake server's WebSocket units. The server side of one upgraded connection is
// opaque to the script runner (fake_server_websocket.cpp), and its operations are instantiated in
// two units of their own (fake_server_websocket_ops.cpp: accept, write, ping, close;
// fake_server_websocket_read.cpp: read), so no unit instantiates all of Beast's WebSocket
// algorithms for both of `ServerStream`'s layers.
#include <memory>
#include <optional>
#include <string>

#include "support/fake_server_internal.hpp"

namespace zintra_test_support {

class ServerWebSocket;
struct ServerWebSocketDeleter {
  void operator()(ServerWebSocket* ws) const;
};
using ServerWebSocketPtr = std::unique_ptr<ServerWebSocket, ServerWebSocketDeleter>;

ServerWebSocketPtr make_server_websocket(ServerStream& stream);
awaitable<void> ws_accept(ServerWebSocket& ws, const http::request<http::string_body>& req, error_code& ec);
awaitable<void> ws_write(ServerWebSocket& ws, asio::const_buffer data, bool text, error_code& ec);
awaitable<void> ws_ping(ServerWebSocket& ws, error_code& ec);
awaitable<void> ws_close(ServerWebSocket& ws, int code, std::string reason, error_code& ec);
// Reads one message into `buffer` (cleared first); `text` tells whether it was a text message.
awaitable<void> ws_read(ServerWebSocket& ws, beast::flat_buffer& buffer, bool& text, error_code& ec);
// The code of the close frame received from the client, if one came.
std::optional<int> ws_received_close_code(const ServerWebSocket& ws);

}  // namespace zintra_test_support
