// libFuzzer target for what a server sends back (build and run with fuzz/run.sh).
//
// The first byte chooses the part; the rest is the data.
//   - Responses: a loopback server answers a GET with the data (interim responses, framing,
//     trailers, codings, pipelined garbage), then answers a second GET with a known reply. The
//     first request must end in a response or a typed error, and the second must get its own
//     reply or a typed error: never bytes left over from the first.
//   - JSON lines: the data as a body cut into pieces; each line gives a value within the nesting
//     bound, DecodingError or RecursionError.
//   - Head readings: the data as a response read by the response parser in pieces, with the quick
//     reading of the usual head and with Beast's alone: both give the same head, body, framing,
//     bytes left over and error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/zintra_clients/transport/response_parser_drive.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"

using namespace zintra_clients::transport;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSecond = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";

// Answers the first request of the run with `data` and every later one with kSecond.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<int> requests, std::string data, bool close_after) {
  boost::system::error_code ec;
  asio::streambuf in;
  while (true) {
    std::size_t n = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    in.consume(n);
    const bool first = (*requests)++ == 0;
    const std::string reply = first ? data : std::string(kSecond);
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || (first && close_after)) co_return;
  }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::shared_ptr<int> requests, std::string data,
                                 bool close_after) {
  boost::system::error_code ec;
  while (true) {
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), requests, data, close_after), asio::detached);
  }
}

bool typed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::ExternalError&) {
    return true;
  } catch (const zintra_core::ValueError&) {
    return true;  // Response::json on a body that is not JSON
  } catch (const zintra_core::RecursionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

ClientOptions options() {
  ClientOptions o;
  o.proxy.from_environment = false;
  o.timeouts = {50ms, 50ms, 50ms, 50ms};
  o.max_response_bytes = 1 << 20;
  return o;
}

void responses(std::string_view data, bool close_after) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto requests = std::make_shared<int>(0);
  asio::co_spawn(io, accept_all(acceptor, requests, std::string(data), close_after), asio::detached);
  bool done = false;
  auto client_run = [&]() -> asio::awaitable<void> {
    HttpClient client(io.get_executor(), options());
    try {
      Request first{.url = base + "/first"};
      auto pending = client.send(std::move(first));
      Response r = co_await std::move(pending);
      if (r.status_code >= 100 && r.status_code < 200 && r.status_code != 101) std::abort();  // interim
      try {
        zintra_core::Json value = r.json();
        if (zintra_core::json_depth(value) > zintra_core::MAX_JSON_DEPTH) std::abort();
      } catch (...) {
        if (!typed(std::current_exception())) std::abort();
      }
    } catch (...) {
      if (!typed(std::current_exception())) std::abort();
    }
    try {
      Request second{.url = base + "/second"};
      auto pending = client.send(std::move(second));
      Response r = co_await std::move(pending);
      if (r.status_code != 200 || r.body != "second") std::abort();  // another request's bytes
    } catch (...) {
      if (!typed(std::current_exception())) std::abort();
    }
    done = true;
    acceptor.close();
  };
  asio::co_spawn(io, client_run(), asio::detached);
  io.run_for(5s);
  if (!done) std::abort();  // a hang past every timeout
}

// A body handed over in pieces of `cut` bytes.
class Pieces : public AsyncStream<std::string> {
 public:
  Pieces(std::string data, std::size_t cut) : data_(std::move(data)), cut_(cut) {}
  Task<std::optional<std::string>> next() override {
    if (at_ >= data_.size()) co_return std::nullopt;
    std::string piece = data_.substr(at_, cut_);
    at_ += piece.size();
    co_return piece;
  }

 private:
  std::string data_;
  std::size_t cut_;
  std::size_t at_ = 0;
};

void json_lines(std::string_view data, std::size_t cut) {
  asio::io_context io;
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    JsonLinesStream lines(std::make_unique<Pieces>(std::string(data), cut));
    while (true) {
      try {
        auto value = co_await lines.next();
        if (!value) break;
        if (zintra_core::json_depth(*value) > zintra_core::MAX_JSON_DEPTH) std::abort();
      } catch (const DecodingError&) {
        break;
      } catch (const zintra_core::RecursionError&) {
        break;
      }
    }
    done = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  if (!done) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::uint8_t flags = bytes[0];
  if (flags & 1) {
    json_lines(data, 1 + flags / 2 % 32);
  } else if (flags & 0x80) {
    using zintra_clients::transport::detail::testing::drive;
    const std::size_t cut = 1 + flags / 2 % 64;
    const bool head_request = flags & 0x40;
    if (!(drive(data, cut, true, head_request) == drive(data, cut, false, head_request))) std::abort();
  } else {
    responses(data, flags & 2);
  }
  return 0;
}
