/*
 * Carries one connection's HTTP exchange. serve reads a request, records it in the shared log,
 * gets a Reply from pick and has write_reply send it, then loops while write_reply says the
 * connection may be kept. The reply's bytes are put together by hand, which is what allows delays,
 * stalls and cuts at a chosen body byte. A WebSocket reply leaves the loop instead, and the stream
 * goes to run_websocket.
 */
#include <zlib.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "support/fake_server_internal.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_test_support {

namespace {

std::string gzip_compress(std::string_view in) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which has zlib write a gzip header and trailer.
  // deflateBound below leaves room for the whole result, so one Z_FINISH call does it.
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

std::string param_of(std::string_view header, std::string_view name) {
  // name="value" or name=value inside a header value
  std::string key = std::string(name) + "=";
  std::size_t pos = 0;
  while ((pos = header.find(key, pos)) != std::string_view::npos) {
    // The name has to start a parameter: in filename="a"; name="b" the first "name=" follows an
    // "e" and is skipped, and the second gives "b".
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
    // The line break before a delimiter belongs to the delimiter, so it is searched for with it
    // and stays out of the data: with head_end 40 and next 47, the data is the 3 bytes from 44.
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

}  // namespace

awaitable<void> FakeServer::Impl::serve(ServerStream& stream, int connection_id) {
  // Outlives the single request because a read may take in bytes of the next one; the parser, good
  // for one message, is made anew.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    // 256 MiB, as Beast's default limit for a request body is far lower and would fail large
    // uploads.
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
    // The boundary comes from the header as sent, not the lower-cased copy, as its case matters.
    if (content_type.starts_with("multipart/form-data"))
      rec.parts = parse_multipart(rec.body, param_of(req[http::field::content_type], "boundary"));
    {
      std::lock_guard lock(mutex);
      // Logged before a reply is picked, so a handler finds its own request in the log and a
      // stalled reply doesn't hide it.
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
      if (beast::websocket::is_upgrade(req)) {
        auto session = run_websocket(stream, std::move(req), std::move(reply), connection_id);
        co_await std::move(session);
      }
      co_return;
    }
    // A write throws when the client has gone; catching it here lets in_flight still come down.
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
      stream.tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

// Returns whether the connection can carry another request; false makes serve close it.
awaitable<bool> FakeServer::Impl::write_reply(ServerStream& stream, Reply reply, bool request_keep_alive) {
  co_await sleep(reply.head_delay);
  if (reply.framing == Reply::Framing::raw) {
    for (auto& p : reply.pieces) {
      co_await sleep(p.delay);
      co_await asio::async_write(stream, asio::buffer(p.bytes), use_awaitable);
    }
    co_return false;
  }
  if (reply.gzip) {
    std::string all;
    for (auto& p : reply.pieces) all += p.bytes;
    // The compressed stream is one piece with no delay, so gzip drops the pieces' own delays, and
    // a chunked reply goes out as a single chunk.
    reply.pieces = {{gzip_compress(all)}};
    reply.headers.emplace_back("Content-Encoding", "gzip");
  }
  // Statuses Beast has no phrase for (529, ...) go out with an empty one, as servers send them.
  std::string reason = reply.reason;
  if (reason.empty() && http::int_to_status(static_cast<unsigned>(reply.status)) != http::status::unknown)
    reason = std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
  std::string head = reply.interim + "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
  std::string body_wire;
  std::vector<std::pair<std::string, Ms>> wire;
  if (reply.framing == Reply::Framing::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    for (auto& p : reply.pieces) {
      // A chunk of size 0 would end the body early.
      if (p.bytes.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", p.bytes.size());
      wire.emplace_back(size + p.bytes + "\r\n", p.delay);
    }
    // An entry of its own, so close_after can cut it off: "hello" is 10 bytes on the wire as a
    // chunk, and close_after(10) ends the connection without the last chunk.
    wire.emplace_back("0\r\n\r\n", Ms(0));
  } else {
    std::string all;
    for (auto& p : reply.pieces) all += p.bytes;
    // The full size even when a cut is set, so the client can tell that the body fell short.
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
    // Done just when no cut is set, as sent counts body bytes and would miss those joined to the
    // head.
    head += wire[0].first;
    wire.erase(wire.begin());
  }
  co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
  std::size_t sent = 0;
  for (auto& [bytes, delay] : wire) {
    co_await sleep(delay);
    std::string_view b = bytes;
    // How much of this fragment may go before the mark: with 10 bytes sent, a fragment of 8 and a
    // mark of 14, that is 4. A mark beyond the fragment gives its whole size, and testing *at >=
    // sent keeps the unsigned subtraction from wrapping.
    auto limit = [&](std::optional<std::size_t> at) -> std::size_t {
      return at && *at >= sent && *at - sent < b.size() ? *at - sent : b.size();
    };
    std::size_t n = std::min(limit(reply.close_after_bytes), limit(reply.stall_after_bytes));
    if (n > 0) co_await asio::async_write(stream, asio::buffer(b.data(), n), use_awaitable);
    sent += n;
    // The equality tests catch a mark at the very end of a fragment, where n equals b.size().
    if (n < b.size() || (reply.close_after_bytes && sent == *reply.close_after_bytes) ||
        (reply.stall_after_bytes && sent == *reply.stall_after_bytes)) {
      if (reply.stall_after_bytes && sent == *reply.stall_after_bytes) {
        // Holds this coroutine alone, with the connection open; the destructor's io.stop ends the
        // wait.
        asio::steady_timer forever(io, std::chrono::hours(24));
        co_await forever.async_wait(use_awaitable);
      }
      if (reply.reset) {
        error_code ignored;
        auto& socket = stream.tcp_layer().socket();
        // Zero linger makes close send a reset instead of an orderly end.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      }
      co_return false;
    }
  }
  co_return keep;
}
}  // namespace zintra_test_support
