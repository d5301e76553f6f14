#pragma once
// HTTP/1.1 client: asynchronous (`HttpClient`, coroutines) and blocking (`BlockingHttpClient`).
//
//   HttpClient client(co_await boost::asio::this_coro::executor, {.tls = {.ca_pem = pem}});
//   Response r = co_await client.send({.method = "POST", .url = join_url(base, "v1/responses"),
//                                      .headers = {{"Authorization", "Bearer " + key}},
//                                      .body = body.dump()});
//   r.raise_for_status();                       // HTTPStatusError on 4xx/5xx
//   auto events = co_await client.stream_sse(request, {.done_sentinel = "[DONE]"});
//   while (auto ev = co_await events->next()) ...
//
// TLS always verifies the peer (certificate chain, host name, SNI); `TlsOptions` only chooses
// which certificate authorities are trusted. Connections are kept alive and reused per origin.
// Every failure raises one of the typed errors of errors.hpp. Cancelling the awaiting coroutine
// closes the connection and raises CancelledError.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_clients/transport/sse.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_clients::transport {

using zintra_core::Json;
using zintra_core::Task;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The value, several fields of that name joined with ", ".
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // {"lower-case-name": "value", ...}
  Json to_json() const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// httpx's four timeouts: each bounds one wait (one connect, one read, one write, one wait for a
// pooled connection), not the whole request.
struct Timeouts {
  Duration connect = std::chrono::seconds(10);
  Duration read = std::chrono::seconds(600);
  Duration write = std::chrono::seconds(600);
  Duration pool = std::chrono::seconds(10);
};

// What an address guard sees before each connection is opened, for every hop of a request.
struct ConnectTarget {
  std::string url;      // the URL being requested (unredacted: guards must not log it as is)
  std::string host;     // the URL's host name
  std::uint16_t port = 0;
  std::string address;  // the resolved IP address about to be connected to
  bool via_proxy = false;  // `address` is the configured proxy's; `host` is resolved by the proxy
};
// Throws (normally `AddressRefused`) to refuse the connection. Called once per resolved address;
// any refusal fails the request before anything is connected.
using AddressGuard = std::function<void(const ConnectTarget&)>;

// A guard that refuses loopback, private, link-local (cloud metadata), carrier-grade NAT,
// multicast, unspecified and reserved addresses, IPv4-mapped and IPv6 forms alike. Through a
// proxy it checks the host name instead (IP literals and "localhost"). `allow_loopback` lets
// 127.0.0.0/8 and ::1 through (loopback tests).
AddressGuard public_addresses_only(bool allow_loopback = false);

// What a redirect policy sees for each redirect the server asks for.
struct RedirectHop {
  int status_code = 0;
  std::string method;    // the method of the next request
  std::string from_url;  // unredacted
  std::string to_url;    // absolute, unredacted
  bool same_origin = false;
};
// Returns true to follow; false returns the 3xx response to the caller. May throw to fail the
// request (for example `RedirectRefused`). Headers whose names denote a credential
// (`zintra_core::text::names_credential`: Authorization, Cookie, X-Api-Key, ...) are dropped before
// a hop to another origin whatever the policy says.
using RedirectPolicy = std::function<bool(const RedirectHop&)>;
// Follows every redirect.
RedirectPolicy follow_all_redirects();

// A piece of a request body sent in pieces: bytes of its own, a view of bytes held elsewhere, or
// the base64 text of bytes held elsewhere, encoded block by block as it is written.
using BodyPiece = std::variant<std::string, std::string_view, zintra_core::text::Base64Of>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A body sent in pieces instead of `body`, when there are any: their bytes in order, gathered
  // into the writes without being joined into one copy (base64 pieces through one small block,
  // each block encoded just before it is written). The bytes a view names stay alive and
  // unchanged until `send` or `stream` has returned.
  std::vector<BodyPiece> body_pieces;
  std::optional<Timeouts> timeouts;   // the client's when unset
  std::optional<TimePoint> deadline;  // bounds the whole request, reading the body included
  RedirectPolicy redirect_policy;     // unset: redirects are not followed
  int max_redirects = 20;
  AddressGuard address_guard;         // the client's when unset
};

struct Response {
  int status_code = 0;
  std::string reason_phrase;
  Headers headers;
  std::string body;  // decoded (gzip/deflate undone)
  std::string url;   // the URL of the last hop
  std::string method;

  std::string_view text() const noexcept { return body; }
  // The body parsed as JSON (zintra_core::ValueError when it is not JSON).
  Json json() const;
  bool is_success() const noexcept { return status_code >= 200 && status_code < 300; }
  // Raises HTTPStatusError for 4xx and 5xx statuses.
  void raise_for_status() const;
  // The `response` attribute of errors about this response (see errors.hpp).
  Json to_error_attribute() const;
};

struct TlsOptions {
  // Certificate authorities to trust instead of the system store: a PEM file or PEM text.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_pem;
};

struct ProxyOptions {
  // Reads HTTPS_PROXY, HTTP_PROXY and NO_PROXY (and their lower-case forms) when set.
  bool from_environment = true;
  std::optional<std::string> https_proxy;  // "http://[user:pass@]host:port"
  std::optional<std::string> http_proxy;
  std::optional<std::string> no_proxy;     // "host,.domain,10.1.2.3,*"
};

struct ClientOptions {
  TlsOptions tls;
  Timeouts timeouts;
  ProxyOptions proxy;
  std::size_t max_connections_per_host = 100;
  std::size_t max_idle_per_host = 32;
  Duration idle_timeout = std::chrono::seconds(30);  // idle pooled connections older than this are dropped
  std::size_t max_response_bytes = std::size_t(256) << 20;  // decoded body cap
  bool decode_content = true;  // undo gzip/deflate content encodings
  AddressGuard address_guard;  // none: every address is allowed
};

// A response whose body is read piece by piece (decoded). Destroying it before the end closes
// the connection; reading it to the end returns the connection to the pool.
class ResponseStream : public AsyncStream<std::string> {
 public:
  ~ResponseStream() override;
  int status_code() const noexcept;
  const std::string& reason_phrase() const noexcept;
  const Headers& headers() const noexcept;
  const std::string& url() const noexcept;
  const std::string& method() const noexcept;
  // The response without its body: status, reason, headers, URL and method.
  Response head() const;
  Task<std::optional<std::string>> next() override;
  // The same piece appended to `out` (no string of its own); false at the end of the body.
  Task<bool> next_into(std::string& out);
  Task<bool> next_into(ByteBuffer& out);
  // Reads the rest of the body into a Response.
  Task<Response> read_all();
  // Reads on into `out` until the body ends or `out` holds about `limit` bytes; true when the
  // body ended first.
  Task<bool> read_into(std::string& out, std::size_t limit);
  // Raises HTTPStatusError (reading the body first, for its text) on 4xx and 5xx.
  Task<void> raise_for_status();
  // Every later read of the body ends by `deadline` at the latest (raising ReadTimeout, the
  // connection dropped), as a request's own deadline bounds it: for a reader that wants only
  // what arrives within a short while.
  void end_reads_by(TimePoint deadline) noexcept;
  // Reads on into `out` what of the body arrives within `wait`, up to about `limit` bytes in all:
  // the head of a reply that is not what its reader reads, for the error that says so. True when
  // the body ended in that while; a body that breaks off, or still comes, leaves what came (and
  // the connection closes with it).
  Task<bool> read_what_arrives(std::string& out, std::size_t limit, Duration wait);
  void close();

  struct State;
  explicit ResponseStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// SSE events read from a body stream. Raises RemoteProtocolError when the body breaks off.
//
// `next` hands out owned events. Readers of long streams take views instead: `next_view` waits
// for the next event, `try_next_view` takes one that an earlier read has already brought without
// waiting (a read brings many: a loop that tries first awaits once per read, not once per event).
// A view is valid until the next call of any of the three.
class SseStream : public AsyncStream<SseEvent> {
 public:
  SseStream(std::unique_ptr<AsyncStream<std::string>> body, SseParserOptions options = {});
  Task<std::optional<SseEvent>> next() override;
  Task<std::optional<SseEventView>> next_view();
  std::optional<SseEventView> try_next_view() { return parser_.next_view(); }
  // True once the done sentinel has been read (a stream that ends without it was cut short).
  bool done() const noexcept { return parser_.done(); }
  // Whether the body is no event stream (SseParser::foreign): the stream then ends at once,
  // without an event, its body left unread for the reader of a refused body.
  bool foreign() const noexcept { return parser_.foreign(); }
  // Once `foreign`: whether the body is JSON, and what came of it from the line that showed it on
  // (SseParser::foreign_json, foreign_bytes).
  bool foreign_json() const noexcept { return parser_.foreign_json(); }
  std::string_view foreign_bytes() const noexcept { return parser_.foreign_bytes(); }
  // The body, unread past what the parser has taken of it (null once it has ended): for reading on
  // a body that is no stream. Ends the stream's reading of it.
  std::unique_ptr<AsyncStream<std::string>> take_body() noexcept {
    response_ = nullptr;
    return std::move(body_);
  }

 private:
  Task<bool> read_more();  // false at the end of the body (or after the done sentinel)

  std::unique_ptr<AsyncStream<std::string>> body_;
  ResponseStream* response_ = nullptr;  // body_ when it is an HTTP response: read into the parser
  SseParser parser_;
};

// JSON values, one per line (blank lines skipped). A line that is not JSON raises DecodingError.
class JsonLinesStream : public AsyncStream<Json> {
 public:
  explicit JsonLinesStream(std::unique_ptr<AsyncStream<std::string>> body);
  Task<std::optional<Json>> next() override;

 private:
  std::unique_ptr<AsyncStream<std::string>> body_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(zintra_core::concurrency::Executor executor, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response. Does not raise on 4xx/5xx.
  Task<Response> send(Request request);
  // Sends the request and returns once the response head has arrived.
  Task<std::unique_ptr<ResponseStream>> stream(Request request);
  // stream() + raise_for_status() + SseStream.
  Task<std::unique_ptr<SseStream>> stream_sse(Request request, SseParserOptions options = {});
  // Drops the idle pooled connections.
  void close_idle();
  const ClientOptions& options() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The blocking form: each call runs the asynchronous client on a private io_context on the
// calling thread. Not for use from inside a coroutine. One caller at a time.
class BlockingHttpClient {
 public:
  explicit BlockingHttpClient(ClientOptions options = {});
  ~BlockingHttpClient();
  Response send(Request request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zintra_clients::transport
