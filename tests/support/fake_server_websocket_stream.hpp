#pragma once
// Private to the units that run Beast's WebSocket algorithms over a fake-server connection
// (fake_server_websocket_ops.cpp, fake_server_websocket_read.cpp).
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_server_websocket.hpp"

namespace zintra_test_support {

namespace websocket = beast::websocket;

// Beast closes the connection through this when a WebSocket operation fails.
void beast_close_socket(ServerStream& stream);

// Closing a WebSocket ends the connection as Beast does for the stream underneath: a TLS
// close_notify first on TLS connections, then the TCP teardown.
void teardown(beast::role_type role, ServerStream& stream, error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, ServerStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  if (stream.is_tls())
    async_teardown(role, stream.tls(), std::forward<Handler>(handler));
  else
    async_teardown(role, stream.tcp_layer(), std::forward<Handler>(handler));
}

class ServerWebSocket {
 public:
  explicit ServerWebSocket(ServerStream& stream) : ws(stream) {}
  websocket::stream<ServerStream&, false> ws;
};

}  // namespace zintra_test_support
