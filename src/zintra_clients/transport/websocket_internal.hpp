#pragma once
// Private to the WebSocket client's units: its state. Connecting and the opening handshake are in
// websocket.cpp, reading, writing and closing in websocket_io.cpp, so that Beast's WebSocket
// algorithms are split over two units instead of weighing on one.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>

#include "net.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_clients/transport/websocket.hpp"

namespace zintra_clients::transport {

namespace websocket = boost::beast::websocket;

// permessage-deflate is never offered, so its code is left out.
using WebSocketStream = websocket::stream<detail::AnyStream, false>;

using namespace detail;

struct WebSocket::Impl {
  Impl(const asio::any_io_executor& ex) : ws(ex), executor(ex), keepalive(ex) {}

  WebSocketStream ws;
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

  // One writer at a time (websocket_io.cpp).
  asio::awaitable<void> acquire_writer();
  void release_writer();

  // The read in flight. Beast fails the whole stream when one of its reads is cancelled, and a
  // failed stream can make no closing handshake: `close` would drop the connection with a TCP reset,
  // and the peer could lose the messages sent last. So each read runs apart from the caller, as a
  // chain of completion handlers that own this state, which a cancelled `next` leaves running; its
  // outcome waits for the next `next`, or is dropped by `close` once the handshake has ended the
  // read.
  struct ReadOutcome {
    std::optional<WebSocketMessage> message;
    std::exception_ptr error;
  };
  zintra_core::concurrency::AsyncQueue<ReadOutcome> reads;  // at most one outcome
  std::string message;                                      // the message being read
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> message_buffer;
  std::size_t last_message_size = 0;
  bool reading = false;                                     // a read is in flight or its outcome waits
  asio::cancellation_signal stop_reading;                   // ends the read (destructor, close)

  // Keep-alive (WebSocketOptions::idle_timeout), checked lazily: Beast's own would set its timer
  // again at every read, a system call each time a message arrives. Here one timer runs a period
  // of half the idle timeout at a time and looks at `received` when it ends: anything received
  // since the last look starts a new period; a first silent period sends a ping (its pong counts
  // as received), a second one closes the connection, and the read or write that fails on it
  // raises ConnectionClosedError "keepalive ping timeout".
  asio::steady_timer keepalive;
  std::chrono::steady_clock::duration keepalive_period{};
  std::uint64_t received = 0;     // reads that brought bytes of a message, and control frames
  std::uint64_t received_seen = 0;
  bool pinged = false;
  bool timed_out = false;
  // Starts the keep-alive (after the opening handshake); a period of zero leaves it off.
  static void start_keepalive(const std::shared_ptr<Impl>& impl, std::chrono::steady_clock::duration idle_timeout);

  // Raises the error for a failed read or write and marks the socket closed.
  [[noreturn]] void raise_closed(error_code ec);
};

}  // namespace zintra_clients::transport
