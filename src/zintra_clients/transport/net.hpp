#pragma once
// Private to the transport: the connection machinery shared by the HTTP and WebSocket clients.
// Only .cpp files of this folder include it (it pulls in Asio, Beast and OpenSSL).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Refuses, before anything is connected, a request head that would not be the head it says: a
// method or header name that is not an RFC 9110 token, a header value holding CR, LF or NUL
// (written as given, it would end the line and start another: a header of the sender's choosing).
// Raises LocalProtocolError naming the offending field by its position and, when the name itself
// is sound, by its name; never the value (it may be a key) nor a broken name (it may hold one).
void refuse_unsafe_head(std::string_view method, const Headers& headers, std::string_view url);

// A TCP stream, optionally wrapped in TLS, behind one stream type, so that one instantiation of
// Beast's HTTP and WebSocket algorithms serves both. Plain reads and writes go to the socket
// itself: the Beast stream's own timeouts serve only connecting (the TLS layer goes through it,
// its timer unset after the handshake), and a wait's timeout is a connection's `WaitTimer`.
class AnyStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit AnyStream(const asio::any_io_executor& ex) : tcp_(ex) {}
  AnyStream(const AnyStream&) = delete;
  AnyStream& operator=(const AnyStream&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& tcp() noexcept { return tcp_; }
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
            tcp_.socket().async_read_some(b, std::move(handler));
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
            tcp_.socket().async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  void close() noexcept {
    error_code ignored;
    tcp_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_.socket().close(ignored);
  }

 private:
  beast::tcp_stream tcp_;
  std::optional<ssl::stream<beast::tcp_stream&>> tls_;
};

// Beast closes the socket through this when a WebSocket operation fails.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

// WebSocket teardown: the close frame has been exchanged already; closing the socket suffices.
void teardown(beast::role_type, AnyStream& stream, error_code& ec);
template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
  error_code ec;
  stream.tcp().socket().close(ec);
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

// The most a response head may take, and so also a chunk-size line and a trailer section, which
// the parser needs whole in the connection's buffer: past it the response is refused with
// RemoteProtocolError instead of being buffered until the read timeout.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Interim (1xx) responses read past before the final one; more is no real server's doing.
inline constexpr int kMaxInterimResponses = 16;

// The timeout of the one wait a connection is in at a time (a write or a read that could not
// finish at once), kept as a deadline in a field. One timer per connection is set only for a wait
// that ends before the time it is already set for: the waits of requests one after another, each
// with the same timeout, set no kernel timer and queue no cancelled wait, and a timer that fires
// early finds a later deadline and is set again for it. A timer that finds its wait overdue closes
// the socket: the wait ends as aborted, and `timed_out` tells that from a cancellation. Once no
// wait is left, an idle loop must still finish: on an io_context the timer stays set, its pending
// wait no longer counted as the loop's work (IdleTimerWork); elsewhere a posted check stops the
// timer (a request that follows at once finds it still set). Like Beast's stream, for use from
// one thread at a time.
class WaitTimer {
 public:
  WaitTimer(const asio::any_io_executor& ex, AnyStream& stream);
  ~WaitTimer();
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  // A wait of at most `budget` begins.
  void start(std::chrono::steady_clock::duration budget);
  // The wait has ended.
  void stop() noexcept;
  // The timer closed the connection: a wait ran out.
  bool timed_out() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : stream(ex), buffer(kMaxHeadBytes), timer(ex, stream) {}
  AnyStream stream;
  beast::flat_buffer buffer;  // holds at most kMaxHeadBytes
  WaitTimer timer;
  std::string head;                        // the request head being written (its room kept)
  std::vector<asio::const_buffer> gather;  // the head and the body, as written
  std::string peer_address;   // what the address guard saw (the proxy's, through a proxy)
  std::chrono::steady_clock::time_point idle_since{};
  bool reused = false;
  bool large_send_buffer = false;  // its socket's send buffer was raised for a large body
};

// Where a URL leads: the parts a connection needs.
struct Target {
  std::string url;
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string request_target;  // path and query ("/" at least)
  std::string host_header;     // host[:port], brackets for IPv6
  std::string origin;          // scheme://host:port
};
// The request target of a URL's path and query, percent-encoded where RFC 3986 wants it (escapes
// already there kept): nothing in it can end the request line early.
std::string request_target_of(std::string_view path, std::string_view query);
// Raises UnsupportedProtocol, or InvalidURL (also for a host that cannot be sent as it is).
Target parse_target(const std::string& url, std::string_view method);

struct ProxyChoice {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." or empty
  std::string url;            // redacted form, for messages
};
// The proxy for a target under the options, or nullopt for a direct connection.
std::optional<ProxyChoice> choose_proxy(const ProxyOptions& options, const Target& target);
// The options with the environment's proxies read into the values left unset (and no further
// reading of the environment), as httpx reads them once, when a client is made.
ProxyOptions with_environment_proxies(ProxyOptions options);

// The verifying client context for these trusted authorities, shared by every client with the
// same trust (the same PEM text, the same file unchanged, or the system store as the environment
// names it). Raises ValueError when the authorities cannot be loaded.
std::shared_ptr<ssl::context> shared_tls_context(const TlsOptions& options);

// Which wait a failure happened in; decides the error class.
enum class Phase { connect, write, read_head, read_body };

// Raises the typed error for an I/O failure. An aborted operation is a CancelledError only when
// `cancelled`: the awaiting task was cancelled. Asio also reports a socket it could not open, or
// one closed under a wait, as aborted: those are failures of the phase (a connection error when
// connecting), never a cancellation nobody asked for. `cancelled` comes from the coroutine's
// state, which Asio hands out without suspending:
//   const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
[[noreturn]] void raise_io_error(Phase phase, const error_code& ec, std::string_view method,
                                 std::string_view url, bool cancelled);

// Whether a coroutine's cancellation slot has fired.
inline bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Time left for one wait: the wait's timeout, cut short by the deadline.
std::chrono::steady_clock::duration wait_budget(std::chrono::steady_clock::duration timeout,
                                                const std::optional<TimePoint>& deadline);

// Resolves, checks each address with the guard, connects (through the proxy when given), sets up
// the CONNECT tunnel and the TLS session. Raises the typed errors.
// The same on a given stream (the WebSocket client owns its stream).
asio::awaitable<void> connect_stream(AnyStream& stream, beast::flat_buffer& buffer, const asio::any_io_executor& ex,
                                     const Target& target, const std::optional<ProxyChoice>& proxy, ssl::context* tls,
                                     const AddressGuard& guard, const Timeouts& timeouts,
                                     const std::optional<TimePoint>& deadline, std::string_view method);

asio::awaitable<std::unique_ptr<Connection>> open_connection(
    const asio::any_io_executor& ex, const Target& target, const std::optional<ProxyChoice>& proxy,
    ssl::context* tls, const AddressGuard& guard, const Timeouts& timeouts,
    const std::optional<TimePoint>& deadline, std::string_view method);

}  // namespace zintra_clients::transport::detail
