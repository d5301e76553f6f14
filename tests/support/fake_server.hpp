#pragma once
// Loopback fake servers for tests: a scripted HTTP/1.1 (and WebSocket) server on 127.0.0.1 with an
// ephemeral port, plain or TLS, and a CONNECT proxy.
//
// The server writes its replies byte by byte as a real server would (status line, headers,
// Content-Length or chunked framing, gzip), so that what the client sees is the real wire format;
// it can also break the wire on purpose (mid-stream close, stalls, garbage status lines, invalid
// chunking) to drive each error path.
//
//   FakeServer server;                                   // or FakeServer({.tls = true})
//   server.on("POST", "/v1/responses", {Reply::json({{"id", "r1"}}),     // first call
//                                       Reply::json({{"error", "x"}}, 429)});  // later calls
//   server.on("GET", "/events", [](const RecordedRequest& r) {
//     return Reply::sse({{.data = "hello"}, {.data = "[DONE]", .delay = 10ms}});
//   });
//   ... client.send({.url = server.url("/v1/responses")}) ...
//   auto log = server.requests();                        // method, path, query, headers, json, parts
//
// Calls of a route take its replies in order; the last reply repeats. A request that matches no
// route (or whose handlers all pass) gets 404 with a JSON error body.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_test_support {

using zintra_core::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Ms = std::chrono::milliseconds;

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent (origin form, or absolute form through a forwarding proxy)
  std::string path;    // percent-decoding not applied
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded
  Fields headers;
  std::string body;
  std::optional<Json> json;          // when the body parses as JSON
  std::vector<MultipartPart> parts;  // when the body is multipart/form-data
  int connection = 0;                // which accepted connection carried it (1, 2, ...)

  // A header's value (case-insensitive name), the first of several.
  std::optional<std::string> header(std::string_view name) const;
};

// One event of an SSE script. `raw`, when set, is written instead of the formatted event (to send
// comments, CR line endings, or fragments).
struct SseScriptEvent {
  std::string data;
  std::string event;
  std::string id;
  Ms delay{0};  // before this event
  std::optional<std::string> raw;
};

// One step of a WebSocket script, run after the handshake.
struct WebSocketStep {
  enum class Kind { send_text, send_binary, receive, echo_until_close, close, delay, send_ping, reset };
  Kind kind = Kind::send_text;
  std::string data;
  int close_code = 1000;
  Ms duration{0};

  static WebSocketStep text(std::string d) { return {Kind::send_text, std::move(d)}; }
  static WebSocketStep binary(std::string d) { return {Kind::send_binary, std::move(d)}; }
  static WebSocketStep receive() { return {Kind::receive}; }
  static WebSocketStep echo_until_close() { return {Kind::echo_until_close}; }
  static WebSocketStep close(int code = 1000, std::string reason = "") { return {Kind::close, std::move(reason), code}; }
  static WebSocketStep wait(Ms d) { return {Kind::delay, "", 1000, d}; }
  // Ends the connection with a TCP reset: no close frame, an abnormal close for the client.
  static WebSocketStep reset() { return {Kind::reset}; }
};

// One WebSocket message.
struct WebSocketFrame {
  std::string data;
  bool binary = false;
  bool operator==(const WebSocketFrame&) const = default;
};

// One message of the WebSocket log, in either direction.
struct WebSocketLogEntry {
  int connection = 0;        // which accepted connection carried it (1, 2, ...)
  bool from_client = false;  // received by the server (else sent by it)
  bool binary = false;
  std::string data;
  bool operator==(const WebSocketLogEntry&) const = default;
};

// The server side of one upgraded connection, handed to a handler-mode reply
// (`Reply::websocket_handler`). Runs on the fake server's own thread; every message is logged.
class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<void> send_binary(std::string data) = 0;
  // The client's next message; nullopt once the client has closed or the connection broke.
  virtual boost::asio::awaitable<std::optional<WebSocketFrame>> next() = 0;
  // A close frame with `code`, then waits for the client's.
  virtual boost::asio::awaitable<void> close(int code = 1000, std::string reason = "") = 0;
  // Ends the connection with a TCP reset.
  virtual void reset() = 0;
  virtual int connection() const = 0;
  // The code of the client's close frame once `next` has returned nullopt; nullopt while none has
  // come, and for a connection that broke without one.
  virtual std::optional<int> client_close_code() const = 0;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(ServerSocket&)>;

struct Reply {
  enum class Framing { content_length, chunked, until_close, raw, websocket };
  struct Piece {
    std::string bytes;
    Ms delay{0};  // before this piece
  };

  int status = 200;
  std::string reason;  // the standard phrase when empty
  Fields headers;
  Framing framing = Framing::content_length;
  std::vector<Piece> pieces;
  Ms head_delay{0};
  bool gzip = false;
  bool connection_close = false;
  std::optional<std::size_t> close_after_bytes;  // of body bytes on the wire (chunk framing included)
  std::optional<std::size_t> stall_after_bytes;
  bool reset = false;  // close with a TCP reset instead of a clean shutdown
  std::vector<WebSocketStep> websocket_script;
  WebSocketHandler websocket_handler_fn;  // handler mode: runs instead of the script
  std::string interim;  // interim (1xx) heads written before the response's own
  bool passed = false;  // see pass()

  static Reply json(Json body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  // text/event-stream, chunked, one chunk per event.
  static Reply sse(std::vector<SseScriptEvent> events);
  // Chunked body, one chunk per piece.
  static Reply chunks(std::vector<std::string> chunks, std::string content_type = "application/octet-stream");
  // Bytes written verbatim instead of a response (garbage status lines, invalid chunking); the
  // connection closes after them.
  static Reply raw(std::string bytes);
  // Accepts a WebSocket upgrade and runs the script.
  static Reply websocket(std::vector<WebSocketStep> script);
  // Accepts a WebSocket upgrade and runs `handler` over the connection (a server that answers what
  // it receives). When the handler returns without closing, the connection stays open until the
  // client closes it.
  static Reply websocket_handler(WebSocketHandler handler);
  // From a handler: not this route's request; the next route of the same method and path (or the
  // 404 of no route) answers it. Lets two providers' fakes share a path on one server.
  static Reply pass() {
    Reply reply;
    reply.passed = true;
    return reply;
  }

  Reply& with_status(int s) { status = s; return *this; }
  Reply& with_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); return *this; }
  Reply& with_delay(Ms d) { head_delay = d; return *this; }
  // An interim response (100 Continue, 103 Early Hints) sent first, on the same connection.
  Reply& with_interim(int s, const Fields& fields = {}) {
    interim += "HTTP/1.1 " + std::to_string(s) + (s == 100 ? " Continue" : s == 103 ? " Early Hints" : " ") + "\r\n";
    for (const auto& [n, v] : fields) interim += n + ": " + v + "\r\n";
    interim += "\r\n";
    return *this;
  }
  Reply& gzipped() { gzip = true; return *this; }
  // The body opened with a UTF-8 byte-order mark (EF BB BF), as some servers and proxies write
  // their JSON: the SDKs read a reply's JSON from its bytes, past the mark.
  Reply& after_byte_order_mark() {
    if (pieces.empty()) pieces.emplace_back();
    pieces.front().bytes.insert(0, "\xEF\xBB\xBF");
    return *this;
  }
  Reply& closing() { connection_close = true; return *this; }
  Reply& close_after(std::size_t body_bytes) { close_after_bytes = body_bytes; return *this; }
  Reply& stall_after(std::size_t body_bytes) { stall_after_bytes = body_bytes; return *this; }
  Reply& reset_after(std::size_t body_bytes) { close_after_bytes = body_bytes; reset = true; return *this; }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct FakeServerOptions {
  bool tls = false;
  // Serve a certificate for "wrong.example" only (host-name verification must fail).
  bool wrong_host = false;
  // Serve a certificate from a CA other than `test_ca()` (chain verification must fail).
  bool untrusted_ca = false;
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the certificate names 127.0.0.1 and
  // localhost).
  std::string base_url() const;
  std::string url(std::string_view path) const;
  // The test CA's PEM, for the client's TlsOptions::ca_pem.
  static const std::string& ca_pem();

  // method "*" matches any method; a path ending in "*" matches each path it begins ("/a/*").
  void on(std::string method, std::string path, std::vector<Reply> replies);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  // The requests to `path` (the path alone, no query), in the order they came; with a method,
  // only those of that method ("GET").
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t request_count() const;
  // Forgets the requests recorded so far (a long benchmark keeps the log from growing).
  void clear_requests();
  // The text messages the WebSocket scripts and handlers received.
  std::vector<std::string> websocket_messages() const;
  // Every WebSocket message in both directions, in the order they passed.
  std::vector<WebSocketLogEntry> websocket_log() const;
  // Forgets the WebSocket messages logged so far (a server that streams for a long benchmark).
  void clear_websocket_log();
  int connections_accepted() const;
  // Requests being answered now, and the most at once so far.
  int in_flight() const;
  int peak_in_flight() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "http://127.0.0.1:PORT" + `path` for a loopback port that nothing listens on (taken from the
// system and closed again): a connection to it is refused.
std::string refused_url(std::string_view path = "");

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels to loopback targets only.
class ConnectProxy {
 public:
  // `refuse_status`: answer every CONNECT with this status instead of tunnelling.
  explicit ConnectProxy(int refuse_status = 0);
  ~ConnectProxy();
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The CONNECT targets seen ("127.0.0.1:443") and their Proxy-Authorization values.
  std::vector<std::string> targets() const;
  std::vector<std::string> authorizations() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_test_support
