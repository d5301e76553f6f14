#include <poll.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "net.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_clients/version.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::transport {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Headers

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (!iequals(n, name)) continue;
    if (out)
      *out += ", " + v;
    else
      out = v;
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

Json Headers::to_json() const {
  Json out = Json::object();
  for (const auto& [n, v] : fields_) {
    std::string key = lower(n);
    if (out.contains(key))
      out[key] = out[key].get<std::string>() + ", " + v;
    else
      out[key] = v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Address guard and redirects

namespace {

bool v4_forbidden(const asio::ip::address_v4& a, bool allow_loopback) {
  auto b = a.to_bytes();
  auto in = [&](int o0, int bits, std::uint32_t net) {
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    (void)o0;
    return (v & mask) == (net & mask);
  };
  if (in(0, 8, 0x7F000000)) return !allow_loopback;  // 127/8
  return in(0, 8, 0x00000000) ||                       // 0/8 "this network"
         in(0, 8, 0x0A000000) ||                       // 10/8
         in(0, 10, 0x64400000) ||                      // 100.64/10 carrier-grade NAT
         in(0, 16, 0xA9FE0000) ||                      // 169.254/16 link-local, cloud metadata
         in(0, 12, 0xAC100000) ||                      // 172.16/12
         in(0, 24, 0xC0000000) ||                      // 192.0.0/24
         in(0, 24, 0xC0000200) ||                      // 192.0.2/24 documentation
         in(0, 16, 0xC0A80000) ||                      // 192.168/16
         in(0, 15, 0xC6120000) ||                      // 198.18/15 benchmarking
         in(0, 24, 0xC6336400) ||                      // 198.51.100/24 documentation
         in(0, 24, 0xCB007100) ||                      // 203.0.113/24 documentation
         in(0, 4, 0xE0000000) ||                       // 224/4 multicast
         in(0, 4, 0xF0000000);                         // 240/4 reserved, broadcast
}

bool address_forbidden(const asio::ip::address& addr, bool allow_loopback) {
  if (addr.is_v4()) return v4_forbidden(addr.to_v4(), allow_loopback);
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return v4_forbidden(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), allow_loopback);
  if (v6.is_loopback()) return !allow_loopback;
  auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_multicast() || v6.is_link_local()) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                       // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;       // fec0::/10 site-local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // documentation
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {             // NAT64 64:ff9b::/96
    asio::ip::address_v4::bytes_type v4{b[12], b[13], b[14], b[15]};
    return v4_forbidden(asio::ip::address_v4(v4), allow_loopback);
  }
  bool v4_compat = std::all_of(b.begin(), b.begin() + 12, [](auto x) { return x == 0; });
  if (v4_compat) return true;  // deprecated ::a.b.c.d
  return false;
}

}  // namespace

AddressGuard public_addresses_only(bool allow_loopback) {
  return [allow_loopback](const ConnectTarget& target) {
    auto refuse = [&](const std::string& what) {
      throw AddressRefused("Refused to connect to " + what, "CONNECT", target.url);
    };
    if (target.via_proxy) {
      std::string host = lower(target.host);
      error_code ec;
      auto literal = asio::ip::make_address(host, ec);
      if (!ec && address_forbidden(literal, allow_loopback)) refuse("a non-public address");
      if (!allow_loopback && (host == "localhost" || host.ends_with(".localhost"))) refuse("a non-public address");
      return;
    }
    error_code ec;
    auto addr = asio::ip::make_address(target.address, ec);
    if (ec || address_forbidden(addr, allow_loopback)) refuse("a non-public address");
  };
}

RedirectPolicy follow_all_redirects() {
  return [](const RedirectHop&) { return true; };
}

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
// Content decoding

namespace {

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

}  // namespace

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

  Impl(asio::any_io_executor ex, ClientOptions opts) : executor(std::move(ex)), options(std::move(opts)) {}

  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;  // made on first https use
  std::mutex mutex;
  std::map<std::string, HostPool> pools;

  ssl::context& tls_context() {
    std::lock_guard lock(mutex);
    if (!tls) tls = make_tls_context(options.tls);
    return *tls;
  }

  // A slot under max_connections_per_host; waits up to the pool timeout.
  asio::awaitable<void> acquire_slot(const std::string& key, Duration timeout, std::string_view method,
                                     std::string_view url) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      auto& pool = pools[key];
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
    auto& waiters = pools[key].waiters;
    std::erase(waiters, waiter);
    if (ec == asio::error::operation_aborted) throw zintra_core::CancelledError();
    throw PoolTimeout("timed out waiting for a connection from the pool", method, url);
  }

  void release_slot(const std::string& key) {
    std::lock_guard lock(mutex);
    auto& pool = pools[key];
    while (!pool.waiters.empty()) {
      auto w = pool.waiters.front();
      pool.waiters.pop_front();
      w->notified = true;  // the slot moves to the waiter without being released
      asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
      return;
    }
    if (pool.leased > 0) --pool.leased;
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = pools.find(key);
    if (it == pools.end()) return nullptr;
    auto& idle = it->second.idle;
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      if (now - conn->idle_since > options.idle_timeout) continue;
      // A pooled connection that is readable has been closed by the server (or sent something
      // unasked): it cannot carry a new request.
      pollfd p{conn->stream.tcp().socket().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      conn->reused = true;
      return conn;
    }
    return nullptr;
  }

  void put_idle(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    auto& idle = pools[key].idle;
    if (idle.size() >= options.max_idle_per_host) return;
    conn->idle_since = std::chrono::steady_clock::now();
    idle.push_back(std::move(conn));
  }
};

namespace {
// Holds one of the pool's connection slots for a host.
struct Lease {
  std::weak_ptr<HttpClient::Impl> owner;
  std::string key;
  Lease(std::weak_ptr<HttpClient::Impl> o, std::string k) : owner(std::move(o)), key(std::move(k)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (auto o = owner.lock()) o->release_slot(key);
  }
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// ResponseStream

struct ResponseStream::State {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Lease> lease;
  std::unique_ptr<Connection> conn;
  std::string pool_key;
  http::response_parser<http::buffer_body> parser;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string url;
  std::string method;
  Timeouts timeouts;
  std::optional<TimePoint> deadline;
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<char[]> buffer;
  static constexpr std::size_t kBufferSize = 16384;
  std::size_t raw_total = 0;
  bool finished = false;

  void finish() {
    finished = true;
    if (conn && parser.is_done() && parser.keep_alive()) client->put_idle(pool_key, std::move(conn));
    conn.reset();
    lease.reset();
  }
  void abandon() {
    if (conn) conn->stream.close();
    conn.reset();
    lease.reset();
    finished = true;
  }
};

ResponseStream::ResponseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::~ResponseStream() {
  if (state_ && !state_->finished) state_->abandon();
}
int ResponseStream::status_code() const noexcept { return state_->status; }
const std::string& ResponseStream::reason_phrase() const noexcept { return state_->reason; }
const Headers& ResponseStream::headers() const noexcept { return state_->headers; }
const std::string& ResponseStream::url() const noexcept { return state_->url; }
void ResponseStream::close() {
  if (!state_->finished) state_->abandon();
}

Task<std::optional<std::string>> ResponseStream::next() {
  State& s = *state_;
  bool parse_buffered = true;
  while (!s.finished) {
    if (s.parser.is_done()) {
      if (s.decoder) s.decoder->finish(s.method, s.url);
      s.finish();
      break;
    }
    if (!s.buffer) s.buffer = std::make_unique<char[]>(State::kBufferSize);
    auto& body = s.parser.get().body();
    body.data = s.buffer.get();
    body.size = State::kBufferSize;
    error_code ec;
    if (parse_buffered && s.conn->buffer.size() > 0) {
      // Bytes that arrived with the head (often the whole body of a small response) are parsed
      // in place: no I/O, no timer, no trip through the reactor. What is left is an unfinished
      // piece (a chunk header cut short, say): the next turn reads more.
      s.conn->buffer.consume(s.parser.put(s.conn->buffer.data(), ec));
      if (ec == http::error::need_more) {
        ec = {};
        parse_buffered = false;
      }
    } else {
      parse_buffered = true;
      s.conn->stream.tcp().expires_after(wait_budget(s.timeouts.read, s.deadline));
      try {
        // read_some, not read: a stream hands over each piece as it arrives.
        co_await http::async_read_some(s.conn->stream, s.conn->buffer, s.parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      } catch (...) {
        s.abandon();
        throw;
      }
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s.abandon();
      raise_io_error(Phase::read_body, ec, s.method, s.url);
    }
    std::size_t n = State::kBufferSize - body.size;
    if (n == 0) continue;
    s.raw_total += n;
    std::string_view raw(s.buffer.get(), n);
    if (!s.decoder) {
      if (s.raw_total > s.client->options.max_response_bytes) {
        s.abandon();
        throw ResponseTooLarge("Response body exceeds the configured limit", s.method, s.url);
      }
      co_return std::string(raw);
    }
    std::string out;
    try {
      s.decoder->feed(raw, out, s.method, s.url);
    } catch (...) {
      s.abandon();
      throw;
    }
    if (!out.empty()) co_return out;
  }
  co_return std::nullopt;
}

Task<Response> ResponseStream::read_all() {
  Response r;
  r.status_code = state_->status;
  r.reason_phrase = state_->reason;
  r.headers = state_->headers;
  r.url = state_->url;
  r.method = state_->method;
  while (auto chunk = co_await next()) r.body += *chunk;
  co_return r;
}

Task<void> ResponseStream::raise_for_status() {
  if (state_->status < 400) co_return;
  Response r = co_await read_all();
  r.raise_for_status();
}

Json Response::json() const {
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    throw zintra_core::ValueError(std::string("Response body is not JSON: ") + e.what());
  }
}

Json Response::to_error_attribute() const {
  constexpr std::size_t kTextLimit = 64 * 1024;
  return Json{{"status_code", status_code},
              {"reason_phrase", reason_phrase},
              {"headers", headers.to_json()},
              {"text", body.size() > kTextLimit ? body.substr(0, kTextLimit) : body},
              {"url", redact_url(url)}};
}

void Response::raise_for_status() const {
  if (status_code < 400) return;
  throw HTTPStatusError(method, url, to_error_attribute());
}

// ---------------------------------------------------------------------------------------------
// SSE and JSON lines

SseStream::SseStream(std::unique_ptr<AsyncStream<std::string>> body, SseParserOptions options)
    : body_(std::move(body)), parser_(std::move(options)) {}

Task<std::optional<SseEvent>> SseStream::next() {
  while (true) {
    if (auto ev = parser_.next()) co_return ev;
    if (parser_.done() || !body_) co_return std::nullopt;
    auto chunk = co_await body_->next();
    if (!chunk) {
      body_.reset();
      continue;
    }
    parser_.feed(*chunk);
  }
}

JsonLinesStream::JsonLinesStream(std::unique_ptr<AsyncStream<std::string>> body) : body_(std::move(body)) {}

Task<std::optional<Json>> JsonLinesStream::next() {
  while (true) {
    auto nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos || (ended_ && !pending_.empty())) {
      std::size_t end = nl == std::string::npos ? pending_.size() : nl;
      std::string line = pending_.substr(0, end);
      pending_.erase(0, nl == std::string::npos ? end : end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      try {
        co_return Json::parse(line);
      } catch (const Json::parse_error& e) {
        throw DecodingError(std::string("Invalid JSON line: ") + e.what(), "GET", "");
      }
    }
    scanned_ = pending_.size();
    if (ended_) co_return std::nullopt;
    auto chunk = co_await body_->next();
    if (!chunk)
      ended_ = true;
    else
      pending_ += *chunk;
  }
}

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
};

asio::awaitable<std::unique_ptr<ResponseStream>> open_hop(std::shared_ptr<HttpClient::Impl> client, const Hop& hop,
                                                          const Timeouts& timeouts,
                                                          const std::optional<TimePoint>& deadline,
                                                          const AddressGuard& guard) {
  const ClientOptions& options = client->options;
  Target target = parse_target(hop.url, hop.method);
  if (target.scheme != "http" && target.scheme != "https")
    throw UnsupportedProtocol("Request URL has an unsupported protocol '" + target.scheme + "://'.", hop.method,
                              hop.url);
  auto proxy = choose_proxy(options.proxy, target);
  std::string key = target.origin;
  if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port);

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(hop.method);
  bool forward_via_proxy = proxy && target.scheme == "http";
  req.target(forward_via_proxy ? hop.url.substr(0, hop.url.find('#')) : target.request_target);
  req.set(http::field::host, target.host_header);
  if (!hop.headers.contains("user-agent")) req.set(http::field::user_agent, std::string("zintra-clients/") + version());
  if (!hop.headers.contains("accept")) req.set(http::field::accept, "*/*");
  if (options.decode_content && !hop.headers.contains("accept-encoding"))
    req.set(http::field::accept_encoding, "gzip, deflate");
  for (const auto& [n, v] : hop.headers) {
    if (iequals(n, "host") || iequals(n, "content-length") || iequals(n, "transfer-encoding")) continue;
    req.insert(n, v);
  }
  if (forward_via_proxy && !proxy->authorization.empty())
    req.set(http::field::proxy_authorization, proxy->authorization);
  req.body() = hop.body;
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")
    req.content_length(hop.body.size());

  co_await client->acquire_slot(key, wait_budget(timeouts.pool, deadline), hop.method, hop.url);
  auto lease = std::make_unique<Lease>(client, key);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? client->take_idle(key) : nullptr;
    if (!conn) {
      ssl::context* tls = target.scheme == "https" ? &client->tls_context() : nullptr;
      conn = co_await open_connection(client->executor, target, proxy, tls, guard, timeouts, deadline, hop.method);
    }
    bool reused = conn->reused;
    // A reused connection that the server closed meanwhile fails at once; an idempotent request
    // is then sent again on a new connection.
    auto retry_allowed = [&] { return reused && attempt == 0 && is_idempotent(hop.method); };

    auto state = std::make_unique<ResponseStream::State>();
    error_code ec;
    conn->stream.tcp().expires_after(wait_budget(timeouts.write, deadline));
    co_await http::async_write(conn->stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      conn->stream.close();
      if (ec != asio::error::operation_aborted && ec != beast::error::timeout && retry_allowed()) continue;
      raise_io_error(Phase::write, ec, hop.method, hop.url);
    }
    state->parser.body_limit(options.max_response_bytes);
    state->parser.header_limit(64 * 1024);
    if (hop.method == "HEAD") state->parser.skip(true);
    conn->stream.tcp().expires_after(wait_budget(timeouts.read, deadline));
    co_await http::async_read_header(conn->stream, conn->buffer, state->parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      conn->stream.close();
      if ((ec == http::error::end_of_stream || ec == asio::error::connection_reset) && retry_allowed()) continue;
      raise_io_error(Phase::read_head, ec, hop.method, hop.url);
    }
    const auto& head = state->parser.get();
    state->client = client;
    state->lease = std::move(lease);
    state->pool_key = key;
    state->status = static_cast<int>(head.result_int());
    state->reason = std::string(head.reason());
    for (const auto& field : head) state->headers.add(std::string(field.name_string()), std::string(field.value()));
    state->url = hop.url;
    state->method = hop.method;
    state->timeouts = timeouts;
    state->deadline = deadline;
    if (options.decode_content) {
      auto encoding = lower(head[http::field::content_encoding]);
      if (encoding == "gzip" || encoding == "x-gzip")
        state->decoder = std::make_unique<Decoder>(Decoder::Kind::gzip, options.max_response_bytes);
      else if (encoding == "deflate")
        state->decoder = std::make_unique<Decoder>(Decoder::Kind::deflate, options.max_response_bytes);
    }
    state->conn = std::move(conn);
    co_return std::make_unique<ResponseStream>(std::move(state));
  }
}

}  // namespace

Task<std::unique_ptr<ResponseStream>> HttpClient::stream(Request request) {
  const Timeouts timeouts = request.timeouts.value_or(impl_->options.timeouts);
  const AddressGuard& guard = request.address_guard ? request.address_guard : impl_->options.address_guard;
  Hop hop{request.method, request.url, request.headers, request.body};
  for (auto& c : hop.method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int hops = 0;; ++hops) {
    auto pending = open_hop(impl_, hop, timeouts, request.deadline, guard);
    auto response = co_await std::move(pending);
    if (!request.redirect_policy || !is_redirect(response->status_code())) co_return response;
    auto location = response->headers().get("location");
    if (!location) co_return response;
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
    int status = response->status_code();
    std::string next_method = hop.method;
    if (status == 303 && hop.method != "HEAD") next_method = "GET";
    if ((status == 301 || status == 302) && hop.method == "POST") next_method = "GET";
    Target current = parse_target(hop.url, hop.method);
    RedirectHop info{status, next_method, hop.url, next_url, current.origin == next.origin};
    if (!request.redirect_policy(info)) co_return response;
    if (hops + 1 > request.max_redirects) throw TooManyRedirects("Exceeded maximum allowed redirects.", hop.method, hop.url);
    response->close();
    if (!info.same_origin) {
      Headers kept;
      for (const auto& [n, v] : hop.headers)
        if (!is_credential_header(n)) kept.add(n, v);
      hop.headers = std::move(kept);
    }
    if (next_method != hop.method && next_method == "GET") {
      hop.body.clear();
      hop.headers.remove("content-type");
      hop.headers.remove("content-length");
    }
    hop.method = next_method;
    hop.url = next_url;
  }
}

Task<Response> HttpClient::send(Request request) {
  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  auto pending = this->stream(std::move(request));
  auto stream = co_await std::move(pending);
  co_return co_await stream->read_all();
}

Task<std::unique_ptr<SseStream>> HttpClient::stream_sse(Request request, SseParserOptions options) {
  if (!request.headers.contains("accept")) request.headers.set("Accept", "text/event-stream");
  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  auto pending = stream(std::move(request));
  auto response = co_await std::move(pending);
  co_await response->raise_for_status();
  co_return std::make_unique<SseStream>(std::move(response), std::move(options));
}

// ---------------------------------------------------------------------------------------------
// BlockingHttpClient

struct BlockingHttpClient::Impl {
  explicit Impl(ClientOptions options) : client(io.get_executor(), std::move(options)) {}
  asio::io_context io;
  HttpClient client;
};

BlockingHttpClient::BlockingHttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
BlockingHttpClient::~BlockingHttpClient() = default;

Response BlockingHttpClient::send(Request request) {
  impl_->io.restart();
  auto future = asio::co_spawn(impl_->io, impl_->client.send(std::move(request)), asio::use_future);
  impl_->io.run();
  return future.get();
}

}  // namespace zintra_clients::transport
