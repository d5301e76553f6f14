/*
 * Creates and destroys the WebSocket object, answers the upgrade request and tears the connection
 * down through its TLS or TCP layer.
 */
#include "support/fake_server_websocket_stream.hpp"

namespace zintra_test_support {

void beast_close_socket(ServerStream& stream) { beast::close_socket(stream.tcp_layer()); }

void teardown(beast::role_type role, ServerStream& stream, error_code& ec) {
  using beast::websocket::teardown;
  if (stream.is_tls())
    teardown(role, stream.tls(), ec);
  else
    teardown(role, stream.tcp_layer(), ec);
}

// The delete belongs here, where ServerWebSocket is a complete type; the header that declares the
// deleter only forward-declares it.
void ServerWebSocketDeleter::operator()(ServerWebSocket* ws) const { delete ws; }

ServerWebSocketPtr make_server_websocket(ServerStream& stream) { return ServerWebSocketPtr(new ServerWebSocket(stream)); }

awaitable<void> ws_accept(ServerWebSocket& ws, const http::request<http::string_body>& req, error_code& ec) {
  co_await ws.ws.async_accept(req, redirect_error(use_awaitable, ec));
}

}  // namespace zintra_test_support
