#pragma once
// Private to the HTTP client's units (http_client.cpp, response_stream.cpp): the connection pool,
// the lease of a pool slot, content decoding and the state of a response being read.
#include <poll.h>
#include <zlib.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "ascii.hpp"
#include "net.hpp"
#include "response_parser.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::transport {

using namespace detail;

namespace detail {

// ---------------------------------------------------------------------------------------------
// Content decoding

class Decoder {
 public:
  enum class Kind { gzip, deflate };
  Decoder(Kind kind, std::size_t limit) : kind_(kind), limit_(limit) {}
  ~Decoder() {
    if (initialised_) inflateEnd(&z_);
  }

  // Appends the decoded form of `input` to `out`. Raises DecodingError / ResponseTooLarge.
  void feed(std::string_view input, std::string& out, std::string_view method, std::string_view url) {
    if (input.empty() || finished_) return;
    if (!initialised_) {
      int bits = 15 + 32;  // gzip or zlib, by header
      if (kind_ == Kind::deflate) {
        auto cmf = static_cast<unsigned char>(input[0]);
        bool zlib_header = input.size() < 2 || ((cmf & 0x0F) == 8 &&
                                                 ((cmf << 8) | static_cast<unsigned char>(input[1])) % 31 == 0);
        bits = zlib_header ? 15 : -15;  // servers send both forms as "deflate"
      }
      if (inflateInit2(&z_, bits) != Z_OK) throw DecodingError("zlib initialisation failed", method, url);
      initialised_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    unsigned char buf[16384];
    while (z_.avail_in > 0 || z_.avail_out == 0) {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = sizeof buf - z_.avail_out;
      total_ += produced;
      if (total_ > limit_) throw ResponseTooLarge("Decoded response body exceeds the configured limit", method, url);
      out.append(reinterpret_cast<char*>(buf), produced);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        return;
      }
      if (rc == Z_BUF_ERROR && produced == 0) return;
      if (rc != Z_OK) throw DecodingError(std::string("Error -3 while decompressing data: ") + (z_.msg ? z_.msg : "invalid data"),
                                          method, url);
    }
  }
  void finish(std::string_view method, std::string_view url) {
    if (initialised_ && !finished_) throw DecodingError("Compressed response body ended early", method, url);
  }

 private:
  Kind kind_;
  std::size_t limit_;
  z_stream z_{};
  bool initialised_ = false;
  bool finished_ = false;
  std::size_t total_ = 0;
};

// The decoders of a Content-Encoding list, outermost (last applied) first. Codings other than
// gzip and deflate are passed over, as httpx does; more than a few stacked codings is no real
// server's doing and would cost a zlib state each.
inline std::vector<std::unique_ptr<Decoder>> content_decoders(std::string_view field, std::size_t limit,
                                                              std::string_view method, std::string_view url) {
  constexpr std::size_t kMaxCodings = 8;
  std::vector<std::unique_ptr<Decoder>> decoders;
  while (!field.empty()) {
    const auto comma = field.find(',');
    std::string coding = lower(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    const auto first = coding.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
    std::optional<Decoder::Kind> kind;
    if (coding == "gzip" || coding == "x-gzip") kind = Decoder::Kind::gzip;
    if (coding == "deflate") kind = Decoder::Kind::deflate;
    if (!kind) continue;
    if (decoders.size() == kMaxCodings) throw DecodingError("Too many content codings", method, url);
    decoders.push_back(std::make_unique<Decoder>(*kind, limit));
  }
  std::reverse(decoders.begin(), decoders.end());
  return decoders;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The pool

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool notified = false;
  };
  struct HostPool {
    std::deque<std::unique_ptr<Connection>> idle;
    std::size_t leased = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  Impl(asio::any_io_executor ex, ClientOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), proxies(with_environment_proxies(options.proxy)) {}

  asio::any_io_executor executor;
  ClientOptions options;
  // options.proxy with the environment's proxies read once, as the client was made (httpx reads
  // them then): a request does not read the environment again.
  ProxyOptions proxies;
  std::shared_ptr<ssl::context> tls;  // made on first https use
  std::mutex mutex;
  std::map<std::string, HostPool> pools;
  // Where a URL leads: its target, the proxy it is reached through (none for a direct
  // connection) and the pool of its connections.
  struct Route {
    Target target;
    std::optional<ProxyChoice> proxy;
    HostPool* pool = nullptr;
  };
  std::shared_ptr<const Route> last_route;

  ssl::context& tls_context() {
    std::lock_guard lock(mutex);
    if (!tls) tls = shared_tls_context(options.tls);
    return *tls;
  }

  // The route of a URL. Calls one after another mostly go to the same URL: the last route is
  // kept, so that such a call parses no URL, chooses no proxy and looks up no pool (the proxies
  // are the client's, read once, so a URL's choice does not change). Raises UnsupportedProtocol,
  // InvalidURL or ProxyError, and then keeps nothing.
  std::shared_ptr<const Route> route_of(const std::string& url, std::string_view method) {
    {
      std::lock_guard lock(mutex);
      if (last_route && last_route->target.url == url) return last_route;
    }
    Route route{parse_target(url, method), std::nullopt, nullptr};
    const Target& target = route.target;
    if (target.scheme != "http" && target.scheme != "https")
      throw UnsupportedProtocol("Request URL has an unsupported protocol '" + target.scheme + "://'.", method, url);
    route.proxy = choose_proxy(proxies, target);
    route.pool = &pool_of(route.proxy ? target.origin + " via " + route.proxy->host + ":" +
                                            std::to_string(route.proxy->port)
                                      : target.origin);
    auto shared = std::make_shared<const Route>(std::move(route));
    std::lock_guard lock(mutex);
    last_route = shared;
    return shared;
  }

  // The pool of a key (an origin, and the proxy it is reached through). A pool lives as long as
  // the client: leases and requests hold on to it by reference.
  HostPool& pool_of(const std::string& key) {
    std::lock_guard lock(mutex);
    return pools[key];
  }

  // A slot under max_connections_per_host when one is free now, without waiting.
  bool try_acquire_slot(HostPool& pool) {
    std::lock_guard lock(mutex);
    if (pool.leased >= options.max_connections_per_host) return false;
    ++pool.leased;
    return true;
  }

  // A slot under max_connections_per_host; waits up to the pool timeout.
  asio::awaitable<void> acquire_slot(HostPool& pool, Duration timeout, std::string_view method, std::string_view url) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      if (pool.leased < options.max_connections_per_host) {
        ++pool.leased;
        co_return;
      }
      waiter = std::make_shared<Waiter>(executor);
      waiter->timer.expires_after(timeout);
      pool.waiters.push_back(waiter);
    }
    error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex);
    if (waiter->notified) co_return;  // the slot was handed over
    std::erase(pool.waiters, waiter);
    if (ec == asio::error::operation_aborted) throw zintra_core::CancelledError();
    throw PoolTimeout("timed out waiting for a connection from the pool", method, url);
  }

  // Runs in destructors (a lease ending while a failure unwinds): nothing here may throw, or the
  // process would end in std::terminate.
  void release_slot(HostPool& pool) noexcept {
    std::lock_guard lock(mutex);
    while (!pool.waiters.empty()) {
      auto w = pool.waiters.front();
      pool.waiters.pop_front();
      w->notified = true;  // the slot moves to the waiter without being released
      try {
        // A handler that threw would leave the loop's run(): it swallows what cancel may raise.
        asio::post(w->timer.get_executor(), [w] {
          try {
            w->timer.cancel();
          } catch (...) {
          }
        });
      } catch (...) {
        // No memory for the handler: wake the waiter from here (its timer's cancel only queues
        // its completion) rather than leave it waiting out its pool timeout.
        try {
          w->timer.cancel();
        } catch (...) {
        }
      }
      return;
    }
    if (pool.leased > 0) --pool.leased;
  }

  static constexpr auto kFreshIdle = std::chrono::milliseconds(1);

  std::unique_ptr<Connection> take_idle(HostPool& pool) {
    std::lock_guard lock(mutex);
    auto& idle = pool.idle;
    if (idle.empty()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      const auto idle_for = now - conn->idle_since;
      if (idle_for > options.idle_timeout || !conn->stream.tcp().socket().is_open()) continue;
      // A pooled connection that is readable has been closed by the server (or sent something
      // unasked): it cannot carry a new request. Servers close an idle connection after their
      // keep-alive timeout (seconds) and announce any other close in the response itself
      // ("Connection: close" keeps it out of the pool), so a connection back for less than
      // kFreshIdle is taken without asking the kernel: calls one after another save a poll(2).
      if (idle_for >= kFreshIdle) {
        pollfd p{conn->stream.tcp().socket().native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) continue;
      }
      conn->reused = true;
      return conn;
    }
    return nullptr;
  }

  void put_idle(HostPool& pool, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    auto& idle = pool.idle;
    if (idle.size() >= options.max_idle_per_host) return;
    conn->idle_since = std::chrono::steady_clock::now();
    idle.push_back(std::move(conn));
  }
};

namespace detail {
// Holds one of the pool's connection slots for a host.
struct Lease {
  std::weak_ptr<HttpClient::Impl> owner;
  HttpClient::Impl::HostPool* pool;
  Lease(std::weak_ptr<HttpClient::Impl> o, HttpClient::Impl::HostPool& p) : owner(std::move(o)), pool(&p) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (auto o = owner.lock()) o->release_slot(*pool);
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// A response being read

struct ResponseStream::State {
  std::shared_ptr<HttpClient::Impl> client;
  std::optional<Lease> lease;
  std::unique_ptr<Connection> conn;
  // One parser per head: interim (1xx) responses each end their own.
  std::optional<ResponseParser> parser;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string url;
  std::string method;
  Timeouts timeouts;
  std::optional<TimePoint> deadline;
  std::vector<std::unique_ptr<Decoder>> decoders;  // the outermost coding first
  std::unique_ptr<char[]> buffer;
  static constexpr std::size_t kBufferSize = 16384;
  // The connection's reads start at kBufferSize and double, up to kMaxReadSize, each time a read
  // fills all the room it was given: a body that arrives faster than it is read then takes a
  // quarter of the reads (each a recvmsg and a poll), while a slow stream, as most are, keeps
  // the small buffer.
  static constexpr std::size_t kMaxReadSize = 65536;
  std::size_t read_size = kBufferSize;
  std::size_t raw_total = 0;
  bool finished = false;

  void finish() {
    finished = true;
    // A connection goes back to the pool only at a clean end with nothing unread: bytes after the
    // response would be taken for the next request's answer.
    if (conn && parser->is_done() && parser->keep_alive() && status != 101 && conn->buffer.size() == 0 &&
        !conn->timer.timed_out()) {
      // An idle connection keeps no grown read buffer, nor the room of an outsize request head
      // or of a body in many pieces.
      if (conn->buffer.capacity() > kBufferSize) conn->buffer.shrink_to_fit();
      if (conn->head.capacity() > kBufferSize) std::string().swap(conn->head);
      if (conn->gather.capacity() > 64) std::vector<asio::const_buffer>().swap(conn->gather);
      client->put_idle(*lease->pool, std::move(conn));
    }
    conn.reset();
    lease.reset();
  }
  void abandon() {
    if (conn) conn->stream.close();
    conn.reset();
    lease.reset();
    finished = true;
  }
  // Parses the bytes in the connection's buffer (often the whole body of a small response,
  // arrived with the head) into the room the parser's body points at: no I/O, no timer, no trip
  // through the reactor. False when the buffer is spent, or what is left of it is an unfinished
  // piece (a chunk header cut short, say): more must be read. A failure abandons the connection
  // and is raised.
  bool parse_buffered();
  // Reads more of the response into the connection's buffer, under the read timeout (at the
  // server's close, ends a body that runs to it). A failure abandons the connection and is raised.
  Task<void> read_more();
};

namespace detail {

// A read of what the connection has into its buffer, at most `room` bytes, under the wait timer:
// `auto reading = start_read(...); n = co_await std::move(reading); end_read(conn, n, ec);`.
// `ec` is then the error of a failed read, beast::error::timeout when the wait's timeout ran out.
// A read into other `buffers` ends with end_read of the bytes it left in the connection's buffer
// (its prepared room being one of them).
template <class Buffers>
auto start_read(Connection& conn, const Buffers& buffers, Duration budget, error_code& ec) {
  conn.timer.start(budget);
  return conn.stream.async_read_some(buffers, asio::redirect_error(asio::use_awaitable, ec));
}
inline auto start_read(Connection& conn, std::size_t room, Duration budget, error_code& ec) {
  return start_read(conn, conn.buffer.prepare(room), budget, ec);
}
inline void end_read(Connection& conn, std::size_t n, error_code& ec) {
  conn.timer.stop();
  conn.buffer.commit(n);
  if (ec && conn.timer.timed_out()) ec = beast::error::timeout;
}

}  // namespace detail

}  // namespace zintra_clients::transport
