#include "net.hpp"

#include "ascii.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "zintra_clients/transport/certificate_error.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_clients::transport {

bool is_certificate_failure(const std::exception_ptr& error, int depth) {
  std::exception_ptr current = error;
  for (int level = 0; current && level <= depth; ++level) {
    try {
      std::rethrow_exception(current);
    } catch (const CertificateVerifyFailed&) {
      return true;
    } catch (const zintra_core::exceptions::Exception& e) {
      current = e.cause();
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace zintra_clients::transport

namespace zintra_clients::transport::detail {

void refuse_unsafe_head(std::string_view method, const Headers& headers, std::string_view url) {
  // A broken method is left out of the error too: whatever follows its break is the sender's text.
  if (!is_token(method)) throw LocalProtocolError("Illegal request method: not an HTTP token.", "", url);
  std::size_t position = 0;
  for (const auto& [name, value] : headers) {
    ++position;
    if (!is_token(name))
      throw LocalProtocolError("Illegal header name (header field " + std::to_string(position) +
                                   "): not an HTTP token.",
                               method, url);
    if (!is_safe_field_value(value))
      throw LocalProtocolError("Illegal header value in field " + std::string(name) +
                                   ": CR, LF and NUL may not appear in a header value.",
                               method, url);
  }
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> env(const char* upper_name, const char* lower_name) {
  if (const char* v = std::getenv(lower_name); v && *v) return std::string(v);
  if (const char* v = std::getenv(upper_name); v && *v) return std::string(v);
  return std::nullopt;
}

bool no_proxy_matches(std::string_view no_proxy, const std::string& host) {
  std::string h = lower(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string entry = lower(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    // trim
    auto b = entry.find_first_not_of(" \t");
    auto e = entry.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    entry = entry.substr(b, e - b + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string errno_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category())
    return "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
  return ec.message();
}

}  // namespace

void teardown(beast::role_type, AnyStream& stream, error_code& ec) { stream.tcp().socket().close(ec); }

// ---------------------------------------------------------------------------------------------
// WaitTimer

struct WaitTimer::State : std::enable_shared_from_this<WaitTimer::State> {
  using Clock = std::chrono::steady_clock;
  State(const asio::any_io_executor& ex, AnyStream& s) : timer(ex), idle(ex), stream(&s) {}

  asio::steady_timer timer;
  // On an io_context the timer stays set between waits, its wait taken off the loop's work.
  zintra_core::concurrency::detail::IdleTimerWork idle;
  AnyStream* stream;                // null once the connection is gone
  Clock::time_point due = Clock::time_point::max();  // the running wait's end; max: none runs
  Clock::time_point armed_for{};
  std::uint64_t generation = 0;     // a handler of an earlier setting finds it changed
  bool armed = false;
  bool fired = false;
  bool idle_check_pending = false;

  void arm(Clock::time_point at) {
    armed = true;
    armed_for = at;
    const std::uint64_t setting = ++generation;
    timer.expires_at(at);  // a wait already set ends as aborted
    timer.async_wait([self = shared_from_this(), setting](const error_code& ec) {
      self->idle.restore(setting);
      if (!ec) self->fire(setting);
    });
  }

  void disarm() noexcept {
    if (!armed) return;
    armed = false;
    ++generation;
    try {
      timer.cancel();
    } catch (...) {
      // Cancelling only queues the wait's completion; the generation already voids it.
    }
  }

  void fire(std::uint64_t setting) {
    if (setting != generation) return;
    armed = false;
    if (due == Clock::time_point::max()) return;  // no wait: the idle check stops nothing
    if (Clock::now() < due) return arm(due);      // set early for a wait that has ended
    fired = true;
    if (stream) stream->close();
  }
};

WaitTimer::WaitTimer(const asio::any_io_executor& ex, AnyStream& stream)
    : state_(std::make_shared<State>(ex, stream)) {}

WaitTimer::~WaitTimer() {
  state_->stream = nullptr;
  state_->disarm();
}

void WaitTimer::start(std::chrono::steady_clock::duration budget) {
  State& s = *state_;
  s.due = State::Clock::now() + budget;
  s.idle.restore(s.generation);
  if (!s.armed || s.due < s.armed_for) s.arm(s.due);
}

void WaitTimer::stop() noexcept {
  State& s = *state_;
  s.due = State::Clock::time_point::max();
  if (!s.armed) return;
  if (s.idle.possible()) {
    s.idle.release(s.generation);
    return;
  }
  if (s.idle_check_pending) return;
  s.idle_check_pending = true;
  try {
    asio::post(s.timer.get_executor(), [self = state_] {
      self->idle_check_pending = false;
      if (self->due == State::Clock::time_point::max()) self->disarm();
    });
  } catch (...) {
    // No memory for the check: stop the timer now.
    s.idle_check_pending = false;
    s.disarm();
  }
}

bool WaitTimer::timed_out() const noexcept { return state_->fired; }

namespace {

// What a request target may carry as it is (RFC 3986: unreserved, sub-delimiters, ":", "@", "/"
// and, in the query, "?"; "[" and "]" as httpx leaves them). Everything else is percent-encoded:
// a space, a control byte or a quote written raw would end the target and let the rest of the URL
// write the request line (" HTTP/1.0 ..."), however the URL came (a caller, a server's link).
constexpr auto kTargetChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/[]")) table[c] = true;
  return table;
}();

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends `part` to `out`, percent-encoding what may not stand in a request target; an escape
// already there ("%2F") is kept, a "%" that starts none is encoded.
void append_encoded(std::string& out, std::string_view part, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (kTargetChars[c] || (query && c == '?') ||
        (c == '%' && i + 2 < part.size() && is_hex_digit(part[i + 1]) && is_hex_digit(part[i + 2]))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A host that cannot be written into the Host field and the TLS name as it is: a space, a control
// byte or a delimiter no host name holds.
bool is_sendable_host(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || std::string_view("\"<>\\^`{|}/?#@").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return !host.empty();
}

}  // namespace

std::string request_target_of(std::string_view path, std::string_view query) {
  std::string out;
  out.reserve(path.size() + query.size() + 2);
  if (path.empty()) out += '/';
  append_encoded(out, path, false);
  if (!query.empty()) {
    out += '?';
    append_encoded(out, query, true);
  }
  return out;
}

Target parse_target(const std::string& url, std::string_view method) {
  SplitResult s;
  try {
    s = urlsplit(url);
  } catch (const zintra_core::ValueError& e) {
    throw InvalidURL(e.message());
  }
  Target t;
  t.url = url;
  t.scheme = s.scheme;
  if (s.scheme.empty())
    throw UnsupportedProtocol("Request URL is missing an 'http://' or 'https://' protocol.", method, url);
  if (s.scheme != "http" && s.scheme != "https" && s.scheme != "ws" && s.scheme != "wss")
    throw UnsupportedProtocol("Request URL has an unsupported protocol '" + s.scheme + "://'.", method, url);
  auto host = s.hostname();
  if (!host) throw InvalidURL("Invalid URL '" + redact_url(url) + "': No host supplied");
  t.host = *host;
  if (!is_sendable_host(t.host)) throw InvalidURL("Invalid URL '" + redact_url(url) + "': the host cannot be sent as it is");
  std::optional<int> port;
  try {
    port = s.port();
  } catch (const zintra_core::ValueError& e) {
    throw InvalidURL(e.message());
  }
  bool secure = s.scheme == "https" || s.scheme == "wss";
  int default_port = secure ? 443 : 80;
  t.port = static_cast<std::uint16_t>(port.value_or(default_port));
  t.request_target = request_target_of(s.path, s.query);
  std::string bracketed = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.host_header = bracketed;
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);
  t.origin = (secure ? "https://" : "http://") + bracketed + ":" + std::to_string(t.port);
  return t;
}

ProxyOptions with_environment_proxies(ProxyOptions options) {
  if (!options.from_environment) return options;
  if (!options.https_proxy) options.https_proxy = env("HTTPS_PROXY", "https_proxy");
  if (!options.http_proxy) options.http_proxy = env("HTTP_PROXY", "http_proxy");
  if (!options.no_proxy) options.no_proxy = env("NO_PROXY", "no_proxy");
  options.from_environment = false;
  return options;
}

std::optional<ProxyChoice> choose_proxy(const ProxyOptions& options, const Target& target) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  std::optional<std::string> proxy = secure ? options.https_proxy : options.http_proxy;
  std::optional<std::string> no_proxy = options.no_proxy;
  if (options.from_environment) {
    if (!proxy) proxy = secure ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    if (!no_proxy) no_proxy = env("NO_PROXY", "no_proxy");
  }
  if (!proxy) return std::nullopt;
  if (no_proxy && no_proxy_matches(*no_proxy, target.host)) return std::nullopt;
  std::string proxy_url = *proxy;
  if (proxy_url.find("://") == std::string::npos) proxy_url = "http://" + proxy_url;
  SplitResult s;
  std::optional<int> port;
  try {
    s = urlsplit(proxy_url);
    port = s.port();
  } catch (const zintra_core::ValueError&) {
    throw ProxyError("Invalid proxy URL '" + redact_url(proxy_url) + "'", "CONNECT", target.url);
  }
  if (s.scheme != "http" || !s.hostname())
    throw ProxyError("Unsupported proxy URL '" + redact_url(proxy_url) + "': only http:// proxies are supported",
                     "CONNECT", target.url);
  ProxyChoice out;
  out.host = *s.hostname();
  out.port = static_cast<std::uint16_t>(port.value_or(80));
  out.url = redact_url(proxy_url);
  if (auto user = s.username()) {
    out.authorization = "Basic " + zintra_core::text::base64_encode(unquote(*user) + ":" + unquote(s.password().value_or("")));
  }
  return out;
}

namespace {

std::shared_ptr<ssl::context> new_tls_context(const TlsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  try {
    if (options.ca_pem) {
      ctx->add_certificate_authority(asio::buffer(*options.ca_pem));
    } else if (options.ca_file) {
      ctx->load_verify_file(*options.ca_file);
    } else {
      ctx->set_default_verify_paths();
    }
  } catch (const boost::system::system_error& e) {
    throw zintra_core::ValueError(std::string("Could not load the certificate authorities: ") + e.what());
  }
  return ctx;
}

// A file's identity and version: a file replaced or rewritten gives another text. Empty when the
// file cannot be read (the context is then made, and fails, anew each time).
std::string file_stamp(const char* path) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return {};
  return std::string(path) + '|' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
}

// What decides the trusted authorities of a context: the PEM text, the file as it is now, or the
// system store's file and directory as the environment names them now.
std::optional<std::string> tls_cache_key(const TlsOptions& options) {
  if (options.ca_pem) return "pem\n" + *options.ca_pem;
  if (options.ca_file) {
    std::string stamp = file_stamp(options.ca_file->c_str());
    if (stamp.empty()) return std::nullopt;
    return "file\n" + stamp;
  }
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return "default\n" + file_stamp(file && *file ? file : X509_get_default_cert_file()) + '\n' +
         file_stamp(dir && *dir ? dir : X509_get_default_cert_dir());
}

}  // namespace

std::shared_ptr<ssl::context> shared_tls_context(const TlsOptions& options) {
  // Loading the authorities and setting up a context costs about as much as a handshake (the
  // system store is a file of a hundred certificates): clients with the same trust share one
  // context, which is never changed after it is made. Per-connection settings (host name, SNI)
  // are made on each connection's own SSL object.
  constexpr std::size_t kKept = 8;
  struct Entry {
    std::string key;
    std::shared_ptr<ssl::context> context;
  };
  static std::mutex mutex;
  static std::deque<Entry> cache;  // the most recently used first

  const auto key = tls_cache_key(options);
  if (!key) return new_tls_context(options);
  auto find = [&]() -> std::shared_ptr<ssl::context> {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->key != *key) continue;
      Entry entry = std::move(*it);
      cache.erase(it);
      cache.push_front(std::move(entry));
      return cache.front().context;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(mutex);
    if (auto found = find()) return found;
  }
  auto context = new_tls_context(options);  // outside the lock: it reads files
  std::lock_guard lock(mutex);
  if (auto found = find()) return found;
  cache.push_front(Entry{*key, context});
  if (cache.size() > kKept) cache.pop_back();
  return context;
}

std::chrono::steady_clock::duration wait_budget(std::chrono::steady_clock::duration timeout,
                                                const std::optional<TimePoint>& deadline) {
  if (!deadline) return timeout;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
  return std::min(timeout, left);
}

void raise_io_error(Phase phase, const error_code& ec, std::string_view method, std::string_view url,
                    bool cancelled) {
  if (ec == asio::error::operation_aborted) {
    if (cancelled) throw zintra_core::CancelledError();
    // Nobody cancelled the wait: the socket was closed under it (or, connecting, could not be
    // opened and its reason was lost on the way).
    constexpr const char* kAborted = "the connection was closed while in use";
    switch (phase) {
      case Phase::connect: throw ConnectError("could not open a connection", method, url);
      case Phase::write: throw WriteError(kAborted, method, url);
      default: throw ReadError(kAborted, method, url);
    }
  }
  if (ec == beast::error::timeout) {
    switch (phase) {
      case Phase::connect: throw ConnectTimeout("timed out", method, url);
      case Phase::write: throw WriteTimeout("timed out", method, url);
      default: throw ReadTimeout("timed out", method, url);
    }
  }
  if (phase == Phase::connect) throw ConnectError(errno_text(ec), method, url);
  if (phase == Phase::write) throw WriteError(errno_text(ec), method, url);
  if (ec == http::error::end_of_stream)
    throw RemoteProtocolError("Server disconnected without sending a response.", method, url);
  if (ec == http::error::partial_message || ec == asio::error::eof || ec == ssl::error::stream_truncated)
    throw RemoteProtocolError("peer closed connection without sending complete message body", method, url);
  if (ec == http::error::body_limit)
    throw ResponseTooLarge("Response body exceeds the configured limit", method, url);
  if (ec == http::error::buffer_overflow || ec == http::error::header_limit)
    throw RemoteProtocolError("Malformed response: a head, chunk-size line or trailer section longer than " +
                                  std::to_string(kMaxHeadBytes) + " bytes",
                              method, url);
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    throw RemoteProtocolError("Malformed response: " + ec.message(), method, url);
  throw ReadError(errno_text(ec), method, url);
}

namespace {

std::string tls_failure_text(const error_code& ec) {
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof)
    return "[SSL] the server closed the connection during the TLS handshake";
  if (ec == asio::error::operation_aborted) return "[SSL] the connection was closed during the TLS handshake";
  return "[SSL] " + ec.message();
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<std::unique_ptr<Connection>> open_connection(
    const asio::any_io_executor& ex, const Target& target, const std::optional<ProxyChoice>& proxy,
    ssl::context* tls, const AddressGuard& guard, const Timeouts& timeouts,
    const std::optional<TimePoint>& deadline, std::string_view method) {
  auto conn = std::make_unique<Connection>(ex);
  co_await connect_stream(conn->stream, conn->buffer, ex, target, proxy, tls, guard, timeouts, deadline, method);
  error_code ec;
  auto peer = conn->stream.tcp().socket().remote_endpoint(ec);
  if (!ec) conn->peer_address = peer.address().to_string();
  // A plain request is written at once when the socket takes it (it nearly always does): a write
  // that would block returns instead, and the rest goes through the loop.
  if (!conn->stream.is_tls()) conn->stream.tcp().socket().non_blocking(true, ec);
  co_return conn;
}

asio::awaitable<void> connect_stream(AnyStream& stream, beast::flat_buffer& buffer, const asio::any_io_executor& ex,
                                     const Target& target, const std::optional<ProxyChoice>& proxy, ssl::context* tls,
                                     const AddressGuard& guard, const Timeouts& timeouts,
                                     const std::optional<TimePoint>& deadline, std::string_view method) {
  using asio::redirect_error;
  using asio::use_awaitable;
  error_code ec;
  const std::string& connect_host = proxy ? proxy->host : target.host;
  std::uint16_t connect_port = proxy ? proxy->port : target.port;

  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  const std::string port_text = std::to_string(connect_port);
  tcp::resolver::results_type endpoints;
  // An address needs no look-up: the resolver would hand it to its own thread and back (a thread
  // wake-up each way) only to return it as it is.
  if (const auto literal = asio::ip::make_address(connect_host, ec); !ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, connect_port), connect_host, port_text);
  } else {
    ec = {};
    tcp::resolver resolver(ex);
    endpoints = co_await resolver.async_resolve(connect_host, port_text, redirect_error(use_awaitable, ec));
  }
  if (ec) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (ec == asio::error::operation_aborted && was_cancelled(state)) throw zintra_core::CancelledError();
    if (proxy) throw ProxyError("Could not resolve the proxy " + proxy->url + ": " + ec.message(), method, target.url);
    throw ConnectError("[Errno " + std::to_string(ec.value()) + "] " + ec.message(), method, target.url);
  }
  if (guard) {
    for (const auto& entry : endpoints) {
      guard(ConnectTarget{target.url, target.host, target.port, entry.endpoint().address().to_string(),
                          proxy.has_value()});
    }
  }

  auto& tcp_stream = stream.tcp();
  tcp_stream.expires_after(wait_budget(timeouts.connect, deadline));
  // Each address in turn, the socket opened here: Asio's range connect reports a socket it could
  // not open (no descriptor left) as an aborted operation, which would read as a cancellation.
  error_code failure = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    auto& socket = tcp_stream.socket();
    socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) {
      failure = ec;
      continue;
    }
    co_await tcp_stream.async_connect(entry.endpoint(), redirect_error(use_awaitable, ec));
    if (!ec) {
      failure = {};
      break;
    }
    failure = ec;
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  if (failure) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    raise_io_error(Phase::connect, failure, method, target.url, was_cancelled(state));
  }
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);

  bool secure = target.scheme == "https" || target.scheme == "wss";
  if (proxy && secure) {
    std::string authority = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                            ":" + std::to_string(target.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, req.target());
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    tcp_stream.expires_after(wait_budget(timeouts.write, deadline));
    co_await http::async_write(tcp_stream, req, redirect_error(use_awaitable, ec));
    if (ec) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      raise_io_error(Phase::connect, ec, method, target.url, was_cancelled(state));
    }
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    tcp_stream.expires_after(wait_budget(timeouts.read, deadline));
    co_await http::async_read_header(tcp_stream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (was_cancelled(state)) throw zintra_core::CancelledError();
    }
    if (ec) throw ProxyError("The proxy " + proxy->url + " failed: " + ec.message(), method, target.url);
    int status = static_cast<int>(parser.get().result_int());
    if (status < 200 || status >= 300)
      throw ProxyError("The proxy " + proxy->url + " refused the tunnel: " + std::to_string(status) + " " +
                           std::string(parser.get().reason()),
                       method, target.url);
  }

  if (secure) {
    if (!tls) throw zintra_core::RuntimeError("TLS context missing");
    auto& s = stream.start_tls(*tls);
    SSL* native = s.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(target.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, target.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
    }
    tcp_stream.expires_after(wait_budget(timeouts.connect, deadline));
    co_await s.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
    if (ec) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (ec == asio::error::operation_aborted && was_cancelled(state)) throw zintra_core::CancelledError();
      if (ec == beast::error::timeout) throw ConnectTimeout("timed out", method, target.url);
      // A peer that failed verification stays untrusted however often it is asked again.
      if (const long verify = SSL_get_verify_result(s.native_handle()); verify != X509_V_OK)
        throw CertificateVerifyFailed(
            std::string("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: ") +
                X509_verify_cert_error_string(verify),
            method, target.url);
      throw ConnectError(tls_failure_text(ec), method, target.url);
    }
  }
  tcp_stream.expires_never();
}

}  // namespace zintra_clients::transport::detail
