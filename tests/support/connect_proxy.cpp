/*
 * A small HTTP CONNECT proxy on the loopback address that notes what clients ask of it. One
 * background thread runs every coroutine: accept_loop() starts a serve() per connection, which
 * records the request, then refuses it or dials the target and hands both sockets to two pump()
 * coroutines. The test's thread shares the recorded lists with that thread, under the mutex; the
 * port and the refusal status are set before the thread starts and do not change afterwards.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "support/fake_server.hpp"

namespace zintra_test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

struct ConnectProxy::Impl {
  asio::io_context io;
  // Declared after `io`, which it is built on, so it is also destroyed before it.
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;
  int refuse_status = 0;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;

  // Copies one direction until a read or write fails; the end of the stream arrives as an error as
  // well. Both pumps share ownership of both sockets, so these stay open until the second pump
  // ends.
  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    error_code ec;
    while (true) {
      std::size_t n = co_await from->async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf, n), redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    // Closes only the sending side, so the receiver sees the end of the data while the opposite
    // direction can still finish.
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  awaitable<void> serve(tcp::socket socket) {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    error_code ec;
    co_await http::async_read_header(*client, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto& req = parser.get();
    std::string target(req.target());
    {
      // The inner scope releases the lock before the next co_await, so the mutex is not held while
      // the coroutine is suspended. Recording comes before the decision, so refused requests are
      // listed too.
      std::lock_guard lock(mutex);
      targets.push_back(target);
      // An absent header is stored as an empty string, which keeps both lists the same length,
      // with one index per request.
      authorizations.emplace_back(req[http::field::proxy_authorization]);
    }
    // Captures locals by reference, which holds because serve() awaits each reply before it
    // returns.
    auto reply = [&](int status) -> awaitable<void> {
      std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(text), redirect_error(use_awaitable, ec));
    };
    // The last colon splits host and port: "localhost:8443" gives "localhost" and 8443. Without a
    // colon the host is the whole target, and the check below refuses it.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    // A configured refusal wins over everything else; otherwise only CONNECT to this machine is
    // tunnelled and the rest gets 403.
    if (refuse_status || req.method() != http::verb::connect || colon == std::string::npos ||
        (host != "127.0.0.1" && host != "localhost")) {
      co_await reply(refuse_status ? refuse_status : 403);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
        redirect_error(use_awaitable, ec));
    if (ec) {
      co_await reply(502);
      co_return;
    }
    // Sent before the pumps start, so no byte from upstream can come ahead of the status line.
    co_await reply(200);
    asio::co_spawn(io, pump(client, upstream), asio::detached);
    asio::co_spawn(io, pump(upstream, client), asio::detached);
  }

  awaitable<void> accept_loop() {
    while (true) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the system pick a free port, which is read back after the bind. The socket already
// listens when the constructor returns, so a client may connect to url() at once.
ConnectProxy::ConnectProxy(int refuse_status) : impl_(std::make_shared<Impl>()) {
  impl_->refuse_status = refuse_status;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns immediately when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping makes run() return even with tunnels open; the join must come before `impl_` is
  // released, because the thread holds only a raw pointer to it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// Returns a copy made under the lock, so the caller can read it while new connections are being
// recorded.
std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}
std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

}  // namespace zintra_test_support
