#include "zintra_clients/transport/websocket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "net.hpp"
#include "zintra_clients/version.hpp"

namespace zintra_clients::transport {

using namespace detail;
namespace websocket = boost::beast::websocket;

struct WebSocket::Impl {
  Impl(const asio::any_io_executor& ex) : ws(ex), executor(ex) {}

  websocket::stream<AnyStream> ws;
  asio::any_io_executor executor;
  std::shared_ptr<ssl::context> tls;
  beast::flat_buffer read_buffer;
  std::string url;
  bool closed = false;

  // The single-writer queue: a sender waits its turn on a timer that the previous writer cancels.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  bool writing = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  asio::awaitable<void> acquire_writer() {
    if (!writing) {
      writing = true;
      co_return;
    }
    auto w = std::make_shared<Waiter>(executor);
    w->timer.expires_at(asio::steady_timer::time_point::max());
    waiters.push_back(w);
    error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!w->granted) {
      std::erase(waiters, w);
      throw zintra_core::CancelledError();
    }
  }
  void release_writer() {
    if (waiters.empty()) {
      writing = false;
      return;
    }
    auto w = waiters.front();
    waiters.pop_front();
    w->granted = true;
    w->timer.cancel();
  }

  [[noreturn]] void raise_closed(const error_code& ec) {
    closed = true;
    if (ec == asio::error::operation_aborted) throw zintra_core::CancelledError();
    if (ec == websocket::error::message_too_big)
      throw WebSocketError(error_names::kPayloadTooBig, "frame exceeds limit");
    auto reason = ws.reason();
    Json rcvd = nullptr;
    std::string message = "no close frame received or sent";
    if (ec == websocket::error::closed && reason.code != websocket::close_code::none) {
      rcvd = Json{{"code", static_cast<int>(reason.code)}, {"reason", std::string(reason.reason.c_str())}};
      message = "received " + std::to_string(static_cast<int>(reason.code)) +
                (reason.reason.empty() ? std::string() : " (" + std::string(reason.reason.c_str()) + ")");
    } else if (ec == beast::error::timeout) {
      message = "keepalive ping timeout; no close frame received";
    }
    throw WebSocketError(error_names::kConnectionClosedError, message, Json{{"rcvd", rcvd}});
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_ && !impl_->closed) impl_->ws.next_layer().close();
}

Task<std::unique_ptr<WebSocket>> WebSocket::connect(zintra_core::concurrency::Executor executor, std::string url,
                                                    WebSocketOptions options) {
  Target target = parse_target(url, "GET");
  if (target.scheme != "ws" && target.scheme != "wss")
    throw UnsupportedProtocol("WebSocket URL must start with ws:// or wss://", "GET", url);
  auto impl = std::make_shared<Impl>(executor);
  impl->url = url;
  bool secure = target.scheme == "wss";
  if (secure) impl->tls = make_tls_context(options.tls);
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
  t.handshake_timeout = options.connect_timeout;
  t.idle_timeout = options.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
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
    if (ec == websocket::error::upgrade_declined || response.result_int() != 101) {
      Headers fields;
      for (const auto& f : response) fields.add(std::string(f.name_string()), std::string(f.value()));
      int status = static_cast<int>(response.result_int());
      throw WebSocketError(error_names::kInvalidStatus,
                           "server rejected WebSocket connection: HTTP " + std::to_string(status),
                           Json{{"response",
                                 {{"status_code", status}, {"headers", fields.to_json()}, {"text", response.body()}}}});
    }
    if (ec == beast::error::timeout) throw ConnectTimeout("timed out during the opening handshake", "GET", url);
    throw ConnectError("WebSocket handshake failed: " + ec.message(), "GET", url);
  }
  co_return std::make_unique<WebSocket>(std::move(impl));
}

namespace {
asio::awaitable<void> write_frame(WebSocket::Impl& impl, const std::string& data, bool binary) {
  co_await impl.acquire_writer();
  struct Release {
    WebSocket::Impl& impl;
    ~Release() { impl.release_writer(); }
  } release{impl};
  if (impl.closed) throw WebSocketError(error_names::kConnectionClosedError, "no close frame received or sent",
                                        Json{{"rcvd", nullptr}});
  impl.ws.binary(binary);
  error_code ec;
  co_await impl.ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) impl.raise_closed(ec);
}
}  // namespace

// (The frame's text is passed by reference: see the note on temporaries in connect().)
Task<void> WebSocket::send_text(std::string text) { co_await write_frame(*impl_, text, false); }
Task<void> WebSocket::send_binary(std::string data) { co_await write_frame(*impl_, data, true); }

Task<std::optional<WebSocketMessage>> WebSocket::next() {
  Impl& impl = *impl_;
  if (impl.closed) co_return std::nullopt;
  impl.read_buffer.clear();
  error_code ec;
  co_await impl.ws.async_read(impl.read_buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto code = impl.ws.reason().code;
    if (ec == websocket::error::closed && (code == websocket::close_code::normal || code == websocket::close_code::going_away)) {
      impl.closed = true;
      co_return std::nullopt;
    }
    impl.ws.next_layer().close();
    impl.raise_closed(ec);
  }
  co_return WebSocketMessage{beast::buffers_to_string(impl.read_buffer.data()), !impl.ws.got_text()};
}

Task<void> WebSocket::close(int code, std::string reason) {
  Impl& impl = *impl_;
  if (impl.closed) co_return;
  co_await impl.acquire_writer();
  struct Release {
    Impl& impl;
    ~Release() { impl.release_writer(); }
  } release{impl};
  error_code ec;
  const websocket::close_reason close_frame(static_cast<websocket::close_code>(code), reason);
  co_await impl.ws.async_close(close_frame,
                               asio::redirect_error(asio::use_awaitable, ec));
  // Beast's close waits for the peer's close frame, reading and dropping messages meanwhile.
  impl.closed = true;
  impl.ws.next_layer().close();
  if (ec == asio::error::operation_aborted) throw zintra_core::CancelledError();
}

std::optional<int> WebSocket::close_code() const {
  auto code = impl_->ws.reason().code;
  if (code == websocket::close_code::none) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace zintra_clients::transport
