#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <variant>

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>

#include "ascii.hpp"
#include "http_client_internal.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_clients/version.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/redact.hpp"

// The client's requests: pool slots, connections, the request and response head, redirects. The
// body of a response is read in response_stream.cpp.

namespace zintra_clients::transport {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Redirects

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL that a Location value names, relative to `base`.
std::string resolve_location(const std::string& base, const std::string& location) {
  SplitResult loc = urlsplit(location);
  if (!loc.scheme.empty()) return location;
  SplitResult b = urlsplit(base);
  if (location.starts_with("//")) return b.scheme + ":" + location;
  SplitResult out{b.scheme, b.netloc, "", "", loc.fragment};
  if (location.starts_with("/")) {
    out.path = loc.path;
    out.query = loc.query;
  } else if (loc.path.empty()) {
    out.path = b.path;
    out.query = loc.query.empty() ? b.query : loc.query;
  } else {
    auto slash = b.path.rfind('/');
    out.path = (slash == std::string::npos ? "/" : b.path.substr(0, slash + 1)) + loc.path;
    out.query = loc.query;
  }
  // Remove "." and ".." segments.
  std::vector<std::string> segments;
  std::string_view p = out.path;
  std::size_t pos = 0;
  bool trailing = false;
  while (pos <= p.size()) {
    auto next = p.find('/', pos);
    std::string seg(p.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    trailing = false;
    if (seg == "..") {
      if (segments.size() > 1) segments.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      segments.push_back(seg);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string path;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) path += '/';
    path += segments[i];
  }
  if (trailing && !path.ends_with("/")) path += '/';
  if (path.empty() || path[0] != '/') path = "/" + path;
  out.path = path;
  return out.geturl();
}

// The same rule that keeps credentials out of log lines and error texts.
bool is_credential_header(std::string_view name) { return zintra_core::text::names_credential(name); }

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE" ||
         method == "TRACE";
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(zintra_core::concurrency::Executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const noexcept { return impl_->options; }

void HttpClient::close_idle() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [key, pool] : impl_->pools) pool.idle.clear();
}

namespace {

struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  std::vector<BodyPiece> body_pieces;  // when any, the body instead of `body`
};

// The request head, written into `out` (whose room is kept from the connection's last request):
// the request line, Host, the default fields the caller did not set, the caller's fields in order,
// proxy credentials for a request forwarded through a proxy, and the body's length. The head is
// measured first and then copied into place, one copy a piece and no growth on the way.
void write_head(std::string& out, const Hop& hop, const Target& target, const ClientOptions& options,
                const ProxyChoice* forwarding_proxy, std::uint64_t body_size) {
  static const std::string user_agent = std::string("zintra-clients/") + version();
  bool has_user_agent = false, has_accept = false, has_accept_encoding = false;
  for (const auto& [n, v] : hop.headers) {
    has_user_agent = has_user_agent || iequals(n, "user-agent");
    has_accept = has_accept || iequals(n, "accept");
    has_accept_encoding = has_accept_encoding || iequals(n, "accept-encoding");
  }
  const bool proxy_credentials = forwarding_proxy && !forwarding_proxy->authorization.empty();
  const std::string_view request_target = forwarding_proxy
                                              ? std::string_view(hop.url).substr(0, hop.url.find('#'))
                                              : std::string_view(target.request_target);
  char digits[24];
  std::string_view length;
  if (body_size != 0 || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")
    length = std::string_view(digits,
                              static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, body_size).ptr - digits));
  // The head's pieces in order, handed to `piece` (a measure, then a copy).
  auto pieces = [&](auto&& piece) {
    auto field = [&piece](std::string_view name, std::string_view value) {
      piece(name);
      piece(": ");
      piece(value);
      piece("\r\n");
    };
    piece(hop.method);
    piece(" ");
    piece(request_target);
    piece(" HTTP/1.1\r\n");
    field("Host", target.host_header);
    if (!has_user_agent) field("User-Agent", user_agent);
    if (!has_accept) field("Accept", "*/*");
    if (options.decode_content && !has_accept_encoding) field("Accept-Encoding", "gzip, deflate");
    for (const auto& [n, v] : hop.headers) {
      if (iequals(n, "host") || iequals(n, "content-length") || iequals(n, "transfer-encoding")) continue;
      if (proxy_credentials && iequals(n, "proxy-authorization")) continue;  // the proxy's own replace them
      field(n, v);
    }
    if (proxy_credentials) field("Proxy-Authorization", forwarding_proxy->authorization);
    if (!length.empty()) field("Content-Length", length);
    piece("\r\n");
  };
  std::size_t size = 0;
  pieces([&size](std::string_view text) { size += text.size(); });
  out.resize(size);
  char* at = out.data();
  pieces([&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  });
}

// The request's bytes in gathered writes: the head and the body's pieces as they lie, all in one
// write unless the body's base64 pieces make more text than one write's buffer holds. Their text
// is encoded into that buffer just before the write that takes it (so it never exists whole, and
// the socket copies it while it is in the cache); a write ends where the buffer is full.
class RequestBytes {
 public:
  RequestBytes(const std::string& head, const Hop& hop) : head_(head), hop_(hop) {}

  // The next write's buffers into `out`; false when everything was handed out. The buffers stay
  // valid until the next call.
  bool next(std::vector<asio::const_buffer>& out) {
    out.clear();
    auto add = [&out](std::string_view bytes) {
      if (!bytes.empty()) out.emplace_back(bytes.data(), bytes.size());
    };
    if (!head_done_) {
      head_done_ = true;
      add(head_);
      if (hop_.body_pieces.empty()) add(hop_.body);
    }
    const auto& pieces = hop_.body_pieces;
    std::size_t used = 0;  // of the text buffer, in this write
    while (next_ < pieces.size()) {
      if (const auto* base64 = std::get_if<zintra_core::text::Base64Of>(&pieces[next_])) {
        // Whole groups of three bytes, unless the piece ends here: no padding inside its text.
        const std::size_t room = (kTextBytes - used) / 4 * 3;
        if (room == 0) break;
        const std::string_view rest = base64->bytes.substr(encoded_);
        const std::string_view block = rest.substr(0, room);
        if (block.size() == rest.size()) {
          ++next_;
          encoded_ = 0;
        } else {
          encoded_ += block.size();
        }
        if (block.empty()) continue;
        if (!text_) text_ = std::make_unique_for_overwrite<char[]>(kTextBytes);
        const std::size_t n = zintra_core::text::base64_encode_into(text_.get() + used, block);
        out.emplace_back(text_.get() + used, n);
        used += n;
        continue;
      }
      const auto* own = std::get_if<std::string>(&pieces[next_]);
      add(own ? std::string_view(*own) : std::get<std::string_view>(pieces[next_]));
      ++next_;
    }
    return !out.empty();
  }

 private:
  // The base64 text of one write: a few socket buffers' worth per system call, small enough to
  // stay in the cache from its encoding until the socket has copied it.
  static constexpr std::size_t kTextBytes = 256 * 1024;
  const std::string& head_;
  const Hop& hop_;
  bool head_done_ = false;
  std::size_t next_ = 0;     // the first piece not yet (wholly) handed out
  std::size_t encoded_ = 0;  // bytes of that piece encoded so far, when it is base64
  std::unique_ptr<char[]> text_;
};

std::uint64_t body_size_of(const Hop& hop) {
  if (hop.body_pieces.empty()) return hop.body.size();
  std::uint64_t size = 0;
  for (const BodyPiece& piece : hop.body_pieces) size += std::visit([](const auto& p) { return p.size(); }, piece);
  return size;
}

// A body this large raises its plain socket's send buffer (once per connection) to 4 MiB, which
// the kernel doubles for its bookkeeping: a new connection's buffer starts at 16 KiB and grows
// with the traffic, and a body of megabytes fills it many times over, each time a wait in the
// loop (a thread put to sleep and woken). 20 images of 500 KB: 7 such waits per call became 2,
// and the call's CPU fell by some 5 %. Only where the system's cap lets the buffer be larger than
// Linux's own growth would make it (net.core.wmem_max at least as large): a lower cap would make
// it smaller, and fixed.
constexpr std::uint64_t kLargeBody = std::uint64_t(1) << 20;
constexpr int kLargeSendBuffer = 4 << 20;

bool may_raise_send_buffer() {
  static const bool allowed = [] {
    std::ifstream cap("/proc/sys/net/core/wmem_max");
    long long bytes = 0;
    return static_cast<bool>(cap >> bytes) && bytes >= kLargeSendBuffer;
  }();
  return allowed;
}

void fit_send_buffer(Connection& conn, std::uint64_t body_size) {
  if (body_size < kLargeBody || conn.large_send_buffer || conn.stream.is_tls() || !may_raise_send_buffer()) return;
  conn.large_send_buffer = true;
  error_code ignored;  // the buffer it has serves, only with more waits
  conn.stream.tcp().socket().set_option(asio::socket_base::send_buffer_size(kLargeSendBuffer), ignored);
}

// Drops the first `n` bytes of the gathered buffers.
void consume(std::vector<asio::const_buffer>& gather, std::size_t n) {
  auto first = gather.begin();
  for (; first != gather.end() && n >= first->size(); ++first) n -= first->size();
  if (first != gather.end()) *first += n;
  gather.erase(gather.begin(), first);
}

// Writes the gathered buffers as far as the socket takes them now, as a plain connection's nearly
// always takes a request whole, each system call as much as the socket takes (asio::write would
// hand it 64 KiB at a time). False when the rest must wait for the socket (what went out is
// dropped from the buffers); else the outcome.
bool write_at_once(Connection& conn, error_code& ec) {
  if (conn.stream.is_tls()) return false;
  auto& socket = conn.stream.tcp().socket();
  while (!conn.gather.empty()) {
    const std::size_t written = socket.write_some(conn.gather, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return false;
    }
    if (ec) return true;
    consume(conn.gather, written);
  }
  return true;
}

// Writes the rest of the gathered buffers through the loop, each wait under the write timeout: a
// plain connection waits until the socket has room and then writes as much as it takes, without
// a write that would block. The error of a failed write.
asio::awaitable<error_code> write_rest(Connection& conn, const Timeouts& timeouts,
                                       const std::optional<TimePoint>& deadline) {
  error_code ec;
  if (conn.stream.is_tls()) {
    conn.timer.start(wait_budget(timeouts.write, deadline));
    co_await asio::async_write(conn.stream, conn.gather, asio::redirect_error(asio::use_awaitable, ec));
    conn.timer.stop();
    if (ec && conn.timer.timed_out()) ec = beast::error::timeout;
    co_return ec;
  }
  do {
    conn.timer.start(wait_budget(timeouts.write, deadline));
    co_await conn.stream.tcp().socket().async_wait(tcp::socket::wait_write,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    conn.timer.stop();
    if (ec) {
      if (conn.timer.timed_out()) ec = beast::error::timeout;
      co_return ec;
    }
  } while (!write_at_once(conn, ec));
  co_return ec;
}

// Parses the head's bytes in the connection's buffer: true when that ends the head, `ec` then the
// error of a failed parse (none when the head is whole), false when more must be read.
bool head_from_buffer(Connection& conn, ResponseParser& parser, error_code& ec) {
  if (conn.buffer.size() == 0) return false;
  conn.buffer.consume(parser.put(conn.buffer.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// What a read of the head that failed with `ec` ends the head with (end_of_stream when the server
// closed before sending anything).
error_code head_read_failure(ResponseParser& parser, error_code ec) {
  if (ec != asio::error::eof) return ec;
  if (!parser.got_some()) return http::error::end_of_stream;
  ec = {};
  parser.put_eof(ec);
  return ec ? ec : http::error::partial_message;
}

// Sends one hop and reads the response head: the state of the response whose body is still to
// be read (its url and method left to the caller).
asio::awaitable<std::unique_ptr<ResponseStream::State>> open_hop(std::shared_ptr<HttpClient::Impl> client, const Hop& hop,
                                                          const Timeouts& timeouts,
                                                          const std::optional<TimePoint>& deadline,
                                                          const AddressGuard& guard) {
  const ClientOptions& options = client->options;
  const std::shared_ptr<const HttpClient::Impl::Route> route = client->route_of(hop.url, hop.method);
  const Target& target = route->target;
  const std::optional<ProxyChoice>& proxy = route->proxy;
  HttpClient::Impl::HostPool& pool = *route->pool;
  const bool forward_via_proxy = proxy && target.scheme == "http";
  const std::uint64_t body_size = body_size_of(hop);

  auto state = std::make_unique<ResponseStream::State>();
  if (!client->try_acquire_slot(pool)) {
    auto waiting = client->acquire_slot(pool, wait_budget(timeouts.pool, deadline), hop.method, hop.url);
    co_await std::move(waiting);
  }
  state->lease.emplace(client, pool);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? client->take_idle(pool) : nullptr;
    if (conn && guard) {
      // The pool is shared by guarded and unguarded requests: a guarded request sees the address
      // of the connection it would ride, as it would have seen it when connecting.
      try {
        guard(ConnectTarget{hop.url, target.host, target.port, conn->peer_address, proxy.has_value()});
      } catch (...) {
        client->put_idle(pool, std::move(conn));
        throw;
      }
    }
    if (!conn) {
      ssl::context* tls = target.scheme == "https" ? &client->tls_context() : nullptr;
      conn = co_await open_connection(client->executor, target, proxy, tls, guard, timeouts, deadline, hop.method);
    }
    bool reused = conn->reused;
    // A reused connection that the server closed meanwhile fails at once; an idempotent request
    // is then sent again on a new connection.
    auto retry_allowed = [&] { return reused && attempt == 0 && is_idempotent(hop.method); };

    // The body is written from the hop's own bytes, not copied into the message.
    write_head(conn->head, hop, target, options, forward_via_proxy ? &*proxy : nullptr, body_size);
    error_code ec;
    fit_send_buffer(*conn, body_size);
    for (RequestBytes bytes(conn->head, hop); !ec && bytes.next(conn->gather);) {
      if (!write_at_once(*conn, ec)) {
        auto writing = write_rest(*conn, timeouts, deadline);
        ec = co_await std::move(writing);
      }
    }
    if (ec) {
      conn->stream.close();
      if (ec != asio::error::operation_aborted && ec != beast::error::timeout && retry_allowed()) continue;
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      raise_io_error(Phase::write, ec, hop.method, hop.url, was_cancelled(cancellation));
    }
    // Interim responses (100 Continue, 103 Early Hints) come before the real one on the same
    // connection: read past them, each with a parser of its own, as HTTP clients must. 101 is
    // final: it ends the HTTP exchange.
    bool head_failed = false;
    for (int interim = 0;; ++interim) {
      auto& parser = state->parser.emplace();
      parser.body_limit(options.max_response_bytes);
      parser.header_limit(kMaxHeadBytes);
      parser.eager(false);  // the head alone: its body is read into the room the reader gives
      if (hop.method == "HEAD") parser.skip(true);
      // The head read here rather than in a coroutine of its own: a call makes one frame less.
      while (!head_from_buffer(*conn, parser, ec)) {
        // The head's read takes as much of the body as came with it. A buffer that a long body
        // left shrunk to nothing would read 512 bytes (Beast's least room) and then grow again
        // through the body's reads, a few allocations and a read more on every call.
        if (conn->buffer.capacity() < ResponseStream::State::kBufferSize)
          conn->buffer.reserve(ResponseStream::State::kBufferSize);
        const std::size_t room = beast::read_size(conn->buffer, ResponseStream::State::kMaxReadSize);
        if (room == 0) {
          ec = http::error::buffer_overflow;
          break;
        }
        auto reading = start_read(*conn, room, wait_budget(timeouts.read, deadline), ec);
        const std::size_t n = co_await std::move(reading);
        end_read(*conn, n, ec);
        if (ec) {
          ec = head_read_failure(parser, ec);
          break;
        }
      }
      if (ec) {
        head_failed = interim == 0;
        break;
      }
      const int status = parser.status;
      if (status < 100 || status >= 200 || status == 101) break;
      if (interim + 1 >= kMaxInterimResponses) {
        conn->stream.close();
        throw RemoteProtocolError("Too many interim responses", hop.method, hop.url);
      }
    }
    if (ec) {
      conn->stream.close();
      if (head_failed && (ec == http::error::end_of_stream || ec == asio::error::connection_reset) &&
          retry_allowed())
        continue;
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      raise_io_error(Phase::read_head, ec, hop.method, hop.url, was_cancelled(cancellation));
    }
    ResponseParser& head = *state->parser;
    head.eager(true);  // the body: as much as the room takes, chunks and all, per turn
    state->client = client;
    state->status = head.status;
    state->reason = std::move(head.reason);
    state->headers = std::move(head.headers);
    state->timeouts = timeouts;
    state->deadline = deadline;
    if (options.decode_content) {
      try {
        if (auto coding = state->headers.get("content-encoding"))
          state->decoders = content_decoders(*coding, options.max_response_bytes, hop.method, hop.url);
      } catch (...) {
        conn->stream.close();
        throw;
      }
    }
    state->conn = std::move(conn);
    co_return state;
  }
}

const zintra_core::Logger& request_logger() {
  static const zintra_core::Logger logger = zintra_core::LoggerManager().get_logger("zintra_clients.transport.http");
  return logger;
}

// One debug line a request (each hop of a redirect is one): the method, the URL redacted, then the
// status when a response head came, or the error that ended the request, and the time it took to
// get there. Nothing is built unless debug records are wanted.
void log_request(const Hop& hop, std::chrono::steady_clock::time_point started, const ResponseStream::State* response,
                 const std::exception_ptr& failure) {
  const zintra_core::Logger& logger = request_logger();
  if (!logger.enabled(zintra_core::logging::Level::debug)) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f ms", ms);
  std::string text = "HTTP Request: " + hop.method + " " + zintra_core::text::redact_url(hop.url);
  if (response != nullptr)
    text += " -> " + std::to_string(response->status) + " in " + took;
  else
    text += " failed after " + std::string(took) + ": " + zintra_core::exceptions::class_name_of(failure);
  logger.debug(text);
}

// Whether `response` (its head read) sends the request on to another hop: false when it is the
// last one (not a redirect, no location, or one the policy declines); else the response is
// abandoned and `hop` is the next hop's request. Raises for a redirect that cannot be followed.
// Written apart from open_request, so that the redirect's texts and targets take no room in that
// coroutine's frame on every call.
bool follow_redirect(const Request& request, Hop& hop, ResponseStream::State& response, int hops) {
  if (!request.redirect_policy || !is_redirect(response.status)) return false;
  auto location = response.headers.get("location");
  if (!location) return false;
  std::string next_url;
  try {
    next_url = resolve_location(hop.url, *location);
  } catch (const zintra_core::ValueError& e) {
    throw RemoteProtocolError("Invalid redirect location: " + e.message(), hop.method, hop.url);
  }
  Target next = parse_target(next_url, hop.method);
  if (next.scheme != "http" && next.scheme != "https")
    throw UnsupportedProtocol("Request URL has an unsupported protocol '" + next.scheme + "://'.", hop.method,
                              next_url);
  int status = response.status;
  std::string next_method = hop.method;
  if (status == 303 && hop.method != "HEAD") next_method = "GET";
  if ((status == 301 || status == 302) && hop.method == "POST") next_method = "GET";
  Target current = parse_target(hop.url, hop.method);
  RedirectHop info{status, next_method, hop.url, next_url, current.origin == next.origin};
  if (!request.redirect_policy(info)) return false;
  if (hops + 1 > request.max_redirects) throw TooManyRedirects("Exceeded maximum allowed redirects.", hop.method, hop.url);
  response.abandon();
  if (!info.same_origin) {
    Headers kept;
    for (const auto& [n, v] : hop.headers)
      if (!is_credential_header(n)) kept.add(n, v);
    hop.headers = std::move(kept);
  }
  if (next_method != hop.method && next_method == "GET") {
    hop.body.clear();
    hop.body_pieces.clear();
    hop.headers.remove("content-type");
    hop.headers.remove("content-length");
  }
  hop.method = next_method;
  hop.url = next_url;
  return true;
}

// Sends the request, following the redirects its policy allows: the state of the last response,
// its head read. `request` is the caller's, which awaits this at once (its members are moved
// out): taken by reference, it is not moved into one coroutine frame after another.
asio::awaitable<std::unique_ptr<ResponseStream::State>> open_request(const std::shared_ptr<HttpClient::Impl>& impl,
                                                                     Request& request) {
  const Timeouts timeouts = request.timeouts.value_or(impl->options.timeouts);
  const AddressGuard& guard = request.address_guard ? request.address_guard : impl->options.address_guard;
  Hop hop{std::move(request.method), std::move(request.url), std::move(request.headers), std::move(request.body),
          std::move(request.body_pieces)};
  for (auto& c : hop.method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  refuse_unsafe_head(hop.method, hop.headers, hop.url);
  for (int hops = 0;; ++hops) {
    const auto started = std::chrono::steady_clock::now();
    auto pending = open_hop(impl, hop, timeouts, request.deadline, guard);
    std::unique_ptr<ResponseStream::State> response;
    try {
      response = co_await std::move(pending);
    } catch (...) {
      log_request(hop, started, nullptr, std::current_exception());
      throw;
    }
    log_request(hop, started, response.get(), nullptr);
    if (!follow_redirect(request, hop, *response, hops)) {
      response->url = std::move(hop.url);
      response->method = std::move(hop.method);
      co_return response;
    }
  }
}

// An encoded body, read whole through the body stream's road (its decoders).
Task<Response> read_whole(std::unique_ptr<ResponseStream::State> state) {
  ResponseStream stream(std::move(state));
  co_return co_await stream.read_all();
}

// Makes room in `body` for more of a response whose declared length (if any) is `length`: called
// when its room is full, or too small for a read of a body of unknown length. Doubling stops at the
// declared length: room beyond it would be faulted in and held with the body for nothing (a reply
// of 80 MB would hold 128). The new block is made to size: std::string would round its capacity up
// to twice the old one.
void grow_body(std::string& body, const boost::optional<std::uint64_t>& length) {
  const std::size_t filled = body.size();
  std::uint64_t grown = std::max(filled * 2, filled + ResponseStream::State::kBufferSize);
  if (length && *length > filled) grown = std::min(grown, *length);
  std::string bigger;
  bigger.reserve(static_cast<std::size_t>(grown));
  bigger.append(body);
  body = std::move(bigger);
}

// The whole response of a finished state and its body.
Response whole_response(ResponseStream::State& s, std::string& body) {
  Response r;
  r.status_code = s.status;
  r.reason_phrase = std::move(s.reason);
  r.headers = std::move(s.headers);
  r.body = std::move(body);
  r.url = std::move(s.url);
  r.method = std::move(s.method);
  return r;
}

}  // namespace

// Reads the rest of the response whole, straight into the body of the Response: no piece is
// copied on its way, and the connection's buffer is read as the body stream reads it. The body is
// read in this frame, not in a coroutine of its own (a call makes one frame less); an encoded body
// takes the body stream's road. What is not awaited is done by plain functions, so that the frame
// stays within Asio's recycled sizes.
Task<Response> HttpClient::send(Request request) {
  auto pending = open_request(impl_, request);
  std::unique_ptr<ResponseStream::State> state = co_await std::move(pending);
  if (!state->decoders.empty()) {
    auto reading = read_whole(std::move(state));
    co_return co_await std::move(reading);
  }
  using State = ResponseStream::State;
  State& s = *state;
  std::string body;
  // A declared length (at most the limit: the parser refused more with the head) sizes the body
  // up to a megabyte, so a server cannot make the client hold memory for bytes it never sends;
  // beyond that, and without a length, the body grows as it comes. The parser appends to the
  // body's reserved room: no zero-filled block is written over.
  constexpr std::uint64_t kSizedUpFront = std::uint64_t(1) << 20;
  ResponseParser& parser = *s.parser;
  const auto length = parser.content_length();
  if (length) body.reserve(static_cast<std::size_t>(std::min(*length, kSizedUpFront)));
  parser.sink = &body;
  try {
    while (!parser.is_done()) {
      if (body.size() == body.capacity() || (!length && body.capacity() < State::kBufferSize)) grow_body(body, length);
      if (!s.parse_buffered()) {
        auto reading = s.read_more();
        co_await std::move(reading);
      }
      if (body.size() > s.client->options.max_response_bytes)
        throw ResponseTooLarge("Response body exceeds the configured limit", s.method, s.url);
    }
  } catch (...) {
    parser.sink = nullptr;
    s.abandon();
    throw;
  }
  parser.sink = nullptr;
  s.finish();
  co_return whole_response(s, body);
}

Task<std::unique_ptr<ResponseStream>> HttpClient::stream(Request request) {
  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  auto pending = open_request(impl_, request);
  auto state = co_await std::move(pending);
  co_return std::make_unique<ResponseStream>(std::move(state));
}

Task<std::unique_ptr<SseStream>> HttpClient::stream_sse(Request request, SseParserOptions options) {
  if (!request.headers.contains("accept")) request.headers.set("Accept", "text/event-stream");
  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  auto pending = stream(std::move(request));
  auto response = co_await std::move(pending);
  co_await response->raise_for_status();
  co_return std::make_unique<SseStream>(std::move(response), std::move(options));
}
}  // namespace zintra_clients::transport
