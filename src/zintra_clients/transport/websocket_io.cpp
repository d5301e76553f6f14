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

void WebSocket::Impl::raise_closed(error_code ec) {
  closed = true;
  keepalive.cancel();
  // The keep-alive closed the socket under the read or write.
  if (timed_out) ec = beast::error::timeout;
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

// A ping through the writer queue (Beast allows no ping beside a close in progress).
Task<void> send_keepalive_ping(std::shared_ptr<WebSocket::Impl> impl) {
  co_await impl->acquire_writer();
  struct Release {
    WebSocket::Impl& impl;
    ~Release() { impl.release_writer(); }
  } release{*impl};
  if (impl->closed) co_return;
  error_code ec;
  // A failed ping fails the stream: the read in flight reports it.
  co_await impl->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
}

// One period of the keep-alive, then the look at what came meanwhile.
void arm_keepalive(const std::shared_ptr<WebSocket::Impl>& impl) {
  impl->keepalive.expires_after(impl->keepalive_period);
  impl->keepalive.async_wait([weak = std::weak_ptr<WebSocket::Impl>(impl)](const error_code& ec) {
    if (ec) return;  // cancelled: the socket closed or went away
    const std::shared_ptr<WebSocket::Impl> self = weak.lock();
    if (!self || self->closed) return;
    if (self->received != self->received_seen) {
      self->received_seen = self->received;
      self->pinged = false;
    } else if (!self->pinged) {
      self->pinged = true;
      zintra_core::concurrency::spawn(self->executor, send_keepalive_ping(self));
    } else {
      // Silent for a whole idle timeout, a ping unanswered: the read or write in flight fails.
      self->timed_out = true;
      error_code ignored;
      self->ws.next_layer().tcp().socket().close(ignored);
      return;
    }
    arm_keepalive(self);
  });
}

}  // namespace

void WebSocket::Impl::start_keepalive(const std::shared_ptr<Impl>& impl, std::chrono::steady_clock::duration idle_timeout) {
  if (idle_timeout <= std::chrono::steady_clock::duration::zero() || idle_timeout == websocket::stream_base::none())
    return;
  impl->keepalive_period = idle_timeout / 2;
  arm_keepalive(impl);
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

namespace {

// The end of the socket's read: the message, nullopt after a normal close, or the error, goes to
// whoever takes it.
void finish_read(WebSocket::Impl& impl, error_code ec) {
  WebSocket::Impl::ReadOutcome outcome;
  if (!ec) {
    outcome.message.emplace(WebSocketMessage{std::move(impl.message), !impl.ws.got_text()});
  } else if (const auto code = impl.ws.reason().code;
             ec == websocket::error::closed &&
             (code == websocket::close_code::normal || code == websocket::close_code::going_away)) {
    impl.closed = true;
  } else {
    try {
      impl.ws.next_layer().close();
      impl.raise_closed(ec);
    } catch (...) {
      outcome.error = std::current_exception();
    }
  }
  impl.message_buffer.reset();
  impl.message = std::string();
  impl.reads.put(std::move(outcome));
}

// One piece of the message (as Beast's whole-message read takes them), counted for the keep-alive,
// then the next piece or the end. A chain of completion handlers that own the socket's state, not
// a task: no frame or executor of its own per message. The message is read straight into the
// text it is handed over in.
void read_piece(std::shared_ptr<WebSocket::Impl> impl) {
  WebSocket::Impl& state = *impl;
  state.ws.async_read_some(*state.message_buffer, 0,
                           asio::bind_cancellation_slot(state.stop_reading.slot(),
                                                        [impl = std::move(impl)](error_code ec, std::size_t) mutable {
                                                          if (!ec) {
                                                            ++impl->received;
                                                            if (!impl->ws.is_message_done()) return read_piece(std::move(impl));
                                                          }
                                                          finish_read(*impl, ec);
                                                        }));
}

}  // namespace

Task<std::optional<WebSocketMessage>> WebSocket::next() {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl->reading) {
    if (impl->closed) co_return std::nullopt;
    impl->reading = true;
    // Room for a message like the last one, so that a stream of similar messages grows no text.
    impl->message.reserve(impl->last_message_size);
    impl->message_buffer.emplace(impl->message);
    read_piece(impl);
  }
  // A cancellation here leaves the read running.
  auto getting = impl->reads.get();
  Impl::ReadOutcome outcome = co_await std::move(getting);
  impl->reading = false;
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (outcome.message) impl->last_message_size = outcome.message->data.size();
  co_return std::move(outcome.message);
}

Task<void> WebSocket::close(int code, std::string reason) {
  std::shared_ptr<Impl> self = impl_;
  Impl& impl = *self;
  if (!impl.closed) {
    co_await impl.acquire_writer();
    struct Release {
      Impl& impl;
      ~Release() { impl.release_writer(); }
    } release{impl};
    error_code ec;
    const websocket::close_reason close_frame(static_cast<websocket::close_code>(code), reason);
    co_await impl.ws.async_close(close_frame, asio::redirect_error(asio::use_awaitable, ec));
    // Beast's close waits for the peer's close frame: a read in flight receives it, otherwise the
    // close reads and drops messages until it comes.
    impl.closed = true;
    impl.ws.next_layer().close();
    if (ec == asio::error::operation_aborted) throw zintra_core::CancelledError();
  }
  // The handshake (or the closed socket) has ended a read in flight; its outcome is dropped, so
  // nothing of the socket's reading outlives its close.
  if (impl.reading) {
    impl.stop_reading.emit(asio::cancellation_type::terminal);
    auto getting = impl.reads.get();
    co_await std::move(getting);
    impl.reading = false;
  }
}

}  // namespace zintra_clients::transport
