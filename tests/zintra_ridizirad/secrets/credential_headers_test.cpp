// The transport drops credential headers before a redirect to another origin by the same rule
// that keeps credentials out of log lines.
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
namespace transport = zintra_clients::transport;

TEST(CredentialHeaders, DroppedBeforeAHopToAnotherOriginKeptOnTheSameOrigin) {
  const std::vector<std::pair<std::string, bool>> headers = {
      {"Authorization", true}, {"Cookie", true},         {"X-Auth", true},        {"X-Api-Key", true},
      {"X-Goog-Api-Key", true}, {"X-Session-Id", true},  {"X-Amz-Security-Token", true},
      {"X-Signature", true},   {"X-Jwt", true},          {"X-Passphrase", true},  {"X-Request-Id", false},
      {"Accept-Language", false}, {"X-Max-Tokens", false}};
  FakeServer other;
  other.on("GET", "/land", {Reply::text("landed")});
  FakeServer origin;
  origin.on("GET", "/away", {Reply::text("", 302).with_header("Location", other.url("/land"))});
  origin.on("GET", "/here", {Reply::text("", 302).with_header("Location", origin.url("/land"))});
  origin.on("GET", "/land", {Reply::text("landed")});

  transport::BlockingHttpClient client({.proxy = {.from_environment = false}});
  for (const auto& [path, server] : {std::pair{"/away", &other}, std::pair{"/here", &origin}}) {
    SCOPED_TRACE(path);
    transport::Request request;
    request.url = origin.url(path);
    request.redirect_policy = transport::follow_all_redirects();
    for (const auto& [name, credential] : headers) request.headers.add(name, "value");
    EXPECT_EQ(client.send(std::move(request)).status_code, 200);
    const auto landed = server->requests().back();
    ASSERT_EQ(landed.path, "/land");
    const bool cross_origin = server == &other;
    for (const auto& [name, credential] : headers) {
      EXPECT_EQ(zintra_core::text::names_credential(name), credential) << name;
      EXPECT_EQ(landed.header(name).has_value(), !(credential && cross_origin)) << name;
    }
  }
}

}  // namespace
}  // namespace zintra_secrets_test
