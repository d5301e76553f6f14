#include "support/fake_server.hpp"

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "support/test_ca.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string gzip_compress(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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

std::string param_of(std::string_view header, std::string_view name) {
  // name="value" or name=value inside a header value
  std::string key = std::string(name) + "=";
  std::size_t pos = 0;
  while ((pos = header.find(key, pos)) != std::string_view::npos) {
    if (pos == 0 || header[pos - 1] == ' ' || header[pos - 1] == ';') {
      std::string_view rest = header.substr(pos + key.size());
      if (!rest.empty() && rest[0] == '"') {
        auto end = rest.find('"', 1);
        return std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
      }
      return std::string(rest.substr(0, rest.find(';')));
    }
    pos += key.size();
  }
  return "";
}

std::vector<MultipartPart> parse_multipart(std::string_view body, const std::string& boundary) {
  std::vector<MultipartPart> parts;
  std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) break;
    MultipartPart part;
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      if (name == "content-disposition") {
        part.name = param_of(value, "name");
        if (value.find("filename=") != std::string_view::npos) part.filename = param_of(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

struct Route {
  std::string method;
  std::string path;
  std::vector<Reply> replies;
  Handler handler;
  std::size_t calls = 0;
};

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

Reply Reply::raw(std::string bytes) {
  Reply r;
  r.framing = Framing::raw;
  r.pieces.push_back({std::move(bytes)});
  return r;
}

Reply Reply::websocket(std::vector<WebSocketStep> script) {
  Reply r;
  r.framing = Framing::websocket;
  r.websocket_script = std::move(script);
  return r;
}

// ---------------------------------------------------------------------------------------------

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
  int connections = 0;
  int in_flight = 0;
  int peak = 0;

  Reply pick(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      for (auto& r : routes) {
        if ((r.method == "*" || r.method == req.method) && r.path == req.path) {
          std::size_t i = r.calls++;
          if (r.handler) {
            handler = r.handler;
            break;
          }
          return r.replies[std::min(i, r.replies.size() - 1)];
        }
      }
    }
    if (handler) return handler(req);
    return Reply::json({{"error", {{"message", "no route for " + req.method + " " + req.path}}}}, 404);
  }

  template <class Stream>
  awaitable<void> sleep(Stream&, Ms d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(io, d);
    co_await t.async_wait(use_awaitable);
  }

  // Writes a reply; returns false when the connection must close.
  template <class Stream>
  awaitable<bool> write_reply(Stream& stream, Reply reply, bool request_keep_alive) {
    co_await sleep(stream, reply.head_delay);
    if (reply.framing == Reply::Framing::raw) {
      for (auto& p : reply.pieces) {
        co_await sleep(stream, p.delay);
        co_await asio::async_write(stream, asio::buffer(p.bytes), use_awaitable);
      }
      co_return false;
    }
    if (reply.gzip) {
      std::string all;
      for (auto& p : reply.pieces) all += p.bytes;
      reply.pieces = {{gzip_compress(all)}};
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    // Statuses Beast has no phrase for (529, ...) go out with an empty one, as servers send them.
    std::string reason = reply.reason;
    if (reason.empty() && http::int_to_status(static_cast<unsigned>(reply.status)) != http::status::unknown)
      reason = std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    std::string body_wire;
    std::vector<std::pair<std::string, Ms>> wire;
    if (reply.framing == Reply::Framing::chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      for (auto& p : reply.pieces) {
        if (p.bytes.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", p.bytes.size());
        wire.emplace_back(size + p.bytes + "\r\n", p.delay);
      }
      wire.emplace_back("0\r\n\r\n", Ms(0));
    } else {
      std::string all;
      for (auto& p : reply.pieces) all += p.bytes;
      head += "Content-Length: " + std::to_string(all.size()) + "\r\n";
      Ms first = reply.pieces.empty() ? Ms(0) : reply.pieces[0].delay;
      wire.emplace_back(std::move(all), first);
    }
    bool keep = request_keep_alive && !reply.connection_close;
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    // The head goes out with the first piece when nothing is meant to come between them.
    if (!wire.empty() && wire[0].second.count() == 0 && !reply.close_after_bytes && !reply.stall_after_bytes &&
        reply.framing != Reply::Framing::chunked) {
      head += wire[0].first;
      wire.erase(wire.begin());
    }
    co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
    std::size_t sent = 0;
    for (auto& [bytes, delay] : wire) {
      co_await sleep(stream, delay);
      std::string_view b = bytes;
      auto limit = [&](std::optional<std::size_t> at) -> std::size_t {
        return at && *at >= sent && *at - sent < b.size() ? *at - sent : b.size();
      };
      std::size_t n = std::min(limit(reply.close_after_bytes), limit(reply.stall_after_bytes));
      if (n > 0) co_await asio::async_write(stream, asio::buffer(b.data(), n), use_awaitable);
      sent += n;
      if (n < b.size() || (reply.close_after_bytes && sent == *reply.close_after_bytes) ||
          (reply.stall_after_bytes && sent == *reply.stall_after_bytes)) {
        if (reply.stall_after_bytes && sent == *reply.stall_after_bytes) {
          asio::steady_timer forever(io, std::chrono::hours(24));
          co_await forever.async_wait(use_awaitable);
        }
        if (reply.reset) {
          error_code ignored;
          auto& socket = beast::get_lowest_layer(stream).socket();
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
        }
        co_return false;
      }
    }
    co_return keep;
  }

  template <class Stream>
  awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req, Reply reply) {
    websocket::stream<Stream> ws(std::move(stream));
    error_code ec;
    co_await ws.async_accept(req, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (const auto& step : reply.websocket_script) {
      switch (step.kind) {
        case WebSocketStep::Kind::send_text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(step.data), redirect_error(use_awaitable, ec));
          break;
        case WebSocketStep::Kind::send_binary:
          ws.binary(true);
          co_await ws.async_write(asio::buffer(step.data), redirect_error(use_awaitable, ec));
          break;
        case WebSocketStep::Kind::send_ping:
          co_await ws.async_ping({}, redirect_error(use_awaitable, ec));
          break;
        case WebSocketStep::Kind::receive: {
          buffer.clear();
          co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
          if (!ec) {
            std::lock_guard lock(mutex);
            ws_messages.push_back(beast::buffers_to_string(buffer.data()));
          }
          break;
        }
        case WebSocketStep::Kind::echo_until_close:
          while (!ec) {
            buffer.clear();
            co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
            if (ec) break;
            {
              std::lock_guard lock(mutex);
              ws_messages.push_back(beast::buffers_to_string(buffer.data()));
            }
            ws.text(ws.got_text());
            co_await ws.async_write(buffer.data(), redirect_error(use_awaitable, ec));
          }
          co_return;
        case WebSocketStep::Kind::close:
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(step.close_code), step.data),
                                  redirect_error(use_awaitable, ec));
          // Drain until the client's close frame arrives.
          while (!ec) {
            buffer.clear();
            co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
          }
          co_return;
        case WebSocketStep::Kind::delay: {
          asio::steady_timer t(io, step.duration);
          co_await t.async_wait(redirect_error(use_awaitable, ec));
          break;
        }
      }
      if (ec) co_return;
    }
    // Script done: keep the socket open until the client closes it.
    while (!ec) {
      buffer.clear();
      co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
    }
  }

  template <class Stream>
  awaitable<void> serve(Stream stream, int connection_id) {
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      error_code ec;
      co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      std::string_view target = rec.target;
      if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? "/" : target.substr(slash);
      }
      auto q = target.find('?');
      rec.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) {
        rec.query = std::string(target.substr(q + 1));
        rec.query_params = zintra_clients::transport::parse_qsl(rec.query);
      }
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.connection = connection_id;
      auto content_type = lower(req[http::field::content_type]);
      if (content_type.find("json") != std::string::npos) {
        try {
          rec.json = Json::parse(rec.body);
        } catch (const std::exception&) {
        }
      }
      if (content_type.starts_with("multipart/form-data"))
        rec.parts = parse_multipart(rec.body, param_of(req[http::field::content_type], "boundary"));
      {
        std::lock_guard lock(mutex);
        log.push_back(rec);
        peak = std::max(peak, ++in_flight);
      }
      Reply reply = pick(rec);
      bool keep = false;
      if (reply.framing == Reply::Framing::websocket) {
        {
          std::lock_guard lock(mutex);
          --in_flight;
        }
        // (Awaitables are made before co_await: GCC 12 destroys temporaries of a co_await
        // expression twice.)
        if (websocket::is_upgrade(req)) {
          auto session = run_websocket(std::move(stream), std::move(req), std::move(reply));
          co_await std::move(session);
        }
        co_return;
      }
      try {
        auto writing = write_reply(stream, std::move(reply), req.keep_alive());
        keep = co_await std::move(writing);
      } catch (const std::exception&) {
        keep = false;
      }
      {
        std::lock_guard lock(mutex);
        --in_flight;
      }
      if (!keep) {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  awaitable<void> accept_loop() {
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
        id = ++connections;
      }
      Impl* self = this;
      if (tls) {
        asio::co_spawn(io, [self, s = std::move(socket), id]() mutable -> awaitable<void> {
          ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *self->tls);
          error_code hec;
          co_await stream.async_handshake(ssl::stream_base::server, redirect_error(use_awaitable, hec));
          if (hec) co_return;
          auto session = self->serve(std::move(stream), id);
          co_await std::move(session);
        }, asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket)), id), asio::detached);
      }
    }
  }
};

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
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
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
std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}
std::vector<std::string> FakeServer::websocket_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_messages;
}
int FakeServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}
int FakeServer::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}
int FakeServer::peak_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

// ---------------------------------------------------------------------------------------------

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;
  int refuse_status = 0;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;

  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    error_code ec;
    while (true) {
      std::size_t n = co_await from->async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf, n), redirect_error(use_awaitable, ec));
      if (ec) break;
    }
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
      std::lock_guard lock(mutex);
      targets.push_back(target);
      authorizations.emplace_back(req[http::field::proxy_authorization]);
    }
    auto reply = [&](int status) -> awaitable<void> {
      std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(text), redirect_error(use_awaitable, ec));
    };
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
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

ConnectProxy::ConnectProxy(int refuse_status) : impl_(std::make_shared<Impl>()) {
  impl_->refuse_status = refuse_status;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}
std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

}  // namespace zintra_test_support
