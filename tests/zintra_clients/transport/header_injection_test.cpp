// A request head that would carry more than it says (a header value, a header name or a method
// holding CR, LF or NUL: written as given, the bytes after the break become header lines of the
// sender's choosing) is refused by the transport before it connects, over HTTP and for the
// WebSocket handshake alike, without the offending text in the error.
#include <gtest/gtest.h>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/websocket.hpp"

namespace zintra_clients::transport {
namespace {

namespace asio = boost::asio;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::WebSocketStep;

constexpr const char* kKey = "sk-live-CANARY-93b1c0e4";

struct InjectionCase {
  const char* label;
  std::string method;
  std::string name;
  std::string value;
};

// Every case carries the key next to the break, as a key read with a stray line break would.
std::vector<InjectionCase> cases() {
  const std::string key = kKey;
  return {
      {"CRLF in a value", "POST", "Authorization", "Bearer " + key + "\r\nX-Injected: 1"},
      {"bare LF in a value", "POST", "Authorization", "Bearer " + key + "\nX-Injected: 1"},
      {"bare CR in a value", "POST", "Authorization", "Bearer " + key + "\rX-Injected: 1"},
      {"NUL in a value", "POST", "Authorization", "Bearer " + key + std::string(1, '\0') + "x"},
      {"CRLF in a name", "POST", "X-Key\r\nAuthorization: Bearer " + key, "1"},
      {"bare LF in a name", "POST", "X-Key\nAuthorization: Bearer " + key, "1"},
      {"NUL in a name", "POST", "X-Key" + std::string(1, '\0') + key, "1"},
      {"space in a name", "POST", "X Key " + key, "1"},
      {"empty name", "POST", "", key},
      {"CRLF in the method", "POST " + key + "\r\nX-Injected: 1", "Authorization", "Bearer k"},
      {"space in the method", "GET /admin HTTP/1.1\r\nHost: x", "Authorization", "Bearer k"},
  };
}

struct Refusal {
  std::string name;
  std::string text;  // message and attributes
};

template <class F>
Refusal refusal_of(F&& fn) {
  try {
    fn();
  } catch (const zintra_core::ExternalError& e) {
    return {e.qualified_name(), e.message() + " " + e.attributes().dump()};
  }
  return {"none", ""};
}

TEST(HeaderInjection, HttpRequestsAreRefusedBeforeConnecting) {
  FakeServer server;
  server.on("*", "/v1/x", {Reply::json({{"ok", true}})});
  asio::io_context io;
  HttpClient client(io.get_executor(), testing::loopback_options());
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.label);
    Request request{.method = c.method, .url = server.url("/v1/x"), .body = "{}"};
    request.headers.add("Content-Type", "application/json");
    request.headers.add(c.name, c.value);
    Refusal sent = refusal_of([&] { testing::run(io, client.send(request)); });
    EXPECT_EQ(sent.name, error_names::kLocalProtocolError);
    EXPECT_EQ(sent.text.find(kKey), std::string::npos) << sent.text;
    EXPECT_EQ(sent.text.find("X-Injected"), std::string::npos) << sent.text;
    Refusal streamed = refusal_of([&] { testing::run(io, client.stream(request)); });
    EXPECT_EQ(streamed.name, error_names::kLocalProtocolError);
    EXPECT_EQ(streamed.text.find(kKey), std::string::npos) << streamed.text;
  }
  EXPECT_EQ(server.connections_accepted(), 0);
  EXPECT_EQ(server.request_count(), 0u);
  // A sound head still goes through on the same client, and a value may hold any other byte.
  Request fine{.method = "post", .url = server.url("/v1/x")};
  fine.headers.add("X-Tab", "a\tb c:d");
  EXPECT_EQ(testing::run(io, client.send(fine)).status_code, 200);
  ASSERT_EQ(server.requests_to("POST", "/v1/x").size(), 1u);
  EXPECT_EQ(server.requests_to("POST", "/v1/x")[0].header("x-tab"), "a\tb c:d");
}

// Values are checked several bytes at a time: a break is found at every place in a long value,
// and a long value of every printable character is sent as it is.
TEST(HeaderInjection, ABreakAnywhereInALongValueIsRefused) {
  FakeServer server;
  server.on("*", "/v1/x", {Reply::json({{"ok", true}})});
  asio::io_context io;
  HttpClient client(io.get_executor(), testing::loopback_options());
  for (const char breaking : {'\r', '\n', '\0'}) {
    for (std::size_t at = 0; at < 27; ++at) {
      SCOPED_TRACE(::testing::Message() << int(breaking) << " at " << at);
      std::string value = std::string(kKey) + "-0123";  // 28 bytes
      value[at] = breaking;
      Request request{.method = "POST", .url = server.url("/v1/x")};
      request.headers.add("X-Key", value);
      EXPECT_EQ(refusal_of([&] { testing::run(io, client.send(request)); }).name, error_names::kLocalProtocolError);
    }
  }
  EXPECT_EQ(server.connections_accepted(), 0);
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable += c;
  printable = "x" + printable + "x";  // no space at either end, which the parser would trim
  Request fine{.method = "POST", .url = server.url("/v1/x")};
  fine.headers.add("X-Printable", printable);
  EXPECT_EQ(testing::run(io, client.send(fine)).status_code, 200);
  ASSERT_EQ(server.requests_to("POST", "/v1/x").size(), 1u);
  EXPECT_EQ(server.requests_to("POST", "/v1/x")[0].header("x-printable"), printable);
}

TEST(HeaderInjection, WebSocketHandshakesAreRefusedBeforeConnecting) {
  FakeServer server;
  server.on("GET", "/realtime", {Reply::websocket({WebSocketStep::close(1000)})});
  const std::string url = "ws" + server.base_url().substr(4) + "/realtime";
  asio::io_context io;
  for (const auto& c : cases()) {
    if (c.method != "POST") continue;  // a handshake's method is always GET
    SCOPED_TRACE(c.label);
    WebSocketOptions options;
    options.headers.add(c.name, c.value);
    Refusal refused = refusal_of([&] { testing::run(io, WebSocket::connect(io.get_executor(), url, options)); });
    EXPECT_EQ(refused.name, error_names::kLocalProtocolError);
    EXPECT_EQ(refused.text.find(kKey), std::string::npos) << refused.text;
  }
  EXPECT_EQ(server.connections_accepted(), 0);
}

}  // namespace
}  // namespace zintra_clients::transport
