#pragma once
// Private to the WebSocket client's units: its state. Connecting and the opening handshake are in
// websocket.cpp, reading, writing and closing in websocket_io.cpp, so that Beast's WebSocket
// algorithms are split over two units instead of weighing on one.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "net.hpp"
#include "zintra_clients/transport/websocket.hpp"

namespace zintra_clients::transport {

namespace websocket = boost::beast::websocket;

// permessage-deflate is never offered, so its code is left out.
using WebSocketStream = websocket::stream<detail::AnyStream, false>;

using namespace detail;

struct WebSocket::Impl {
  Impl(const asio::any_io_executor& ex) : ws(ex), executor(ex) {}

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

  // Raises the error for a failed read or write and marks the socket closed.
  [[noreturn]] void raise_closed(const error_code& ec);
};

}  // namespace zintra_clients::transport
