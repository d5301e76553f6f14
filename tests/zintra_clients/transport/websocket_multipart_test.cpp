#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/transport/websocket.hpp"

namespace zintra_clients::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::error_name_of;
using zintra_test_support::FakeServer;
using zintra_test_support::Ms;
using zintra_test_support::Reply;
using zintra_test_support::WebSocketStep;

std::string ws_url(const FakeServer& server, const std::string& path) {
  std::string base = server.base_url();
  return (base.starts_with("https") ? "wss" + base.substr(5) : "ws" + base.substr(4)) + path;
}

TEST(WebSocket, ExchangesMessagesOverTlsWithHeaders) {
  FakeServer server({.tls = true});
  server.on("GET", "/realtime",
            {Reply::websocket({WebSocketStep::text(R"({"type":"session.created"})"), WebSocketStep::receive(),
                               WebSocketStep::binary(std::string("\x00\x01", 2)), WebSocketStep::close(1000)})});
  asio::io_context io;
  std::vector<WebSocketMessage> got;
  testing::run(io, [&]() -> Task<void> {
    // (GCC 12 miscompiles string literals inside co_await expressions: locals instead.)
    WebSocketOptions options;
    options.headers.add("Authorization", "Bearer k");
    options.tls.ca_pem = FakeServer::ca_pem();
    std::string url = ws_url(server, "/realtime");
    std::string event = R"({"type":"response.create"})";
    auto ws = co_await WebSocket::connect(io.get_executor(), url, options);
    auto first = co_await ws->next();
    got.push_back(*first);
    co_await ws->send_text(event);
    while (auto m = co_await ws->next()) got.push_back(*m);
    EXPECT_EQ(ws->close_code(), 1000);
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (WebSocketMessage{R"({"type":"session.created"})", false}));
  EXPECT_EQ(got[1], (WebSocketMessage{std::string("\x00\x01", 2), true}));
  EXPECT_EQ(server.websocket_messages(), (std::vector<std::string>{R"({"type":"response.create"})"}));
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer k");
}

TEST(WebSocket, ConcurrentSendersAreSerialised) {
  FakeServer server;
  server.on("GET", "/echo", {Reply::websocket({WebSocketStep::echo_until_close()})});
  asio::io_context io;
  std::vector<std::string> echoed;
  testing::run(io, [&]() -> Task<void> {
    std::string url = ws_url(server, "/echo");
    auto ws = co_await WebSocket::connect(io.get_executor(), url);
    auto* socket = ws.get();
    int done = 0;
    for (int i = 0; i < 20; ++i)
      asio::co_spawn(io, socket->send_text(std::string(5000, static_cast<char>('a' + i))),
                     [&](std::exception_ptr e) {
                       EXPECT_FALSE(e);
                       ++done;
                     });
    for (int i = 0; i < 20; ++i) echoed.push_back((co_await ws->next())->data);
    EXPECT_EQ(done, 20);
    co_await ws->close();
  }());
  ASSERT_EQ(echoed.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(echoed[i], std::string(5000, static_cast<char>('a' + i)));
}

// The fake's handler mode answers what it receives; its log keeps both directions with the binary
// flag and the connection; a reset step is an abnormal close. The client is used as a MessageSocket.
TEST(WebSocket, FakeServerHandlerModeLogAndReset) {
  FakeServer server;
  server.on("GET", "/rt", {Reply::websocket_handler([](zintra_test_support::ServerSocket& ws) -> Task<void> {
                             while (auto message = co_await ws.next()) {
                               if (message->data == "bye") break;
                               std::string answer = "re:" + message->data;
                               if (message->binary)
                                 co_await ws.send_binary(answer);
                               else
                                 co_await ws.send_text(answer);
                             }
                             co_await ws.close(1000, "");
                           }),
                           Reply::websocket({WebSocketStep::receive(), WebSocketStep::reset()})});
  asio::io_context io;
  std::vector<WebSocketMessage> got;
  std::string second_error;
  testing::run(io, [&]() -> Task<void> {
    std::string url = ws_url(server, "/rt");
    std::unique_ptr<MessageSocket> ws = co_await WebSocket::connect(io.get_executor(), url);
    std::string hello = "hello", bye = "bye";
    std::string raw("\x00\x02", 2);
    co_await ws->send_text(hello);
    auto first = co_await ws->next();
    got.push_back(*first);
    co_await ws->send_binary(raw);
    auto second = co_await ws->next();
    got.push_back(*second);
    co_await ws->send_text(bye);
    auto last = co_await ws->next();
    EXPECT_FALSE(last);
  }());
  second_error = error_name_of([&] {
    testing::run(io, [&]() -> Task<void> {
      std::string url = ws_url(server, "/rt");
      std::string ping = "ping";
      auto ws = co_await WebSocket::connect(io.get_executor(), url);
      co_await ws->send_text(ping);
      while (co_await ws->next()) {
      }
    }());
  });
  EXPECT_EQ(second_error, "websockets.exceptions.ConnectionClosedError");
  EXPECT_EQ(got, (std::vector<WebSocketMessage>{{"re:hello", false}, {"re:" + std::string("\x00\x02", 2), true}}));
  using Entry = zintra_test_support::WebSocketLogEntry;
  const std::vector<Entry> log = server.websocket_log();
  EXPECT_EQ(log, (std::vector<Entry>{{1, true, false, "hello"},
                                     {1, false, false, "re:hello"},
                                     {1, true, true, std::string("\x00\x02", 2)},
                                     {1, false, true, "re:" + std::string("\x00\x02", 2)},
                                     {1, true, false, "bye"},
                                     {2, true, false, "ping"}}));
  EXPECT_EQ(server.websocket_messages(), (std::vector<std::string>{"hello", "bye", "ping"}));
}

// A cancelled read leaves the socket whole: the message it waited for comes with the next read, and
// a close makes the closing handshake, whether a read is in flight then or not. So the peer gets
// the messages sent last and a close frame, not a TCP reset.
TEST(WebSocket, ACancelledReadLeavesTheClosingHandshake) {
  for (const bool read_again : {false, true}) {
    SCOPED_TRACE(read_again ? "read again before the close" : "close with the read in flight");
    FakeServer server;
    std::promise<std::optional<int>> peer_close;
    server.on("GET", "/rt", {Reply::websocket_handler([&](zintra_test_support::ServerSocket& ws) -> Task<void> {
                               const std::string pong = "pong";
                               while (auto message = co_await ws.next())
                                 if (message->data == "ping") co_await ws.send_text(pong);
                               peer_close.set_value(ws.client_close_code());
                             })});
    asio::io_context io;
    std::string cancelled;
    testing::run(io, [&]() -> Task<void> {
      std::string url = ws_url(server, "/rt");
      std::string ping = "ping", last = "last";
      auto ws = co_await WebSocket::connect(io.get_executor(), url);
      asio::cancellation_signal stop;
      bool ended = false;
      asio::co_spawn(io, ws->next(),
                     asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, std::optional<WebSocketMessage>) {
                       cancelled = error_name_of([&] { std::rethrow_exception(e); });
                       ended = true;
                     }));
      co_await asio::post(io, asio::use_awaitable);
      stop.emit(asio::cancellation_type::terminal);
      while (!ended) co_await asio::post(io, asio::use_awaitable);
      if (read_again) {
        co_await ws->send_text(ping);
        auto answer = co_await ws->next();
        EXPECT_EQ(answer, (WebSocketMessage{"pong", false}));
      }
      co_await ws->send_text(last);
      co_await ws->close();
      EXPECT_FALSE(co_await ws->next());
    }());
    EXPECT_EQ(cancelled, "CancelledError");
    auto closed = peer_close.get_future();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(closed.get(), std::optional<int>(1000));
    const std::vector<std::string> sent = read_again ? std::vector<std::string>{"ping", "last"} : std::vector<std::string>{"last"};
    EXPECT_EQ(server.websocket_messages(), sent);
  }
}

TEST(WebSocket, FailuresCarryWebsocketsNames) {
  FakeServer server;
  server.on("GET", "/refuse", {Reply::json({{"error", "unauthorized"}}, 401)});
  server.on("GET", "/abnormal", {Reply::websocket({WebSocketStep::close(1011, "boom")})});
  server.on("GET", "/big", {Reply::websocket({WebSocketStep::text(std::string(5000, 'x'))})});
  asio::io_context io;
  auto connect_and_read = [&](const std::string& path, WebSocketOptions options = {}) {
    return error_name_of([&] {
      testing::run(io, [&]() -> Task<void> {
        std::string url = ws_url(server, path);
        auto ws = co_await WebSocket::connect(io.get_executor(), url, options);
        while (co_await ws->next()) {
        }
      }());
    });
  };
  EXPECT_EQ(connect_and_read("/refuse"), "websockets.exceptions.InvalidStatus");
  EXPECT_EQ(connect_and_read("/abnormal"), "websockets.exceptions.ConnectionClosedError");
  EXPECT_EQ(connect_and_read("/big", {.max_message_bytes = 1000}), "websockets.exceptions.PayloadTooBig");
  try {
    testing::run(io, [&]() -> Task<void> {
      std::string url = ws_url(server, "/refuse");
      auto ws = co_await WebSocket::connect(io.get_executor(), url);
    }());
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.attribute_path("response.status_code"), Json(401));
    EXPECT_TRUE(e.is_instance("websockets.exceptions.InvalidHandshake"));
  }
  FakeServer tls_server({.tls = true, .wrong_host = true});
  EXPECT_EQ(error_name_of([&] {
              testing::run(io, [&]() -> Task<void> {
                std::string url = ws_url(tls_server, "/x");
                WebSocketOptions options;
                options.tls.ca_pem = FakeServer::ca_pem();
                co_await WebSocket::connect(io.get_executor(), url, options);
              }());
            }),
            "httpx.ConnectError");
}

// The keep-alive: half the idle timeout without anything received sends a ping, and a connection
// silent for all of it fails the read with ConnectionClosedError. A peer that answers the pings
// (its read in flight) keeps a quiet connection open.
TEST(WebSocket, KeepAlivePingsAndTimesOutASilentPeer) {
  struct Case {
    const char* name;
    std::vector<WebSocketStep> script;
    std::string outcome;
  };
  const std::string late = "late";
  const std::vector<Case> cases = {
      // Not reading, the fake answers no ping.
      {"a peer that neither sends nor reads", {WebSocketStep::wait(Ms(3'000)), WebSocketStep::text(late)},
       "websockets.exceptions.ConnectionClosedError: keepalive ping timeout; no close frame received"},
      // Its read in flight answers every ping until the client's message comes, a second after.
      {"a quiet peer that answers pings", {WebSocketStep::receive(), WebSocketStep::text(late), WebSocketStep::close(1000)},
       "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/quiet", {Reply::websocket(c.script)});
    asio::io_context io;
    std::string outcome;
    try {
      testing::run(io, [&]() -> Task<void> {
        std::string url = ws_url(server, "/quiet");
        auto ws = co_await WebSocket::connect(io.get_executor(), url, {.idle_timeout = 300ms});
        // The client speaks after a second of silence, more than three idle timeouts.
        asio::steady_timer later(io, 1s);
        later.async_wait([&](const boost::system::error_code& ec) {
          if (!ec) asio::co_spawn(io, ws->send_text("go"), asio::detached);
        });
        auto message = co_await ws->next();
        outcome = message ? message->data : "closed";
        later.cancel();
      }());
    } catch (const WebSocketError& e) {
      outcome = e.qualified_name() + ": " + e.message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// A handshake whose answer never comes whole is no refusal, whatever part of a response came
// first: a server that stalls is ended by the opening handshake's time limit, and one that ends the
// connection early is a failure to connect, never a refusal with a status Beast never read.
TEST(WebSocket, AHandshakeWithoutAWholeAnswerIsNoRefusal) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const auto stalled_after = [](std::string head) {
    Reply reply = Reply::raw(std::move(head));
    reply.pieces.push_back({"\r\n", Ms(10'000)});
    return reply;
  };
  const char* timeout = "httpx.ConnectTimeout";
  const char* cut = "httpx.ConnectError";
  const std::vector<Case> cases = {
      {"no answer at all", Reply::json({{"late", true}}).with_delay(Ms(10'000)), timeout},
      {"a status line only", stalled_after("HTTP/1.1 101 Switching Protocols\r\n"), timeout},
      {"a refusal cut before its blank line", stalled_after("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"),
       timeout},
      {"an upgrade cut before its blank line",
       stalled_after("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), timeout},
      {"closed before any answer", Reply::raw("").closing(), cut},
      {"reset before any answer", Reply::raw("").reset_after(0), cut},
      {"closed after a status line", Reply::raw("HTTP/1.1 101 Switching Protocols\r\n").closing(), cut},
      {"closed inside a refusal's head", Reply::raw("HTTP/1.1 403 Forbidden\r\nContent-Le").closing(), cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/partial", {c.reply});
    asio::io_context io;
    std::string name;
    std::string text;
    try {
      testing::run(io, [&]() -> Task<void> {
        std::string url = ws_url(server, "/partial");
        auto ws = co_await WebSocket::connect(io.get_executor(), url, {.connect_timeout = 200ms});
      }());
    } catch (const zintra_core::ExternalError& e) {
      name = e.qualified_name();
      text = e.str();
    }
    EXPECT_EQ(name, c.error) << text;
    EXPECT_EQ(text.find("rejected"), std::string::npos) << text;
  }
}

TEST(Multipart, EncodesFieldsAndFilesTheServerCanParse) {
  MultipartEncoder form("BOUNDARY123");
  form.add_field("purpose", "assistants");
  form.add_file("file", "na\"me\r\n.txt", "text/plain", std::string("line1\r\n--BOUNDARY12\0x", 21));
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=BOUNDARY123");
  std::string body = form.body();
  EXPECT_NE(body.find("filename=\"na%22me%0D%0A.txt\""), std::string::npos);
  EXPECT_TRUE(body.ends_with("--BOUNDARY123--\r\n"));

  FakeServer server;
  server.on("POST", "/v1/files", {Reply::json({{"id", "file-1"}})});
  BlockingHttpClient client({.proxy = {.from_environment = false}});
  MultipartEncoder random_boundary;
  random_boundary.add_field("purpose", "batch");
  random_boundary.add_file("file", "in.jsonl", "application/jsonl", "{\"a\":1}\n");
  client.send({.method = "POST",
               .url = server.url("/v1/files"),
               .headers = {{"Content-Type", random_boundary.content_type()}},
               .body = random_boundary.body()});
  auto parts = server.requests()[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "purpose");
  EXPECT_EQ(parts[0].data, "batch");
  EXPECT_EQ(parts[1].filename, "in.jsonl");
  EXPECT_EQ(parts[1].content_type, "application/jsonl");
  EXPECT_EQ(parts[1].data, "{\"a\":1}\n");
}

// Field names and file names are quoted as httpx quotes them (known answers recorded from httpx
// 0.23's multipart fields): a backslash doubled, a double quote and every control character but
// ESC percent-encoded, everything else as given.
TEST(Multipart, NamesAreQuotedAsHttpxQuotesThem) {
  struct QuotingCase {
    std::string name, filename, want_name, want_filename;
  };
  const std::vector<QuotingCase> httpx_quoting_cases = {
      {"plain", "a.txt", "\"plain\"", "\"a.txt\""},
      {"back\\slash", "ends\\", "\"back\\\\slash\"", "\"ends\\\\\""},
      {"quote\"d", "tab\there", "\"quote%22d\"", "\"tab%09here\""},
      {std::string("nul\0x", 5), "esc\x1bx", "\"nul%00x\"", "\"esc\x1bx\""},
      {"crlf\r\n", "del\x7fx", "\"crlf%0D%0A\"", "\"del\x7fx\""},
      {"\xc3\xbcn\xc3\xaf", "sp ace;=", "\"\xc3\xbcn\xc3\xaf\"", "\"sp ace;=\""},
  };
  for (const auto& c : httpx_quoting_cases) {
    SCOPED_TRACE(c.want_name);
    MultipartEncoder form("B");
    form.add_file(c.name, c.filename, "text/plain", "x");
    form.add_field(c.name, "v");
    EXPECT_EQ(form.body(), "--B\r\nContent-Disposition: form-data; name=" + c.want_name + "; filename=" +
                               c.want_filename + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--B\r\n" +
                               "Content-Disposition: form-data; name=" + c.want_name + "\r\n\r\nv\r\n--B--\r\n");
  }
}

// From an rvalue the body is the encoder's own buffer handed over (an upload is not held twice),
// the same bytes as the copy.
TEST(Multipart, BodyFromAnRvalueIsTheSameBytes) {
  MultipartEncoder form("B0UNDARY");
  form.add_field("a", "1");
  form.add_file("f", "x.bin", "application/octet-stream", std::string(100000, 'x'));
  const std::string copied = form.body();
  const std::string moved = std::move(form).body();
  EXPECT_EQ(moved, copied);
  EXPECT_TRUE(moved.ends_with("--B0UNDARY--\r\n"));
}

}  // namespace
}  // namespace zintra_clients::transport
