/*
 * Runs OAuthCredentials against a local fake token endpoint with a clock that the tests move by
 * hand. Scripted replies are queued on the server, a token is asked for through the fixture, and
 * the outcome is judged by the token, the number of requests or the error and its cause. A token
 * is reused until less than 300 seconds of its life remain. A refused or malformed reply becomes
 * one fixed error with the reason as its cause, while a failed connection passes through as it is.
 * Secrets must stay out of errors and printed forms.
 */
#include "zintra_ridizirad/schema/credentials.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::exceptions::RidiziradValueError;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// The message is the same whatever went wrong with the reply; the reason is found only in the
// cause.
constexpr const char* kFailed = "Failed to refresh the access token. Check the credentials and retry.";

// Supplies the server, the clock and the calls that drive the credentials. GoogleTest builds a new
// fixture for each test, so queued replies, request counts and time do not carry over.
class OAuthCredentialsTest : public ::testing::Test {
 protected:
  // The clock lambda captures the fixture, so adding to the clock member moves time for
  // credentials that already exist, without sleeping. Credentials made here must not be used after
  // the fixture is gone.
  std::unique_ptr<OAuthCredentials> make() {
    return std::make_unique<OAuthCredentials>(SecretStr("client-1"), SecretStr("s3cret"), SecretStr("rt-1"),
                                              OAuthCredentials::Options{.token_url = server.url("/token"),
                                                                        .clock = [this] { return clock; }});
  }
  // syncify runs the coroutine to its end on the calling thread's behalf, so a failure comes out
  // as an ordinary exception.
  std::string token(OAuthCredentials& c) { return syncify(c.get_access_token()); }

  // The error of a failing call, checked to be the refresh error.
  std::exception_ptr refresh_error(OAuthCredentials& c) {
    try {
      token(c);
    } catch (const RidiziradValueError& e) {
      EXPECT_EQ(e.str(), kFailed);
      // The exception_ptr shares ownership of the cause, so it stays valid after the handler ends
      // and e is destroyed. Other exception types are not caught and reach the test.
      return e.cause();
    }
    ADD_FAILURE() << "no RidiziradValueError";
    return nullptr;
  }

  FakeServer server;
  // In seconds, the unit in which expires_in is compared with it.
  double clock = 1000.0;
};

TEST_F(OAuthCredentialsTest, FirstCallPostsTheFormAndLaterCallsReuseTheToken) {
  server.on("POST", "/token", {Reply::json({{"access_token", "at-1"}, {"expires_in", 3600}, {"refresh_token", "new"}})});
  auto creds = make();
  EXPECT_EQ(token(*creds), "at-1");
  EXPECT_EQ(token(*creds), "at-1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The form carries the real values, not the masked ones, in a fixed order of fields.
  EXPECT_EQ(requests[0].body, "client_id=client-1&client_secret=s3cret&refresh_token=rt-1&grant_type=refresh_token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// The 50 ms delay keeps the first request open while the other calls arrive, so they find no token
// yet. They have to wait for that request and share its result; otherwise the count would go above
// one.
TEST_F(OAuthCredentialsTest, ConcurrentFirstCallsMakeOneRequest) {
  server.on("POST", "/token",
            {Reply::json({{"access_token", "at-1"}, {"expires_in", 3600}}).with_delay(std::chrono::milliseconds(50))});
  auto creds = make();
  // The credentials come in as a parameter, which is stored in the coroutine frame, so the body
  // does not depend on captures held in the lambda object.
  auto tokens = syncify([](OAuthCredentials& c) -> zintra_core::Task<std::vector<std::string>> {
    std::vector<zintra_core::Task<std::string>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(c.get_access_token());
    co_return co_await zintra_core::concurrency::parallel_gather(std::move(calls));
  }(*creds));
  EXPECT_EQ(tokens, std::vector<std::string>(20, "at-1"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(OAuthCredentialsTest, ExpiryBufferBoundary) {
  server.on("POST", "/token", {Reply::json({{"access_token", "at-1"}, {"expires_in", 3600}}),
                               Reply::json({{"access_token", "at-2"}, {"expires_in", 300}}),
                               Reply::json({{"access_token", "at-3"}, {"expires_in", 300}})});
  auto creds = make();
  // The first token is issued at 1000 and expires at 4600. At 4300 exactly 300 seconds remain and
  // it is reused; 0.001 later it is replaced.
  EXPECT_EQ(token(*creds), "at-1");
  clock += 3300;  // exactly 300 s before expiry: still fresh
  EXPECT_EQ(token(*creds), "at-1");
  clock += 0.001;
  // This token lives exactly 300 seconds, so it is still fresh at the instant it is issued and no
  // later.
  EXPECT_EQ(token(*creds), "at-2");
  // A lifetime of 300 s or less is expiring as soon as any time passes.
  clock += 0.001;
  EXPECT_EQ(token(*creds), "at-3");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(OAuthCredentialsTest, RefusedRefreshRaisesAndNextCallRetries) {
  server.on("POST", "/token", {Reply::json({{"error", "invalid_grant"}}, 400), Reply::json({{"error", "x"}}, 401),
                               Reply::json({{"access_token", "at-1"}, {"expires_in", 3600}})});
  auto creds = make();
  // Replies are used up in the order they were queued, so the statuses here must follow the same
  // order. A failed refresh stores nothing and leaves the credentials usable: the third call sends
  // a new request and succeeds.
  for (int status : {400, 401}) {
    auto cause = refresh_error(*creds);
    try {
      // Rethrowing is the way to reach the typed error inside an exception_ptr. A cause of another
      // type would escape the handler and fail the test.
      std::rethrow_exception(cause);
    } catch (const zintra_clients::transport::HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), status);
    }
  }
  EXPECT_EQ(token(*creds), "at-1");
}

TEST_F(OAuthCredentialsTest, MalformedRepliesRaiseTheRefreshError) {
  const Reply replies[] = {
      Reply::text("not json"),
      Reply::json(Json::array({1})),
      Reply::json({{"expires_in", 3600}}),
      // A token must be a non-empty text.
      Reply::json({{"access_token", nullptr}, {"expires_in", 3600}}),
      Reply::json({{"access_token", 5}, {"expires_in", 3600}}),
      Reply::json({{"access_token", ""}, {"expires_in", 3600}}),
  };
  // A server and credentials of its own for every reply, so the bad reply always comes first in
  // the queue and no earlier token can hide the failure.
  for (const auto& reply : replies) {
    FakeServer local;
    local.on("POST", "/token", {reply, Reply::json({{"access_token", "ok"}, {"expires_in", 3600}})});
    OAuthCredentials creds(SecretStr("a"), SecretStr("b"), SecretStr("c"), {.token_url = local.url("/token")});
    EXPECT_TRUE(refresh_error(creds));
    EXPECT_EQ(token(creds), "ok");  // nothing was stored; the next call refreshes
  }
}

// A token endpoint's body holds the token, or echoes the secrets it was sent: neither the error
// nor its cause nor the debug information quotes it.
TEST_F(OAuthCredentialsTest, TokenEndpointErrorsNeverQuoteTheBody) {
  // The first body is cut off in the middle of its JSON, where a parser's message could quote the
  // input. The second puts the same marker in the body and in a cookie header, next to a
  // Retry-After header that should survive.
  const Reply replies[] = {
      Reply::text(R"({"access_token": "at-leaked", "expires_in": )", 200, "application/json"),
      Reply::text(R"({"error": "invalid_client", "echo": "at-leaked"})", 401, "application/json")
          .with_header("Set-Cookie", "sid=at-leaked")
          .with_header("Retry-After", "7"),
  };
  for (const auto& reply : replies) {
    FakeServer local;
    local.on("POST", "/token", {reply});
    OAuthCredentials creds(SecretStr("a"), SecretStr("b"), SecretStr("c"), {.token_url = local.url("/token")});
    try {
      token(creds);
      FAIL() << "no error";
    } catch (const RidiziradValueError& e) {
      // The outer error is searched first, then its cause below, since either could carry the
      // reply's text.
      EXPECT_EQ(e.debug_info().dump().find("at-leaked"), std::string::npos) << e.debug_info().dump();
      try {
        std::rethrow_exception(e.cause());
      } catch (const zintra_clients::transport::HTTPStatusError& status) {
        EXPECT_EQ(status.status_code(), 401);
        // Useful headers stay available under lower-case names, so the reply is not simply
        // discarded; only the marker must be gone.
        EXPECT_EQ(status.attribute_path("response.headers.retry-after"), Json("7"));
        EXPECT_EQ(status.attributes().dump().find("at-leaked"), std::string::npos) << status.attributes().dump();
        EXPECT_EQ(status.str().find("at-leaked"), std::string::npos);
      } catch (const zintra_core::Exception& cause) {
        EXPECT_EQ(cause.str(), "The token response is not valid JSON.");
      }
    }
  }
}

// expires_in has to be a number: leaving it out and sending it as the text "3600" both give the
// refresh error. Each of the three calls sends a request of its own, and the last, with a proper
// lifetime, succeeds.
TEST_F(OAuthCredentialsTest, MissingOrTextExpiryKeepsTheNewTokenButRefreshesAgain) {
  server.on("POST", "/token", {Reply::json({{"access_token", "at-1"}}),
                               Reply::json({{"access_token", "at-2"}, {"expires_in", "3600"}}),
                               Reply::json({{"access_token", "at-3"}, {"expires_in", 3600}})});
  auto creds = make();
  EXPECT_TRUE(refresh_error(*creds));
  EXPECT_TRUE(refresh_error(*creds));
  EXPECT_EQ(token(*creds), "at-3");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(OAuthCredentialsTest, TransportFailureIsNotWrapped) {
  // The test relies on nothing listening on this local port, so the connection itself fails and
  // there is no reply to judge.
  auto creds = std::make_unique<OAuthCredentials>(SecretStr("a"), SecretStr("b"), SecretStr("c"),
                                                  OAuthCredentials::Options{.token_url = "http://127.0.0.1:1/token"});
  EXPECT_THROW(
      {
        try {
          // The inner handler turns a wrapped error into a clear failure; the transport error
          // passes it and reaches the outer EXPECT_THROW.
          token(*creds);
        } catch (const RidiziradValueError&) {
          FAIL() << "wrapped";
        }
      },
      zintra_clients::transport::HTTPError);
  // The lock is free again.
  EXPECT_THROW(token(*creds), zintra_clients::transport::HTTPError);
}

TEST_F(OAuthCredentialsTest, SecretsNeverShow) {
  auto creds = make();
  // All three text forms are searched, so a field added to one of them in plain form would be
  // noticed.
  for (const std::string& text : {creds->repr(), creds->str(), creds->to_json().dump()}) {
    EXPECT_EQ(text.find("client-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("rt-1"), std::string::npos) << text;
  }
  // The mask has a fixed width, so secrets of 8, 6 and 4 characters look the same and their
  // lengths do not show.
  EXPECT_EQ(creds->repr(),
            "OAuthCredentials(client_id=SecretStr('**********'), client_secret=SecretStr('**********'), "
            "refresh_token=SecretStr('**********'))");
}

}  // namespace
}  // namespace zintra_ridizirad::schema
