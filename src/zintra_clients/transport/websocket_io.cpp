#include "websocket_internal.hpp"

namespace zintra_clients::transport {

asio::awaitable<void> WebSocket::Impl::acquire_writer() {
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

void WebSocket::Impl::release_writer() {
  if (waiters.empty()) {
    writing = false;
    return;
  }
  auto w = waiters.front();
  waiters.pop_front();
  w->granted = true;
  w->timer.cancel();
}

void WebSocket::Impl::raise_closed(const error_code& ec) {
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

}  // namespace zintra_clients::transport
