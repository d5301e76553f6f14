#include "websocket_internal.hpp"
#include "zintra_clients/version.hpp"

namespace zintra_clients::transport {

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A read still in flight is stopped; its task lets go of the state when it ends.
WebSocket::~WebSocket() {
  if (!impl_) return;
  if (impl_->reading) impl_->stop_reading.emit(asio::cancellation_type::terminal);
  impl_->keepalive.cancel();
  if (!impl_->closed) impl_->ws.next_layer().close();
}

Task<std::unique_ptr<WebSocket>> WebSocket::connect(zintra_core::concurrency::Executor executor, std::string url,
                                                    WebSocketOptions options) {
  Target target = parse_target(url, "GET");
  if (target.scheme != "ws" && target.scheme != "wss")
    throw UnsupportedProtocol("WebSocket URL must start with ws:// or wss://", "GET", url);
  refuse_unsafe_head("GET", options.headers, url);
  // The socket's I/O runs on the loop's own executor. A task's executor would carry the
  // connecting task's context into every completion of the socket's reads (each one wrapped, and
  // its executor copied into a fresh allocation), and keep that context alive with the socket.
  auto impl = std::make_shared<Impl>(zintra_core::concurrency::loop_executor_of(executor));
  impl->url = url;
  bool secure = target.scheme == "wss";
  if (secure) impl->tls = shared_tls_context(options.tls);
  Timeouts timeouts;
  timeouts.connect = options.connect_timeout;
  timeouts.write = options.connect_timeout;
  timeouts.read = options.connect_timeout;
  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  const std::optional<ProxyChoice> no_proxy;
  co_await connect_stream(impl->ws.next_layer(), impl->read_buffer, executor, target, no_proxy,
                          impl->tls.get(), options.address_guard, timeouts, std::nullopt, "GET");

  auto& ws = impl->ws;
  ws.read_message_max(options.max_message_bytes);
  websocket::stream_base::timeout t;
  t.handshake_timeout = options.connect_timeout;  // the opening and the closing handshake
  t.idle_timeout = websocket::stream_base::none();  // the keep-alive is the socket's own (Impl)
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.control_callback([weak = std::weak_ptr<Impl>(impl)](websocket::frame_type, beast::string_view) {
    if (auto self = weak.lock()) ++self->received;
  });
  Headers headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, std::string("zintra-clients/") + version());
    for (const auto& [n, v] : headers) req.set(n, v);
  }));
  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, target.host_header, target.request_target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    impl->closed = true;
    ws.next_layer().close();
    if (ec == asio::error::operation_aborted) throw zintra_core::CancelledError();
    // Before the status: a response that never came (or came only in part) leaves `response`
    // as constructed, whose status is no answer of the server's. Only a whole answer that is not
    // an upgrade is a refusal; a connection closed before one is a failure to connect.
    if (ec == beast::error::timeout) throw ConnectTimeout("timed out during the opening handshake", "GET", url);
    if (ec == websocket::error::upgrade_declined) {
      Headers fields;
      for (const auto& f : response) fields.add(std::string(f.name_string()), std::string(f.value()));
      int status = static_cast<int>(response.result_int());
      throw WebSocketError(error_names::kInvalidStatus,
                           "server rejected WebSocket connection: HTTP " + std::to_string(status),
                           Json{{"response",
                                 {{"status_code", status}, {"headers", fields.to_json()}, {"text", response.body()}}}});
    }
    throw ConnectError("WebSocket handshake failed: " + ec.message(), "GET", url);
  }
  Impl::start_keepalive(impl, options.idle_timeout);
  co_return std::make_unique<WebSocket>(std::move(impl));
}

std::optional<int> WebSocket::close_code() const {
  auto code = impl_->ws.reason().code;
  if (code == websocket::close_code::none) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace zintra_clients::transport
