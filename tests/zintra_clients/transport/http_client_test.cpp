#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <thread>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_clients::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::error_name_of;
using testing::loopback_options;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return testing::run(io, std::move(task));
  }
  Response send(Request r) { return run(client->send(std::move(r))); }
  void recreate(ClientOptions o) { client = std::make_unique<HttpClient>(io.get_executor(), std::move(o)); }

  asio::io_context io;
  FakeServer server;
  std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(io.get_executor(), loopback_options());
};

TEST_F(HttpClientTest, SendsRequestAndRecordsIt) {
  server.on("POST", "/v1/responses", {Reply::json({{"id", "resp_1"}}, 201).with_header("X-Request-Id", "abc")});
  Response r = send({.method = "POST",
                     .url = server.url("/v1/responses?api-version=2024&x=a%20b"),
                     .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                     .body = R"({"model":"m"})"});
  EXPECT_EQ(r.status_code, 201);
  EXPECT_EQ(r.reason_phrase, "Created");
  EXPECT_EQ(r.json()["id"], "resp_1");
  EXPECT_EQ(r.headers.get("x-request-id"), "abc");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/responses");
  EXPECT_EQ(log[0].query_params[1], (std::pair<std::string, std::string>{"x", "a b"}));
  EXPECT_EQ(log[0].header("authorization"), "Bearer k");
  EXPECT_EQ(log[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(log[0].header("content-length"), "13");
  ASSERT_TRUE(log[0].json);
  EXPECT_EQ((*log[0].json)["model"], "m");
}

// A body in pieces goes out as their bytes in order, with their length; a redirect that keeps the
// method sends the pieces again, one that turns the request into a GET drops them.
TEST_F(HttpClientTest, SendsABodyInPieces) {
  server.on("POST", "/keep", {Reply::text("").with_status(307).with_header("Location", "/landing")});
  server.on("POST", "/landing", {Reply::text("landed")});
  server.on("POST", "/see", {Reply::text("").with_status(303).with_header("Location", "/seen")});
  server.on("GET", "/seen", {Reply::text("seen")});
  const std::string large(300 * 1024, 'Q');
  const std::string body = "{\"a\":\"" + large + "\",\"b\":[]}";
  auto request = [&](const char* path) {
    Request r{.method = "POST", .url = server.url(path), .body = "ignored when there are pieces",
              .redirect_policy = follow_all_redirects()};
    r.body_pieces = {std::string("{\"a\":\""), std::string_view(large), std::string(), std::string("\",\"b\":[]}")};
    return r;
  };
  EXPECT_EQ(send(request("/keep")).body, "landed");
  EXPECT_EQ(send(request("/see")).body, "seen");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(log[i].method, "POST");
    EXPECT_EQ(log[i].header("content-length"), std::to_string(body.size()));
    EXPECT_TRUE(log[i].body == body) << log[i].body.size();
  }
  EXPECT_EQ(log[3].method, "GET");
  EXPECT_EQ(log[3].body, "");
}

// Base64 pieces are encoded as they are written, in blocks: every length around the block size
// gives the whole encoding between the other pieces, with its length; a redirect encodes it again.
TEST_F(HttpClientTest, SendsBase64PiecesEncodedAsTheyAreWritten) {
  server.on("POST", "/keep", {Reply::text("").with_status(307).with_header("Location", "/landing")});
  server.on("POST", "/landing", {Reply::text("landed")});
  server.on("POST", "/plain", {Reply::text("ok")});
  std::string bytes(200 * 1024 + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const std::size_t block = 48 * 1024;
  const std::size_t write_bytes = 192 * 1024;  // the bytes whose text fills one write's buffer
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), block - 1, block,
                                 block + 1, 3 * block, write_bytes - 1, write_bytes, write_bytes + 1,
                                 bytes.size()}) {
    SCOPED_TRACE(size);
    const std::string_view image = std::string_view(bytes).substr(0, size);
    const std::string_view other = std::string_view(bytes).substr(size / 2, 5);
    const std::string body = "[\"" + zintra_core::text::base64_encode(image) + "\",\"" +
                             zintra_core::text::base64_encode(other) + "\"]";
    Request r{.method = "POST", .url = server.url(size == bytes.size() ? "/keep" : "/plain"),
              .redirect_policy = follow_all_redirects()};
    r.body_pieces = {std::string("[\""), zintra_core::text::Base64Of{image}, std::string("\",\""),
                     zintra_core::text::Base64Of{other}, std::string_view("\"]")};
    EXPECT_EQ(send(std::move(r)).status_code, 200);
    const auto log = server.requests();
    for (std::size_t i = size == bytes.size() ? log.size() - 2 : log.size() - 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].header("content-length"), std::to_string(body.size()));
      EXPECT_TRUE(log[i].body == body) << log[i].body.size() << " of " << body.size();
    }
  }
  // Nothing but empty pieces: an empty body of length 0.
  Request empty{.method = "POST", .url = server.url("/plain")};
  empty.body_pieces = {zintra_core::text::Base64Of{}, std::string()};
  EXPECT_EQ(send(std::move(empty)).status_code, 200);
  EXPECT_EQ(server.requests().back().header("content-length"), "0");
  EXPECT_EQ(server.requests().back().body, "");
}

// A body of base64 pieces larger than the socket's buffers, sent to a peer that reads it only
// after a while and then slowly: the writes that find the socket full stop anywhere in a piece's
// text or between pieces, and the peer still receives exactly the encoded body.
TEST_F(HttpClientTest, SendsBase64PiecesThroughAFullSocket) {
  std::string image(3 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + i / 7);
  const std::string_view first = std::string_view(image).substr(0, (2 << 20) + 1);
  const std::string_view second = std::string_view(image).substr(5, (1 << 20) + 2);
  const std::string body = "[\"" + zintra_core::text::base64_encode(first) + "\",\"" +
                           zintra_core::text::base64_encode(second) + "\",\"" +
                           zintra_core::text::base64_encode(first) + "\"]";
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));  // taken on by the accepted socket
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  std::string received;
  std::thread peer([&] {
    asio::ip::tcp::socket socket(peer_io);
    acceptor.accept(socket);
    std::this_thread::sleep_for(100ms);  // the client's socket fills meanwhile
    std::size_t end = std::string::npos;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec && (end == std::string::npos || received.size() < end)) {
      received.append(buf, socket.read_some(asio::buffer(buf), ec));
      if (end == std::string::npos && received.find("\r\n\r\n") != std::string::npos)
        end = received.find("\r\n\r\n") + 4 + body.size();
    }
    asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
  });
  Request r{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/up"};
  r.body_pieces = {std::string("[\""), zintra_core::text::Base64Of{first}, std::string_view("\",\""),
                   zintra_core::text::Base64Of{second}, std::string("\",\""), zintra_core::text::Base64Of{first},
                   std::string("\"]")};
  const Response response = send(std::move(r));
  peer.join();
  EXPECT_EQ(response.body, "ok");
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(received.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(received.substr(head_end + 4) == body) << received.size() - head_end - 4 << " of " << body.size();
}

TEST_F(HttpClientTest, ReusesKeptAliveConnections) {
  server.on("GET", "/a", {Reply::text("one")});
  server.on("GET", "/close", {Reply::text("bye").closing()});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send({.url = server.url("/a")}).body, "one");
  EXPECT_EQ(server.connections_accepted(), 1);
  EXPECT_EQ(send({.url = server.url("/close")}).body, "bye");
  EXPECT_EQ(send({.url = server.url("/a")}).body, "one");
  EXPECT_EQ(server.connections_accepted(), 2);
}

// Bodies of a declared length that come after their head, in pieces: read whole, byte for byte,
// whatever their size (past the megabyte the body's room is made for at once too); one cut short
// fails; and bytes a server sends after the body, in the same piece, keep the connection out of
// the pool, so the next request never reads them as its answer.
TEST_F(HttpClientTest, DeclaredBodiesInPiecesAreReadWholeAndNothingAfterThem) {
  const auto patterned = [](std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
  };
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t pieces;
  };
  const std::vector<Row> rows = {{"small, three pieces", 3000, 3}, {"a piece a byte", 5, 5}, {"3 MB", 3 << 20, 12}};
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = patterned(row.size);
    Reply reply = Reply::text("");
    reply.pieces.clear();
    const std::size_t step = (row.size + row.pieces - 1) / row.pieces;
    for (std::size_t at = 0; at < row.size; at += step) reply.pieces.push_back({body.substr(at, step), 5ms});
    const std::string path = "/declared" + std::to_string(route++);
    server.on("GET", path, {reply});
    const Response got = send({.url = server.url(path)});
    EXPECT_EQ(got.body.size(), body.size());
    EXPECT_TRUE(got.body == body);
  }
  const int before = server.connections_accepted();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(send({.url = server.url("/declared0")}).body, patterned(3000));
  EXPECT_EQ(server.connections_accepted(), before);  // a clean end: the connection is kept

  Reply cut = Reply::text(std::string(10000, 'c')).close_after(6000);
  cut.pieces = {{std::string(5000, 'c'), 5ms}, {std::string(5000, 'c'), 5ms}};
  server.on("GET", "/cut", {cut});
  EXPECT_EQ(error_name_of([&] { send({.url = server.url("/cut")}); }), "httpx.RemoteProtocolError");

  Reply after = Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  after.pieces.push_back({"helloHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged", 5ms});
  server.on("GET", "/after", {after});
  server.on("GET", "/next", {Reply::text("honest")});
  EXPECT_EQ(send({.url = server.url("/after")}).body, "hello");
  EXPECT_EQ(send({.url = server.url("/next")}).body, "honest");
}

TEST_F(HttpClientTest, DecodesGzipAndChunkedBodies) {
  std::string big(100000, 'x');
  server.on("GET", "/gz", {Reply::text(big).gzipped()});
  server.on("GET", "/chunks", {Reply::chunks({"ab", "", "cde", std::string(40000, 'z')})});
  Response gz = send({.url = server.url("/gz")});
  EXPECT_EQ(gz.body, big);
  EXPECT_EQ(server.requests()[0].header("accept-encoding"), "gzip, deflate");
  EXPECT_EQ(send({.url = server.url("/chunks")}).body, "abcde" + std::string(40000, 'z'));
}

TEST_F(HttpClientTest, StatusErrorsAreRaisedOnRequest) {
  server.on("POST", "/limited",
            {Reply::json({{"error", {{"message", "slow down"}}}}, 429).with_header("Retry-After", "7")});
  Response r = send({.method = "POST", .url = server.url("/limited?key=secret")});
  EXPECT_EQ(r.status_code, 429);
  try {
    r.raise_for_status();
    FAIL();
  } catch (const HTTPStatusError& e) {
    EXPECT_EQ(e.attribute_path("response.status_code"), Json(429));
    EXPECT_EQ(e.attribute_path("response.headers.retry-after"), Json("7"));
    EXPECT_EQ(Json::parse(e.attribute_path("response.text")->get<std::string>())["error"]["message"], "slow down");
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

TEST_F(HttpClientTest, StreamsServerSentEvents) {
  server.on("POST", "/stream",
            {Reply::sse({{.data = R"({"delta":"Hel"})", .event = "response.output_text.delta"},
                         {.data = "", .delay = 20ms, .raw = std::string(": keep-alive\r\n\r\n")},
                         {.data = R"({"delta":"lo"})", .event = "response.output_text.delta", .delay = 20ms},
                         {.data = "[DONE]"}})});
  auto events = run(client->stream_sse({.method = "POST", .url = server.url("/stream")}, {.done_sentinel = "[DONE]"}));
  std::vector<SseEvent> got;
  run([&]() -> Task<void> {
    while (auto e = co_await events->next()) got.push_back(*e);
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "response.output_text.delta");
  EXPECT_EQ(Json::parse(got[1].data)["delta"], "lo");
  EXPECT_EQ(server.requests()[0].header("accept"), "text/event-stream");
}

// Events read as views, as the provider streams read them, give the events of the whole body
// however it arrives: in small pieces that cut lines, "\r\n" pairs and multi-byte characters, or
// compressed.
TEST_F(HttpClientTest, ServerSentEventsReadAsViews) {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    body += "event: delta\r\nid: " + std::to_string(i) + "\r\ndata: {\"n\":" + std::to_string(i) + ",\"t\":\"\xE2\x82\xAC\"}\r\n";
    if (i % 7 == 0) body += "data: second line\r\n: comment\r\n";
    body += "\r\n";
  }
  std::vector<SseEvent> expected;
  SseParser whole;
  whole.feed(body);
  while (auto e = whole.next()) expected.push_back(*e);
  ASSERT_EQ(expected.size(), 300u);
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += 13) pieces.push_back(body.substr(i, 13));
  server.on("GET", "/pieces", {Reply::chunks(pieces, "text/event-stream")});
  server.on("GET", "/gzipped", {Reply::text(body, 200, "text/event-stream").gzipped()});
  for (const char* path : {"/pieces", "/gzipped"}) {
    SCOPED_TRACE(path);
    auto events = run(client->stream_sse({.url = server.url(path)}));
    std::vector<SseEvent> got;
    run([&]() -> Task<void> {
      while (true) {
        std::optional<SseEventView> e = events->try_next_view();
        if (!e) {
          auto reading = events->next_view();
          e = co_await std::move(reading);
          if (!e) break;
        }
        got.push_back(e->to_event());
      }
    }());
    EXPECT_EQ(got, expected);
  }
}

// One event holding a 64 MiB text arrives in thousands of reads and is read whole; a stream whose
// line outgrows the parser's cap is refused with the transport's protocol error, naming the request.
TEST_F(HttpClientTest, ServerSentEventOfOneLongLineAndTheLineCap) {
  const std::string text(std::size_t(64) << 20, 'a');
  server.on("GET", "/long", {Reply::text("data: " + text + "\n\nevent: end\ndata: x\n\n", 200, "text/event-stream"),
                             Reply::text("data: " + text + "\n\n", 200, "text/event-stream")});
  server.on("GET", "/over", {Reply::text("data: " + std::string(std::size_t(1) << 20, 'b') + "\n\n", 200,
                                         "text/event-stream")});
  // The fake server copies the 64 MiB body a few times before its first byte: a loaded machine
  // takes longer than the short loopback read timeout for that.
  ClientOptions patient = loopback_options();
  patient.timeouts.read = std::chrono::seconds(120);
  recreate(patient);
  auto events = run(client->stream_sse({.url = server.url("/long")}));
  std::vector<std::size_t> sizes;
  run([&]() -> Task<void> {
    while (true) {
      auto reading = events->next_view();
      std::optional<SseEventView> e = co_await std::move(reading);
      if (!e) break;
      sizes.push_back(e->data.size());
    }
  }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{text.size(), 1}));

  auto capped = run(client->stream_sse({.url = server.url("/over")}, {.max_event_bytes = std::size_t(256) << 10}));
  const std::string name = error_name_of([&] {
    run([&]() -> Task<void> {
      while (co_await capped->next()) {
      }
    }());
  });
  EXPECT_EQ(name, "httpx.RemoteProtocolError");

  // Reading a long line gives the loop back between reads: a time limit around the read ends it
  // long before the line would be complete.
  bool timed_out = false;
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    HttpClient own(co_await asio::this_coro::executor, patient);
    Request request{.url = server.url("/long")};
    auto opening = own.stream_sse(std::move(request));
    auto events = co_await std::move(opening);
    auto read_all = [&]() -> Task<void> {
      while (true) {
        auto reading = events->next_view();
        if (!co_await std::move(reading)) break;
      }
    };
    try {
      auto limited = zintra_core::concurrency::with_timeout(read_all(), 0.001);
      co_await std::move(limited);
    } catch (const zintra_core::TimeoutError&) {
      timed_out = true;
    }
  }());
  EXPECT_TRUE(timed_out);
}

TEST_F(HttpClientTest, HandsOverEachEventAsItArrives) {
  server.on("GET", "/live", {Reply::sse({{.data = "first"}, {.data = "much later", .delay = 10s}})});
  auto events = run(client->stream_sse({.url = server.url("/live")}));
  auto first = run(events->next());  // must not wait for the rest of the body
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "first");
}

TEST_F(HttpClientTest, StreamsJsonLines) {
  server.on("GET", "/lines", {Reply::chunks({"{\"a\":1}\n{\"a\"", ":2}\r\n\n", "{\"a\":3}"})});
  auto body = run(client->stream({.url = server.url("/lines")}));
  JsonLinesStream lines(std::move(body));
  std::vector<int> got;
  run([&]() -> Task<void> {
    while (auto j = co_await lines.next()) got.push_back((*j)["a"].get<int>());
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// Each broken reply gives its typed error, promptly.
TEST_F(HttpClientTest, FaultsRaiseTypedErrors) {
  ClientOptions o = loopback_options();
  // The read timeout stays well below the stall of the first case yet far above what a loaded
  // machine needs to write the other replies: the error's type shows which timer ended the call.
  o.timeouts.read = 1s;
  o.max_response_bytes = 50000;
  recreate(o);
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stall before the head", Reply::text("late").with_delay(3s), "httpx.ReadTimeout"},
      {"stall mid-body", Reply::text(std::string(1000, 'a')).stall_after(10), "httpx.ReadTimeout"},
      {"close mid-body", Reply::text(std::string(1000, 'a')).close_after(10), "httpx.RemoteProtocolError"},
      {"reset mid-body", Reply::text(std::string(40000, 'a')).reset_after(10), "httpx.ReadError"},
      {"truncated SSE stream", Reply::sse({{.data = "one"}, {.data = "two"}}).close_after(20), "httpx.RemoteProtocolError"},
      {"invalid chunk size", Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
       "httpx.RemoteProtocolError"},
      {"garbage status line", Reply::raw("HTTP/1.1 OK-ish\r\n\r\n"), "httpx.RemoteProtocolError"},
      {"not HTTP at all", Reply::raw("SSH-2.0-OpenSSH_9.2\r\n"), "httpx.RemoteProtocolError"},
      {"closed without a response", Reply::raw(""), "httpx.RemoteProtocolError"},
      {"oversize body", Reply::text(std::string(60000, 'a')), "zintra_clients.transport.ResponseTooLarge"},
      {"oversize chunked body", Reply::chunks(std::vector<std::string>(30, std::string(2000, 'c'))),
       "zintra_clients.transport.ResponseTooLarge"},
      {"gzip bomb", Reply::text(std::string(2000000, '0')).gzipped(), "zintra_clients.transport.ResponseTooLarge"},
      {"corrupt gzip", Reply::text("definitely not gzip").with_header("Content-Encoding", "gzip"),
       "httpx.DecodingError"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = "/fault" + std::to_string(i);
    server.on("GET", path, {c.reply});
    EXPECT_EQ(error_name_of([&] { send({.url = server.url(path)}); }), c.expected);
  }
}

// A write that the peer never takes (it accepts and does not read) ends at the write timeout,
// whether the socket took part of the request before blocking or not.
TEST_F(HttpClientTest, AWriteThePeerNeverTakesTimesOut) {
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  silent.async_accept(accepted, [](auto) {});
  ClientOptions o = loopback_options();
  o.timeouts.write = 300ms;
  recreate(o);
  const std::string body(64 << 20, 'w');
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/upload";
  EXPECT_EQ(error_name_of([&] {
              send({.method = "POST", .url = url, .body_pieces = {std::string_view(body)}});
            }),
            "httpx.WriteTimeout");
}

// A request's timeouts must not keep the event loop busy once it has returned: a loop whose
// requests are done runs out of work, with read and write timeouts of an hour.
TEST_F(HttpClientTest, ARequestLeavesNoWorkInTheLoop) {
  ClientOptions o = loopback_options();
  o.timeouts.read = 1h;
  o.timeouts.write = 1h;
  recreate(o);
  server.on("GET", "/a", {Reply::text("one")});
  server.on("GET", "/s", {Reply::sse({{.data = "x"}, {.data = "y"}})});
  for (const char* path : {"/a", "/s", "/a"}) {
    SCOPED_TRACE(path);
    auto done = asio::co_spawn(io, client->send({.url = server.url(path)}), asio::use_future);
    io.restart();
    io.run_for(20s);
    EXPECT_TRUE(io.stopped());
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done.get().status_code, 200);
  }
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(HttpClientTest, RefusedConnectionIsConnectError) {
  try {
    send({.url = zintra_test_support::refused_url("/x")});
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.qualified_name(), "httpx.ConnectError");
    EXPECT_TRUE(e.is_instance("httpx.NetworkError"));
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, RejectsUnsupportedUrls) {
  EXPECT_EQ(error_name_of([&] { send({.url = "ftp://127.0.0.1/x"}); }), "httpx.UnsupportedProtocol");
  EXPECT_EQ(error_name_of([&] { send({.url = "127.0.0.1/x"}); }), "httpx.UnsupportedProtocol");
  EXPECT_EQ(error_name_of([&] { send({.url = "http://[::1/x"}); }), "httpx.InvalidURL");
  EXPECT_EQ(error_name_of([&] { send({.url = "http:///x"}); }), "httpx.InvalidURL");
}

TEST_F(HttpClientTest, DeadlineBoundsTheWholeStream) {
  std::vector<SseScriptEvent> slow;
  for (int i = 0; i < 100; ++i) slow.push_back({.data = "tick", .delay = 50ms});
  server.on("GET", "/slow", {Reply::sse(slow)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_name_of([&] {
              send({.url = server.url("/slow"), .deadline = std::chrono::steady_clock::now() + 300ms});
            }),
            "httpx.ReadTimeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(HttpClientTest, CancellationClosesTheConnection) {
  server.on("GET", "/stall", {Reply::text(std::string(100, 'a')).stall_after(5)});
  server.on("GET", "/ok", {Reply::text("ok")});
  EXPECT_EQ(send({.url = server.url("/ok")}).body, "ok");
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, client->send({.url = server.url("/stall")}),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Response) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer timer(io, 150ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(outcome));
  // The cancelled connection is not reused: the next request opens a new one.
  int before = server.connections_accepted();
  EXPECT_EQ(send({.url = server.url("/ok")}).body, "ok");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(server.connections_accepted(), 2);
}

TEST_F(HttpClientTest, PoolWaitTimesOut) {
  ClientOptions o = loopback_options();
  o.max_connections_per_host = 1;
  o.timeouts.pool = 100ms;
  recreate(o);
  server.on("GET", "/hold", {Reply::text(std::string(100, 'a')).stall_after(5)});
  auto held = run(client->stream({.url = server.url("/hold")}));
  EXPECT_EQ(error_name_of([&] { send({.url = server.url("/hold")}); }), "httpx.PoolTimeout");
  held.reset();  // gives the slot back
  server.on("GET", "/ok", {Reply::text("ok")});
  EXPECT_EQ(send({.url = server.url("/ok")}).body, "ok");
}

TEST_F(HttpClientTest, ConcurrentRequestsRunTogether) {
  server.on("GET", "/slow", {Reply::text("s").with_delay(100ms)});
  int done = 0;
  for (int i = 0; i < 10; ++i)
    asio::co_spawn(io, client->send({.url = server.url("/slow")}), [&](std::exception_ptr e, Response r) {
      EXPECT_FALSE(e);
      EXPECT_EQ(r.body, "s");
      ++done;
    });
  io.restart();
  io.run();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(server.peak_in_flight(), 10);
}

TEST_F(HttpClientTest, RedirectsAreOffByDefaultAndCheckedHopByHop) {
  FakeServer other;
  other.on("GET", "/landing", {Reply::text("elsewhere")});
  server.on("POST", "/moved", {Reply::text("").with_status(302).with_header("Location", other.url("/landing?x=1"))});
  server.on("GET", "/loop", {Reply::text("").with_status(307).with_header("Location", "/loop")});
  server.on("GET", "/rel", {Reply::text("").with_status(301).with_header("Location", "../b/./c")});
  server.on("GET", "/b/c", {Reply::text("relative ok")});

  Request req{.method = "POST",
              .url = server.url("/moved"),
              .headers = {{"Authorization", "Bearer k"}, {"x-api-key", "k2"}, {"Content-Type", "application/json"},
                          {"Accept", "application/json"}},
              .body = "{}"};
  EXPECT_EQ(send(req).status_code, 302);  // not followed

  std::vector<RedirectHop> hops;
  req.redirect_policy = [&](const RedirectHop& hop) {
    hops.push_back(hop);
    return true;
  };
  Response r = send(req);
  EXPECT_EQ(r.body, "elsewhere");
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_FALSE(hops[0].same_origin);
  EXPECT_EQ(hops[0].method, "GET");
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].method, "GET");
  EXPECT_FALSE(landed[0].header("authorization"));
  EXPECT_FALSE(landed[0].header("x-api-key"));
  EXPECT_FALSE(landed[0].header("content-type"));
  EXPECT_EQ(landed[0].header("accept"), "application/json");
  EXPECT_EQ(landed[0].body, "");

  req.redirect_policy = [](const RedirectHop& hop) -> bool {
    if (!hop.same_origin) throw RedirectRefused("cross-origin redirect refused", hop.method, hop.to_url);
    return true;
  };
  EXPECT_EQ(error_name_of([&] { send(req); }), "zintra_clients.transport.RedirectRefused");

  EXPECT_EQ(error_name_of([&] {
              send({.url = server.url("/loop"), .redirect_policy = follow_all_redirects(), .max_redirects = 3});
            }),
            "httpx.TooManyRedirects");
  EXPECT_EQ(send({.url = server.url("/rel"), .redirect_policy = follow_all_redirects()}).body, "relative ok");
}

TEST_F(HttpClientTest, AddressGuardSeesEveryHop) {
  server.on("GET", "/x", {Reply::text("x")});
  ClientOptions o = loopback_options();
  o.address_guard = public_addresses_only();
  recreate(o);
  try {
    send({.url = server.url("/x")});
    FAIL();
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.qualified_name(), "zintra_clients.transport.AddressRefused");
    EXPECT_TRUE(e.is_instance("httpx.ConnectError"));
  }
  EXPECT_EQ(server.request_count(), 0u);

  o.address_guard = public_addresses_only(/*allow_loopback=*/true);
  recreate(o);
  EXPECT_EQ(send({.url = server.url("/x")}).body, "x");

  // A redirect to another origin is checked again after resolution.
  FakeServer other;
  other.on("GET", "/y", {Reply::text("y")});
  server.on("GET", "/hop", {Reply::text("").with_status(302).with_header("Location", other.url("/y"))});
  std::vector<std::string> seen;
  auto guard = [&](const ConnectTarget& t) { seen.push_back(t.address + ":" + std::to_string(t.port)); };
  client->close_idle();
  EXPECT_EQ(send({.url = server.url("/hop"), .redirect_policy = follow_all_redirects(), .address_guard = guard}).body,
            "y");
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port()),
                                            "127.0.0.1:" + std::to_string(other.port())}));
}

TEST(AddressGuard, RefusesNonPublicAddresses) {
  auto guard = public_addresses_only();
  auto verdict = [&](const std::string& address) {
    return error_name_of([&] { guard(ConnectTarget{"https://h/", "h", 443, address, false}); });
  };
  for (const char* bad : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                          "0.0.0.0", "224.0.0.1", "255.255.255.255", "::1", "::", "fe80::1", "fd00:ec2::254",
                          "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a9fe:a9fe",
                          "::ffff:8.8.8.8"})  // mapped forms are refused whatever they map, as URLs are
    EXPECT_EQ(verdict(bad), "zintra_clients.transport.AddressRefused") << bad;
  for (const char* good : {"8.8.8.8", "1.1.1.1", "2606:4700:4700::1111"})
    EXPECT_EQ(verdict(good), "none") << good;
  auto loopback_ok = public_addresses_only(true);
  EXPECT_EQ(error_name_of([&] { loopback_ok(ConnectTarget{"http://h/", "h", 80, "127.0.0.1", false}); }), "none");
  EXPECT_EQ(error_name_of([&] { loopback_ok(ConnectTarget{"http://h/", "h", 80, "10.0.0.1", false}); }),
            "zintra_clients.transport.AddressRefused");
  // Through a proxy the host name is what can be checked.
  EXPECT_EQ(error_name_of([&] { guard(ConnectTarget{"http://169.254.169.254/", "169.254.169.254", 80, "8.8.8.8", true}); }),
            "zintra_clients.transport.AddressRefused");
  EXPECT_EQ(error_name_of([&] { guard(ConnectTarget{"http://localhost/", "localhost", 80, "8.8.8.8", true}); }),
            "zintra_clients.transport.AddressRefused");
}

TEST_F(HttpClientTest, ForwardsPlainHttpThroughTheProxy) {
  FakeServer proxy;  // answers absolute-form requests like a forwarding proxy
  proxy.on("GET", "/via", {Reply::text("proxied")});
  ClientOptions o = loopback_options();
  o.proxy.http_proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  recreate(o);
  EXPECT_EQ(send({.url = "http://upstream.invalid:8080/via?q=1"}).body, "proxied");
  auto log = proxy.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "http://upstream.invalid:8080/via?q=1");
  EXPECT_EQ(log[0].header("host"), "upstream.invalid:8080");
  EXPECT_EQ(log[0].header("proxy-authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss

  o.proxy.no_proxy = "example.org, .invalid";
  recreate(o);
  EXPECT_EQ(error_name_of([&] { send({.url = "http://upstream.invalid:8080/via"}); }), "httpx.ConnectError");
}

// A client keeps the route of the URL it called last: calls that go back and forth between URLs
// each take their own (direct or through the proxy), and a proxy that cannot be used fails every
// call, not only the first.
TEST_F(HttpClientTest, EachUrlTakesItsOwnRouteCallAfterCall) {
  FakeServer proxy;
  proxy.on("GET", "/via", {Reply::text("proxied")});
  server.on("GET", "/direct", {Reply::text("direct")});
  ClientOptions o = loopback_options();
  o.proxy.http_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  o.proxy.no_proxy = "127.0.0.1";
  recreate(o);
  const std::string direct = server.url("/direct"), proxied = "http://upstream.invalid:8080/via";
  const struct {
    const std::string& url;
    const char* body;
  } calls[] = {{direct, "direct"}, {proxied, "proxied"}, {proxied, "proxied"}, {direct, "direct"}, {proxied, "proxied"}};
  for (const auto& call : calls) EXPECT_EQ(send({.url = call.url}).body, call.body) << call.url;
  EXPECT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(server.requests_to("/direct").size(), 2u);

  o.proxy.http_proxy = "socks5://127.0.0.1:1";
  o.proxy.no_proxy.reset();
  recreate(o);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(error_name_of([&] { send({.url = proxied}); }), "httpx.ProxyError") << i;
}

TEST(BlockingHttpClient, SendsAndRaisesTypedErrors) {
  FakeServer server;
  server.on("GET", "/x", {Reply::text("blocking")});
  server.on("GET", "/broken", {Reply::raw("nonsense\r\n\r\n")});
  BlockingHttpClient client(loopback_options());
  EXPECT_EQ(client.send({.url = server.url("/x")}).body, "blocking");
  EXPECT_EQ(client.send({.url = server.url("/x")}).body, "blocking");
  EXPECT_EQ(server.connections_accepted(), 1);
  EXPECT_EQ(error_name_of([&] { client.send({.url = server.url("/broken")}); }), "httpx.RemoteProtocolError");
}

}  // namespace
}  // namespace zintra_clients::transport
