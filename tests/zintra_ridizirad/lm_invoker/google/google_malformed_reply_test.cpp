// Replies that are not a generate-content response, on both roads, against a scripted loopback
// server: each raises the provider's invalid-response error naming the field (never the body),
// once, without a retry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "../malformed_reply_kit.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;

TEST(GoogleMalformedReply, EveryWrongTypeRaisesTheInvalidResponseErrorOnBothRoadsOnce) {
  const std::string route = "/v1beta/models/gemini-2.5-flash";
  for (const auto& c : malformed_cases("candidates", R"({"modelVersion":"gemini-2.5-flash",)")) {
    SCOPED_TRACE(c.name);
    // A server per case: the first route of a path answers.
    FakeServer server;
    ScopedEnv base{"GOOGLE_GEMINI_BASE_URL", server.base_url()};
    auto make = [&] {
      GoogleLMInvoker::Options o;
      o.model_name = "gemini-2.5-flash";
      o.api_key = zintra_core::SecretStr("AIza-test-key-0001");
      o.common.retry_config = three_quick_retries();
      return GoogleLMInvoker::create(std::move(o));
    };
    server.on("POST", route + ":generateContent", std::vector<Reply>{Reply::text(c.body, 200, "application/json")});
    auto standard = make();
    auto before = server.requests_to(route + ":generateContent").size();
    expect_invalid_response([&] { syncify(standard->invoke("Hi")); }, c, "UnknownApiResponseError");
    EXPECT_EQ(server.requests_to(route + ":generateContent").size(), before + 1) << "not retried";

    server.on("POST", route + ":streamGenerateContent", std::vector<Reply>{Reply::sse({{.data = c.body}})});
    auto streamed = make();
    EventCollector events;
    before = server.requests_to(route + ":streamGenerateContent").size();
    expect_invalid_response([&] { syncify(streamed->invoke("Hi", {.event_emitter = events.emitter()})); }, c,
                            "UnknownApiResponseError");
    EXPECT_EQ(server.requests_to(route + ":streamGenerateContent").size(), before + 1) << "not retried";
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
