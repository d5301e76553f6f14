#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::transport {
namespace {

using namespace std::chrono_literals;
using testing::error_name_of;
using zintra_test_support::ConnectProxy;
using zintra_test_support::FakeServer;
using zintra_test_support::FakeServerOptions;
using zintra_test_support::Reply;

ClientOptions tls_options(bool trust_test_ca = true) {
  ClientOptions o;
  o.proxy.from_environment = false;
  o.timeouts.connect = 3s;
  o.timeouts.read = 3s;
  if (trust_test_ca) o.tls.ca_pem = FakeServer::ca_pem();
  return o;
}

TEST(Tls, VerifiedServerByAddressAndByName) {
  FakeServer server({.tls = true});
  server.on("GET", "/hello", {Reply::json({{"ok", true}})});
  BlockingHttpClient client(tls_options());
  EXPECT_EQ(client.send({.url = server.url("/hello")}).json()["ok"], true);
  EXPECT_EQ(client.send({.url = server.url("/hello")}).status_code, 200);
  EXPECT_EQ(server.connections_accepted(), 1);  // TLS connections are kept alive too
  auto by_name = "https://localhost:" + std::to_string(server.port()) + "/hello";
  EXPECT_EQ(client.send({.url = by_name}).status_code, 200);
}

// TLS writes one buffer of a gathered write at a time: a body in pieces still arrives whole.
TEST(Tls, SendsABodyInPieces) {
  FakeServer server({.tls = true});
  server.on("POST", "/up", {Reply::text("ok")});
  const std::string large(200 * 1024, 'Z');
  Request request{.method = "POST", .url = server.url("/up")};
  request.body_pieces = {std::string("["), std::string_view(large), std::string("]")};
  EXPECT_EQ(BlockingHttpClient(tls_options()).send(std::move(request)).body, "ok");
  const auto sent = server.requests_to("POST", "/up");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].body == "[" + large + "]");
}

TEST(Tls, RefusesUnverifiablePeers) {
  struct Case {
    std::string name;
    FakeServerOptions server;
    bool trust_test_ca;
    std::string reason;
    std::string host = "localhost";
  };
  const std::vector<Case> cases = {
      {"certificate for another host", {.tls = true, .wrong_host = true}, true, "hostname mismatch"},
      {"certificate for another address", {.tls = true, .wrong_host = true}, true, "IP address mismatch", "127.0.0.1"},
      {"untrusted CA", {.tls = true, .untrusted_ca = true}, true, "unable to get local issuer certificate"},
      {"test CA not in the system store", {.tls = true}, false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.server);
    server.on("GET", "/x", {Reply::text("should not be reached")});
    BlockingHttpClient client(tls_options(c.trust_test_ca));
    try {
      client.send({.url = "https://" + c.host + ":" + std::to_string(server.port()) + "/x"});
      ADD_FAILURE() << "no error";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.qualified_name(), "httpx.ConnectError");
      EXPECT_NE(std::string(e.what()).find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// Clients with the same trust share one context: a CA file is read again once it changed, and
// a client of the system store never trusts what another client's options added.
TEST(Tls, TrustFollowsEachClientsOptionsAndTheFileAsItIsNow) {
  FakeServer server({.tls = true});
  server.on("GET", "/t", [](const zintra_test_support::RecordedRequest&) { return Reply::text("ok"); });
  const std::string ca_path = ::testing::TempDir() + "tls_trust_test_ca_" + std::to_string(::getpid()) + ".pem";
  auto write_ca = [&](const std::string& text) {
    std::ofstream(ca_path, std::ios::trunc) << text;
  };
  ClientOptions by_file = tls_options(false);
  by_file.tls.ca_file = ca_path;

  write_ca(FakeServer::ca_pem());
  EXPECT_EQ(BlockingHttpClient(by_file).send({.url = server.url("/t")}).body, "ok");
  EXPECT_EQ(BlockingHttpClient(tls_options()).send({.url = server.url("/t")}).body, "ok");
  EXPECT_EQ(error_name_of([&] { BlockingHttpClient(tls_options(false)).send({.url = server.url("/t")}); }),
            "httpx.ConnectError");

  write_ca("not a certificate\n");
  EXPECT_THROW(BlockingHttpClient(by_file).send({.url = server.url("/t")}), zintra_core::ValueError);
  write_ca(FakeServer::ca_pem());
  EXPECT_EQ(BlockingHttpClient(by_file).send({.url = server.url("/t")}).body, "ok");
  std::remove(ca_path.c_str());
}

TEST(Tls, PlainHttpToTlsServerFails) {
  FakeServer server({.tls = true});
  BlockingHttpClient client(tls_options());
  ClientOptions o = tls_options();
  o.timeouts.read = 500ms;
  BlockingHttpClient quick(o);
  auto name = error_name_of([&] { quick.send({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"}); });
  EXPECT_TRUE(name == "httpx.RemoteProtocolError" || name == "httpx.ReadTimeout") << name;
}

TEST(Tls, TunnelsThroughConnectProxy) {
  FakeServer server({.tls = true});
  server.on("GET", "/through", {Reply::text("tunnelled")});
  ConnectProxy proxy;
  ClientOptions o = tls_options();
  o.proxy.https_proxy = "http://alice:s3cret@" + proxy.url().substr(7);
  BlockingHttpClient client(o);
  EXPECT_EQ(client.send({.url = "https://localhost:" + std::to_string(server.port()) + "/through"}).body, "tunnelled");
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"localhost:" + std::to_string(server.port())}));
  EXPECT_EQ(proxy.authorizations()[0], "Basic YWxpY2U6czNjcmV0");

  ConnectProxy refusing(407);
  o.proxy.https_proxy = refusing.url();
  BlockingHttpClient refused(o);
  try {
    refused.send({.url = server.url("/through")});
    FAIL();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.qualified_name(), "httpx.ProxyError");
    EXPECT_NE(std::string(e.what()).find("407"), std::string::npos);
  }
}

// The environment's proxies are read once, when the client is made (as httpx reads them): what
// the environment says at a request does not change where that client's requests go.
TEST(Tls, EnvironmentProxiesAreReadWhenTheClientIsMade) {
  FakeServer server({.tls = true});
  server.on("GET", "/where", {Reply::text("answered")});
  ConnectProxy proxy;
  ConnectProxy refusing(407);
  using Env = std::vector<std::pair<const char*, std::string>>;
  struct Row {
    const char* name;
    Env when_made;
    Env at_request;
    bool tunnelled;
  };
  const std::vector<Row> rows = {
      {"a proxy when made, none at the request", {{"HTTPS_PROXY", proxy.url()}}, {}, true},
      {"none when made, a refusing one at the request", {}, {{"HTTPS_PROXY", refusing.url()}}, false},
      {"a proxy and NO_PROXY when made, NO_PROXY gone at the request",
       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "localhost"}},
       {{"HTTPS_PROXY", proxy.url()}},
       false},
      {"the lower-case name when made", {{"https_proxy", proxy.url()}}, {{"HTTPS_PROXY", refusing.url()}}, true},
  };
  const char* const names[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto set = [&](const Env& env) {
      std::vector<std::unique_ptr<zintra_test_support::ScopedEnv>> scoped;
      for (const char* name : names) scoped.push_back(std::make_unique<zintra_test_support::ScopedEnv>(name, nullptr));
      for (const auto& [name, value] : env) scoped.push_back(std::make_unique<zintra_test_support::ScopedEnv>(name, value));
      return scoped;
    };
    ClientOptions o = tls_options();
    o.proxy.from_environment = true;
    std::optional<BlockingHttpClient> client;
    {
      auto made = set(row.when_made);
      client.emplace(o);
    }
    const std::size_t before = proxy.targets().size();
    auto requested = set(row.at_request);
    EXPECT_EQ(client->send({.url = "https://localhost:" + std::to_string(server.port()) + "/where"}).body, "answered");
    EXPECT_EQ(proxy.targets().size(), before + (row.tunnelled ? 1 : 0));
    EXPECT_TRUE(refusing.targets().empty());
  }
}

}  // namespace
}  // namespace zintra_clients::transport
