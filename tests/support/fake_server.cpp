/*
 * Runs a loopback server on one background thread while the test thread scripts it and reads back
 * what it saw. The constructor listens on a port, spawns accept_loop on impl_->io and starts the
 * thread that runs it; accepted sockets go on as coroutines of their own, through an optional TLS
 * handshake into serve. For a recorded request, pick walks the routes added by on and returns the
 * Reply to write. Routes, logs and counters are shared by the two threads, so the methods here
 * that touch them take impl_->mutex.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/fake_server_internal.hpp"
#include "support/test_ca.hpp"
#include "zintra_clients/transport/url.hpp"

// The fake server's routes, replies and connections; the HTTP exchange is in fake_server_http.cpp,
// WebSocket sessions in fake_server_websocket.cpp, the CONNECT proxy in connect_proxy.cpp.

namespace zintra_test_support {

// Changes ASCII letters alone, whatever the locale, so other bytes, UTF-8 included, come out as
// they went in.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Writes one data line per line of e.data, since a bare newline would end the field: "a\nb"
// becomes "data: a", "data: b" and the blank line that dispatches the event. Empty data still
// gives one "data: " line.
std::string format_sse(const SseScriptEvent& e) {
  if (e.raw) return *e.raw;
  std::string out;
  if (!e.event.empty()) out += "event: " + e.event + "\n";
  if (!e.id.empty()) out += "id: " + e.id + "\n";
  std::string_view data = e.data;
  while (true) {
    auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += "\n";
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += "\n";
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return std::nullopt;
}

Reply Reply::json(Json body, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.pieces.push_back({body.dump()});
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces.push_back({std::move(body)});
  return r;
}

Reply Reply::sse(std::vector<SseScriptEvent> events) {
  Reply r;
  r.framing = Framing::chunked;
  r.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-cache");
  for (const auto& e : events) r.pieces.push_back({format_sse(e), e.delay});
  return r;
}

Reply Reply::chunks(std::vector<std::string> chunks, std::string content_type) {
  Reply r;
  r.framing = Framing::chunked;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  for (auto& c : chunks) r.pieces.push_back({std::move(c)});
  return r;
}

// Under this framing write_reply sends just the pieces, so a status, headers or gzip set on the
// reply have no effect, while head_delay still applies.
Reply Reply::raw(std::string bytes) {
  Reply r;
  r.framing = Framing::raw;
  r.pieces.push_back({std::move(bytes)});
  return r;
}

Reply Reply::websocket_handler(WebSocketHandler handler) {
  Reply r;
  r.framing = Framing::websocket;
  r.websocket_handler_fn = std::move(handler);
  return r;
}

Reply Reply::websocket(std::vector<WebSocketStep> script) {
  Reply r;
  r.framing = Framing::websocket;
  r.websocket_script = std::move(script);
  return r;
}

// ---------------------------------------------------------------------------------------------

namespace {

// A route's path is the request's path, or a prefix of it ending in "*".
bool path_matches(const std::string& route, const std::string& path) {
  if (route.ends_with('*')) return path.starts_with(std::string_view(route).substr(0, route.size() - 1));
  return route == path;
}

}  // namespace

// Routes are tried in the order they were added and the first match answers, so a narrow route has
// to be added before a wildcard that covers it.
Reply FakeServer::Impl::pick(const RecordedRequest& req) {
  // A handler that passes hands the request on to the next route of the same method and path.
  for (std::size_t start = 0;;) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      for (std::size_t k = start; k < routes.size(); ++k) {
        auto& r = routes[k];
        if ((r.method == "*" || r.method == req.method) && path_matches(r.path, req.path)) {
          // An index rather than an iterator, as the lock is released while the handler runs and
          // on may grow the vector meanwhile.
          start = k + 1;
          std::size_t i = r.calls++;
          if (r.handler) {
            // Copied so that it can be called after the lock is released; a handler may then use
            // the server's own locking methods, such as requests.
            handler = r.handler;
            break;
          }
          // i is capped at the last index: with two replies, calls 0, 1 and 2 take replies 0, 1
          // and 1.
          return r.replies[std::min(i, r.replies.size() - 1)];
        }
      }
    }
    if (!handler) break;
    Reply reply = handler(req);
    if (!reply.passed) return reply;
  }
  return Reply::json({{"error", {{"message", "no route for " + req.method + " " + req.path}}}}, 404);
}

awaitable<void> FakeServer::Impl::sleep(Ms d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(io, d);
  co_await t.async_wait(use_awaitable);
}

// Ends at the first accept error; until then it spawns a coroutine per connection and goes
// straight back to accepting, so a stalled connection doesn't hold up the others.
awaitable<void> FakeServer::Impl::accept_loop() {
  while (true) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Replies go out in several writes; without this, Nagle's algorithm and delayed ACKs add
    // tens of milliseconds to each one.
    socket.set_option(tcp::no_delay(true), ec);
    int id;
    {
      std::lock_guard lock(mutex);
      // Ids start at 1 and are given before the TLS handshake, so a connection whose handshake
      // fails is counted too.
      id = ++connections;
    }
    Impl* self = this;
    // The lambda is handed over uncalled: co_spawn keeps it, and so its captures, alive while the
    // coroutine runs.
    asio::co_spawn(io, [self, s = std::move(socket), id]() mutable -> awaitable<void> {
      ServerStream stream(std::move(s));
      if (self->tls) {
        error_code hec;
        co_await stream.start_tls(*self->tls).async_handshake(ssl::stream_base::server,
                                                              redirect_error(use_awaitable, hec));
        if (hec) co_return;
      }
      auto session = self->serve(stream, id);
      co_await std::move(session);
    }, asio::detached);
  }
}

FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    static TestCa other("zintra untrusted CA");
    const TestCa& ca = options.untrusted_ca ? other : test_ca();
    auto leaf = options.wrong_host ? ca.issue({"wrong.example"}, {}) : ca.issue({"localhost"}, {"127.0.0.1"});
    auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(leaf.certificate_pem));
    ctx.use_private_key(asio::buffer(leaf.private_key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(1024);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Has to come before the thread starts: io.run returns as soon as there is no work, and the
  // pending accept is what keeps it going.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
  // Pending timers and reads are abandoned, so a stalled reply doesn't delay the join; a handler
  // that is running has to return first.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short FakeServer::port() const { return impl_->port; }
std::string FakeServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeServer::url(std::string_view path) const {
  return zintra_clients::transport::join_url(base_url(), path);
}
const std::string& FakeServer::ca_pem() { return test_ca().ca_pem(); }

std::string refused_url(std::string_view path) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// May be called while the server runs. A second route for the same method and path doesn't replace
// the first, which goes on matching ahead of it.
void FakeServer::on(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(replies), nullptr});
}
void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), {}, std::move(handler)});
}
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}
std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const { return requests_to("*", path); }
// The path is compared exactly; a trailing "*" is no wildcard here, unlike in on.
std::vector<RecordedRequest> FakeServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : impl_->log)
    if (request.path == path && (method == "*" || request.method == method)) out.push_back(request);
  return out;
}
std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}
void FakeServer::clear_requests() {
  // Declared outside the locked block so that the old records are freed after the lock is
  // released, and the server thread waits just for the swap.
  std::vector<RecordedRequest> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    dropped.swap(impl_->log);
  }
}
void FakeServer::clear_websocket_log() {
  std::vector<WebSocketLogEntry> dropped;
  std::vector<std::string> dropped_messages;
  {
    std::lock_guard lock(impl_->mutex);
    dropped.swap(impl_->ws_log);
    dropped_messages.swap(impl_->ws_messages);
  }
}
std::vector<WebSocketLogEntry> FakeServer::websocket_log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_log;
}

std::vector<std::string> FakeServer::websocket_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_messages;
}
int FakeServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}
// Falls after the reply has been written, so a client that already has its response may still be
// counted for a moment. A WebSocket request stops counting before its session starts.
int FakeServer::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}
int FakeServer::peak_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

}  // namespace zintra_test_support
