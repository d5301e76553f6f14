#include <span>
#include <variant>

#include "ascii.hpp"
#include "http_client_internal.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_clients/version.hpp"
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

// A request body written from where its bytes lie: the head and the pieces go out in the same
// gathered writes. A base64 piece is encoded a block at a time into one buffer of the writer, just
// before the block is written (so its text never exists whole and the socket copies it while it
// is in the cache); the block ends a write's buffers, and the next write starts after it.
struct BuffersBody {
  struct value_type {
    std::string_view body;              // when there are no pieces
    std::span<const BodyPiece> pieces;  // else
  };
  static std::uint64_t size(const value_type& body) {
    if (body.pieces.empty()) return body.body.size();
    std::uint64_t total = 0;
    for (const BodyPiece& piece : body.pieces) total += std::visit([](const auto& p) { return p.size(); }, piece);
    return total;
  }
  class writer {
   public:
    using const_buffers_type = std::span<const asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      buffers_.clear();
      if (body_.pieces.empty()) {
        if (!body_.body.empty() && !body_done_) buffers_.emplace_back(body_.body.data(), body_.body.size());
        body_done_ = true;
      }
      while (next_ < body_.pieces.size()) {
        const BodyPiece& piece = body_.pieces[next_];
        if (const auto* base64 = std::get_if<zintra_core::text::Base64Of>(&piece)) {
          const std::string_view rest = base64->bytes.substr(encoded_);
          const std::string_view block = rest.substr(0, kBlockBytes);
          if (block.size() == rest.size()) {
            ++next_;
            encoded_ = 0;
          } else {
            encoded_ += block.size();
          }
          if (block.empty()) continue;
          if (!block_) block_ = std::make_unique<char[]>(zintra_core::text::base64_encoded_size(kBlockBytes));
          buffers_.emplace_back(block_.get(), zintra_core::text::base64_encode_into(block_.get(), block));
          break;  // the block is rewritten by the next call
        }
        const auto* own = std::get_if<std::string>(&piece);
        const std::string_view bytes = own ? std::string_view(*own) : std::get<std::string_view>(piece);
        if (!bytes.empty()) buffers_.emplace_back(bytes.data(), bytes.size());
        ++next_;
      }
      if (buffers_.empty()) return boost::none;
      return {{const_buffers_type(buffers_.data(), buffers_.size()), next_ < body_.pieces.size()}};
    }

   private:
    // Bytes of a base64 piece encoded per block: a multiple of three (no padding inside the text),
    // 64 KiB of text, which stays in the cache until the socket has copied it.
    static constexpr std::size_t kBlockBytes = 48 * 1024;
    const value_type& body_;
    std::vector<asio::const_buffer> buffers_;
    std::size_t next_ = 0;     // the first piece not yet (wholly) handed out
    std::size_t encoded_ = 0;  // bytes of that piece encoded so far, when it is base64
    bool body_done_ = false;
    std::unique_ptr<char[]> block_;
  };
};

BuffersBody::value_type buffers_of(const Hop& hop) {
  return BuffersBody::value_type{hop.body, std::span<const BodyPiece>(hop.body_pieces)};
}

// Sends one hop and reads the response head: the state of the response whose body is still to
// be read.
asio::awaitable<std::unique_ptr<ResponseStream::State>> open_hop(std::shared_ptr<HttpClient::Impl> client, const Hop& hop,
                                                          const Timeouts& timeouts,
                                                          const std::optional<TimePoint>& deadline,
                                                          const AddressGuard& guard) {
  const ClientOptions& options = client->options;
  const std::shared_ptr<const Target> parsed = client->target_of(hop.url, hop.method);
  const Target& target = *parsed;
  if (target.scheme != "http" && target.scheme != "https")
    throw UnsupportedProtocol("Request URL has an unsupported protocol '" + target.scheme + "://'.", hop.method,
                              hop.url);
  auto proxy = choose_proxy(options.proxy, target);
  std::string key = target.origin;
  if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port);

  // The body is written from the hop's own bytes, not copied into the message.
  http::request<BuffersBody> req;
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
  req.body() = buffers_of(hop);
  const std::uint64_t body_size = BuffersBody::size(req.body());
  if (body_size != 0 || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")
    req.content_length(body_size);

  if (!client->try_acquire_slot(key)) co_await client->acquire_slot(key, wait_budget(timeouts.pool, deadline), hop.method, hop.url);
  auto lease = std::make_unique<Lease>(client, key);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? client->take_idle(key) : nullptr;
    if (conn && guard) {
      // The pool is shared by guarded and unguarded requests: a guarded request sees the address
      // of the connection it would ride, as it would have seen it when connecting.
      try {
        guard(ConnectTarget{hop.url, target.host, target.port, conn->peer_address, proxy.has_value()});
      } catch (...) {
        client->put_idle(key, std::move(conn));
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

    auto state = std::make_unique<ResponseStream::State>();
    error_code ec;
    conn->stream.tcp().expires_after(wait_budget(timeouts.write, deadline));
    co_await http::async_write(conn->stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      conn->stream.close();
      if (ec != asio::error::operation_aborted && ec != beast::error::timeout && retry_allowed()) continue;
      raise_io_error(Phase::write, ec, hop.method, hop.url);
    }
    // Interim responses (100 Continue, 103 Early Hints) come before the real one on the same
    // connection: read past them, each with a parser of its own, as HTTP clients must. 101 is
    // final: it ends the HTTP exchange.
    bool head_failed = false;
    for (int interim = 0;; ++interim) {
      auto& parser = state->parser.emplace();
      parser.body_limit(options.max_response_bytes);
      parser.header_limit(kMaxHeadBytes);
      if (hop.method == "HEAD") parser.skip(true);
      conn->stream.tcp().expires_after(wait_budget(timeouts.read, deadline));
      co_await http::async_read_header(conn->stream, conn->buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        head_failed = interim == 0;
        break;
      }
      const unsigned status = parser.get().result_int();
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
      raise_io_error(Phase::read_head, ec, hop.method, hop.url);
    }
    const auto& head = state->parser->get();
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
      try {
        state->decoders = content_decoders(head[http::field::content_encoding], options.max_response_bytes,
                                           hop.method, hop.url);
      } catch (...) {
        conn->stream.close();
        throw;
      }
    }
    state->conn = std::move(conn);
    co_return state;
  }
}

// Sends the request, following the redirects its policy allows: the state of the last response,
// its head read.
asio::awaitable<std::unique_ptr<ResponseStream::State>> open_request(const std::shared_ptr<HttpClient::Impl>& impl,
                                                                     Request request) {
  const Timeouts timeouts = request.timeouts.value_or(impl->options.timeouts);
  const AddressGuard& guard = request.address_guard ? request.address_guard : impl->options.address_guard;
  Hop hop{std::move(request.method), std::move(request.url), std::move(request.headers), std::move(request.body),
          std::move(request.body_pieces)};
  for (auto& c : hop.method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  refuse_unsafe_head(hop.method, hop.headers, hop.url);
  for (int hops = 0;; ++hops) {
    auto pending = open_hop(impl, hop, timeouts, request.deadline, guard);
    auto response = co_await std::move(pending);
    if (!request.redirect_policy || !is_redirect(response->status)) co_return response;
    auto location = response->headers.get("location");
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
    int status = response->status;
    std::string next_method = hop.method;
    if (status == 303 && hop.method != "HEAD") next_method = "GET";
    if ((status == 301 || status == 302) && hop.method == "POST") next_method = "GET";
    Target current = parse_target(hop.url, hop.method);
    RedirectHop info{status, next_method, hop.url, next_url, current.origin == next.origin};
    if (!request.redirect_policy(info)) co_return response;
    if (hops + 1 > request.max_redirects) throw TooManyRedirects("Exceeded maximum allowed redirects.", hop.method, hop.url);
    response->abandon();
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
  }
}

// Reads the rest of a response whole, straight into the body of the Response: no piece is copied
// on its way, and the connection's buffer is read as the body stream reads it. Encoded bodies take
// the body stream's road (their decoders).
asio::awaitable<Response> read_whole(std::unique_ptr<ResponseStream::State> state) {
  if (!state->decoders.empty()) {
    ResponseStream stream(std::move(state));
    co_return co_await stream.read_all();
  }
  using State = ResponseStream::State;
  State& s = *state;
  const std::size_t limit = s.client->options.max_response_bytes;
  std::string body;
  std::size_t filled = 0;
  // A declared length (at most the limit: the parser refused more with the head) sizes the body
  // up to a megabyte, so a server cannot make the client hold memory for bytes it never sends;
  // beyond that, and without a length, the body grows as it comes.
  constexpr std::uint64_t kSizedUpFront = std::uint64_t(1) << 20;
  if (const auto length = s.parser->content_length())
    body.resize(static_cast<std::size_t>(std::min(*length, kSizedUpFront)));
  bool parse_buffered = true;
  try {
    while (!s.parser->is_done()) {
      if (filled == body.size()) body.resize(std::max(filled * 2, filled + State::kBufferSize));
      auto& room = s.parser->get().body();
      room.data = body.data() + filled;
      room.size = body.size() - filled;
      auto turn = s.read_body_turn(parse_buffered);
      co_await std::move(turn);
      filled = body.size() - room.size;
      if (filled > limit) throw ResponseTooLarge("Response body exceeds the configured limit", s.method, s.url);
    }
  } catch (...) {
    s.abandon();
    throw;
  }
  body.resize(filled);
  s.finish();
  Response r;
  r.status_code = s.status;
  r.reason_phrase = std::move(s.reason);
  r.headers = std::move(s.headers);
  r.body = std::move(body);
  r.url = std::move(s.url);
  r.method = std::move(s.method);
  co_return r;
}

}  // namespace

Task<std::unique_ptr<ResponseStream>> HttpClient::stream(Request request) {
  // GCC 12 destroys a non-trivial temporary inside a co_await expression twice: build it first.
  auto pending = open_request(impl_, std::move(request));
  auto state = co_await std::move(pending);
  co_return std::make_unique<ResponseStream>(std::move(state));
}

Task<Response> HttpClient::send(Request request) {
  auto pending = open_request(impl_, std::move(request));
  auto state = co_await std::move(pending);
  auto reading = read_whole(std::move(state));
  co_return co_await std::move(reading);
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
