// What a hostile or broken server can send: interim responses, unbounded trailers, stacked content
// codings, numbers and nesting that JSON readers choke on, and pooled connections that a guarded
// request must not ride unseen. Each gives a typed error or a bounded result.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_clients::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::error_name_of;
using testing::loopback_options;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileServerTest : public ::testing::Test {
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

// The fault as it was seen: each request got the previous request's answer.
TEST_F(HostileServerTest, InterimResponsesNeverShiftAnswersOntoTheNextRequest) {
  server.on("GET", "/a", {Reply::text("response-for-A").with_interim(100)});
  server.on("GET", "/b", {Reply::text("response-for-B").with_interim(103, {{"Link", "</b.css>; rel=preload"}})});
  server.on("GET", "/c", {Reply::text("response-for-C")});
  for (const char* name : {"a", "b", "c"}) {
    Response r = send({.url = server.url(std::string("/") + name)});
    EXPECT_EQ(r.status_code, 200) << name;
    EXPECT_EQ(r.body, std::string("response-for-") + static_cast<char>(name[0] - 'a' + 'A'));
  }
  EXPECT_EQ(server.connections_accepted(), 1);  // one kept-alive connection carried all three
}

TEST_F(HostileServerTest, InterimResponsesAreReadPast) {
  const std::string final_response = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nresponse-for-A";
  server.on("GET", "/continue", {Reply::raw("HTTP/1.1 100 Continue\r\n\r\n" + final_response)});
  server.on("GET", "/hints", {Reply::raw("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                                         "HTTP/1.1 100 Continue\r\n\r\n" + final_response)});
  for (const char* path : {"/continue", "/hints"}) {
    Response r = send({.url = server.url(path)});
    EXPECT_EQ(r.status_code, 200) << path;
    EXPECT_EQ(r.body, "response-for-A") << path;
  }
  std::string endless;
  for (int i = 0; i < 100; ++i) endless += "HTTP/1.1 100 Continue\r\n\r\n";
  server.on("GET", "/endless", {Reply::raw(endless + final_response)});
  EXPECT_EQ(error_name_of([&] { send({.url = server.url("/endless")}); }), "httpx.RemoteProtocolError");
}

TEST_F(HostileServerTest, TrailersAndChunkLinesAreCappedLikeTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  server.on("GET", "/trailer", {Reply::raw(head + "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")});
  EXPECT_EQ(send({.url = server.url("/trailer")}).body, "hello");

  struct Case {
    std::string name;
    std::string body;
  };
  const std::string megabyte(1 << 20, 'a');
  const std::vector<Case> cases = {
      {"one huge trailer field", "5\r\nhello\r\n0\r\nX-Big: " + megabyte + "\r\n\r\n"},
      {"many trailer fields", [] {
         std::string b = "5\r\nhello\r\n0\r\n";
         for (int i = 0; i < 20000; ++i) b += "X-" + std::to_string(i) + ": v\r\n";
         return b + "\r\n";
       }()},
      {"a chunk extension without end", "5;" + megabyte + "\r\nhello\r\n0\r\n\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = "/big" + std::to_string(i);
    server.on("GET", path, {Reply::raw(head + cases[i].body)});
    EXPECT_EQ(error_name_of([&] { send({.url = server.url(path)}); }), "httpx.RemoteProtocolError");
  }
}

TEST_F(HostileServerTest, EveryListedContentCodingIsUndone) {
  const std::string text = "the body " + std::string(5000, 'x');
  struct Case {
    std::string encoding;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"gzip, gzip", gzip(gzip(text))},
      {"gzip,gzip,gzip", gzip(gzip(gzip(text)))},
      {"identity, x-gzip", gzip(text)},
      {"GZIP", gzip(text)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].encoding);
    const std::string path = "/coded" + std::to_string(i);
    server.on("GET", path, {Reply::text(cases[i].wire, 200, "text/plain").with_header("Content-Encoding", cases[i].encoding)});
    EXPECT_EQ(send({.url = server.url(path)}).body, text);
  }
  // Codings listed in several fields are one list: the second field is not passed over.
  server.on("GET", "/fields", {Reply::text(gzip(gzip(text)), 200, "text/plain")
                                   .with_header("Content-Encoding", "gzip")
                                   .with_header("Content-Encoding", "gzip")});
  EXPECT_EQ(send({.url = server.url("/fields")}).body, text);
  // A coding listed but not applied cannot be undone: an error, never the raw bytes as the body.
  server.on("GET", "/once", {Reply::text(gzip(text), 200, "text/plain").with_header("Content-Encoding", "gzip, gzip")});
  EXPECT_EQ(error_name_of([&] { send({.url = server.url("/once")}); }), "httpx.DecodingError");
  std::string many = "gzip";
  for (int i = 0; i < 50; ++i) many += ", gzip";
  server.on("GET", "/many", {Reply::text(gzip(text), 200, "text/plain").with_header("Content-Encoding", many)});
  EXPECT_EQ(error_name_of([&] { send({.url = server.url("/many")}); }), "httpx.DecodingError");
}

TEST_F(HostileServerTest, JsonBodiesOutOfRangeOrNestedTooDeep) {
  server.on("GET", "/huge", {Reply::text(R"({"a": 1e999})", 200, "application/json")});
  server.on("GET", "/deep", {Reply::text(nested(100000), 200, "application/json")});
  server.on("GET", "/ok", {Reply::text(nested(zintra_core::MAX_JSON_DEPTH), 200, "application/json")});
  Response huge = send({.url = server.url("/huge")});
  EXPECT_THROW(huge.json(), zintra_core::ValueError);
  Response deep = send({.url = server.url("/deep")});
  EXPECT_THROW(deep.json(), zintra_core::RecursionError);
  EXPECT_EQ(zintra_core::json_depth(send({.url = server.url("/ok")}).json()), zintra_core::MAX_JSON_DEPTH);

  auto lines = [&](std::string path) {
    auto body = run(client->stream({.url = server.url(path)}));
    auto stream = std::make_shared<JsonLinesStream>(std::move(body));
    return run([stream]() -> Task<std::vector<Json>> {
      std::vector<Json> out;
      while (auto j = co_await stream->next()) out.push_back(std::move(*j));
      co_return out;
    }());
  };
  server.on("GET", "/lines-huge", {Reply::chunks({"{\"a\": 1}\n", "[1e999]\n"})});
  server.on("GET", "/lines-deep", {Reply::chunks({"{\"a\": 1}\n", nested(5000), "\n"})});
  EXPECT_EQ(error_name_of([&] { lines("/lines-huge"); }), "httpx.DecodingError");
  EXPECT_THROW(lines("/lines-deep"), zintra_core::RecursionError);

  SseEvent event{.data = nested(zintra_core::MAX_JSON_DEPTH + 1)};
  EXPECT_THROW(event.json(), zintra_core::RecursionError);
  event.data = R"({"delta": "hi"})";
  EXPECT_EQ(event.json()["delta"], "hi");
}

TEST_F(HostileServerTest, AGuardedRequestNeverRidesAConnectionNoGuardHasSeen) {
  server.on("GET", "/x", {Reply::text("x")});
  EXPECT_EQ(send({.url = server.url("/x")}).body, "x");  // unguarded: its connection is pooled
  EXPECT_EQ(error_name_of([&] { send({.url = server.url("/x"), .address_guard = public_addresses_only()}); }),
            "zintra_clients.transport.AddressRefused");
  EXPECT_EQ(server.request_count(), 1u);

  // A guard that lets the address through sees it and reuses the connection.
  std::vector<std::string> seen;
  auto guard = [&](const ConnectTarget& t) { seen.push_back(t.address); };
  EXPECT_EQ(send({.url = server.url("/x"), .address_guard = guard}).body, "x");
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(AddressGuardNames, ThroughAProxyNamesFollowTheUrlRules) {
  auto guard = public_addresses_only();
  auto via_proxy = [&](const std::string& host) {
    return error_name_of([&] { guard(ConnectTarget{"http://" + host + "/", host, 80, "8.8.8.8", true}); });
  };
  for (const char* bad : {"127.1", "0x7f.1", "2130706433", "0177.0.0.1", "127.0.0.1.", "localhost.", "LOCALHOST",
                          "169.254.43518", "0xa9fea9fe", "169.254.169.254", "metadata.google.internal",
                          "metadata.google.internal.", "::ffff:127.0.0.1", "[::1]", "intranet", "a.localhost"})
    EXPECT_EQ(via_proxy(bad), "zintra_clients.transport.AddressRefused") << bad;
  for (const char* good : {"api.openai.com", "8.8.8.8", "2606:4700:4700::1111", "example.com."})
    EXPECT_EQ(via_proxy(good), "none") << good;
}

TEST(AddressGuardNames, TheGuardAndTheUrlCheckShareOneList) {
  auto guard = public_addresses_only();
  const char* addresses[] = {
      "8.8.8.8",   "127.0.0.1", "10.0.0.1", "169.254.169.254", "100.64.0.1", "198.18.0.1", "240.0.0.1",
      "2606:4700:4700::1111", "::1", "::", "fe80::1", "fd00:ec2::254", "::ffff:127.0.0.1", "::ffff:8.8.8.8",
      "::ffff:0:7f00:1",        // IPv4-translated
      "2002:7f00:1::",          // 6to4 of 127.0.0.1
      "2002:808:808::1",        // 6to4 of a public address
      "2001:0:4136:e378:8000:63bf:3fff:fdd2",  // Teredo
      "100::1",                 // discard-only
      "64:ff9b::a9fe:a9fe", "64:ff9b::808:808", "2001:db8::1", "ff02::1",
  };
  for (const char* address : addresses) {
    const std::string a = address;
    const bool url_ok = zintra_core::utils::is_valid_url(
        "http://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + "/");
    const bool guard_ok = error_name_of([&] { guard(ConnectTarget{"http://h.example/", "h.example", 80, a, false}); }) == "none";
    EXPECT_EQ(guard_ok, url_ok) << address;
  }
  EXPECT_EQ(error_name_of([&] { guard(ConnectTarget{"http://h.example/", "h.example", 80, "2002:7f00:1::", false}); }),
            "zintra_clients.transport.AddressRefused");
}

}  // namespace
}  // namespace zintra_clients::transport
