// An EM invoker whose provider cannot be reached says why: the invoker error's debug information
// holds the reason of the connection error, and a server whose certificate failed verification
// is not asked again by the invoker's retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

using zintra_core::SecretStr;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

TEST(EMConnectionFailure, TheReasonIsKeptAndAnUntrustedCertificateIsNotRetried) {
  // The server speaks TLS with a certificate from an authority the client does not know, so the
  // connection is accepted but verification fails before a request is sent.
  FakeServer untrusted({.tls = true, .untrusted_ca = true});
  untrusted.on("POST", "/v1/embeddings", {Reply::json({{"data", zintra_core::Json::array()}})});
  struct Case {
    const char* name;
    std::string base_url;
    const char* reason;
    bool retryable;
    // Null where no server is listening and there are no connections to count.
    const FakeServer* server;
  };
  const std::vector<Case> cases = {
      {"refused port", zintra_test_support::refused_url("/v1"), "Connection refused", true, nullptr},
      {"certificate of an unknown authority", untrusted.url("/v1"), "CERTIFICATE_VERIFY_FAILED", false, &untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIEMInvoker::Options options{.model_name = "text-embedding-3-small",
                                     .api_key = SecretStr("sk-unreachable-0123456789"),
                                     .base_url = c.base_url};
    // Two retries allow up to three attempts, so a connection count of 1 below really shows that
    // retrying was declined. The tiny delays keep the retried case quick.
    options.common.retry_config = zintra_core::RetryConfig{.max_retries = 2, .base_delay = 0.001, .max_delay = 0.001};
    auto invoker = OpenAIEMInvoker::create(std::move(options));
    try {
      zintra_core::concurrency::syncify(invoker->invoke("text"));
      // Records the failure without leaving the test, so the remaining case still runs.
      ADD_FAILURE() << "no error";
    } catch (const exceptions::BaseInvokerError& e) {
      const auto info = e.debug_info();
      // The lookup that follows needs this key, so the test stops here and prints the whole debug
      // information if it is absent.
      ASSERT_TRUE(info.contains("original_message")) << info.dump();
      const std::string original = info["original_message"].get<std::string>();
      EXPECT_NE(original.find(c.reason), std::string::npos) << original;
      EXPECT_EQ(original.find("sk-unreachable-0123456789"), std::string::npos);
      // A refused port may open later and stays retryable; a certificate that fails verification
      // would fail again.
      EXPECT_EQ(e.retryable(), c.retryable);
    }
    if (c.server) {
      EXPECT_EQ(c.server->connections_accepted(), 1);
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
