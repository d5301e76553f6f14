#pragma once
// Private to the fake server's own units (fake_server*.cpp): its state and the one stream type
// that plain and TLS connections share. Beast's HTTP and WebSocket algorithms are instantiated
// once, for `ServerStream`, and each in its own unit, so no single unit of the test support
// dominates the build.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// One accepted connection, plain or TLS. Not movable: the TLS layer refers to the TCP stream.
class ServerStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit ServerStream(tcp::socket socket) : tcp_(std::move(socket)) {}
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& tcp_layer() noexcept { return tcp_; }
  bool is_tls() const noexcept { return tls_.has_value(); }
  ssl::stream<beast::tcp_stream&>& tls() { return *tls_; }
  ssl::stream<beast::tcp_stream&>& start_tls(ssl::context& ctx) { return tls_.emplace(tcp_, ctx); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            tcp_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            tcp_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  beast::tcp_stream tcp_;
  std::optional<ssl::stream<beast::tcp_stream&>> tls_;
};

std::string lower(std::string_view s);

struct Route {
  std::string method;
  std::string path;
  std::vector<Reply> replies;
  Handler handler;
  std::size_t calls = 0;
};

// Member order matters: the io_context destroys the coroutine frames of open connections (their
// TLS streams use `tls`) and must go before `tls` and after the acceptor.
struct FakeServer::Impl {
  std::optional<ssl::context> tls;
  FakeServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  std::vector<std::string> ws_messages;
  std::vector<WebSocketLogEntry> ws_log;
  int connections = 0;
  int in_flight = 0;
  int peak = 0;

  Reply pick(const RecordedRequest& req);
  awaitable<void> sleep(Ms d);
  awaitable<void> accept_loop();

  // fake_server_http.cpp: requests in, replies out.
  awaitable<void> serve(ServerStream& stream, int connection_id);
  // Writes a reply; returns false when the connection must close.
  awaitable<bool> write_reply(ServerStream& stream, Reply reply, bool request_keep_alive);

  // fake_server_websocket.cpp: an upgraded connection running its script.
  awaitable<void> run_websocket(ServerStream& stream, http::request<http::string_body> req, Reply reply,
                                int connection_id);
  void log_websocket(int connection_id, bool from_client, bool binary, std::string data);
};

}  // namespace zintra_test_support
