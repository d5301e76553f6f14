// Replies that are not a Messages API message, on both roads, against a scripted loopback server:
// each raises the provider's invalid-response error naming the field (never the body), once,
// without a retry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "../malformed_reply_kit.hpp"
#include "anthropic_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

TEST(AnthropicMalformedReply, EveryWrongTypeRaisesTheInvalidResponseErrorOnBothRoadsOnce) {
  for (const auto& c : malformed_cases("content", R"({"id":"msg_1","type":"message","role":"assistant",)")) {
    SCOPED_TRACE(c.name);
    // A server per case: the first route of a path answers.
    FakeServer server;
    auto make = [&] {
      auto options = options_for(&server);
      options.common.retry_config = three_quick_retries();
      return AnthropicLMInvoker::create(std::move(options));
    };
    const std::string data = c.field.empty() ? c.body : R"({"type":"message_start","message":)" + c.body + "}";
    server.on("POST", "/v1/messages", [&](const zintra_test_support::RecordedRequest& request) {
      if (request.json && request.json->value("stream", false))
        return Reply::sse({{.data = data, .event = "message_start"}});
      return Reply::text(c.body, 200, "application/json");
    });
    auto standard = make();
    auto before = server.requests_to("/v1/messages").size();
    expect_invalid_response([&] { syncify(standard->invoke("Hi")); }, c, "APIResponseValidationError");
    EXPECT_EQ(server.requests_to("/v1/messages").size(), before + 1) << "not retried";

    // Streamed: the value as the first event's data, or as the message it starts.
    auto streamed = make();
    EventCollector events;
    before = server.requests_to("/v1/messages").size();
    expect_invalid_response([&] { syncify(streamed->invoke("Hi", {.event_emitter = events.emitter()})); }, c,
                            "APIResponseValidationError");
    EXPECT_EQ(server.requests_to("/v1/messages").size(), before + 1) << "not retried";
  }
}

// The standard message is read for the members its output is built from: a repeated one counts
// as its last, and what stands around them changes nothing unless it makes the reply unreadable.
TEST(AnthropicMalformedReply, StandardMessageReadForItsMembersGivesWhatTheWholeReplyGives) {
  const std::string text = R"([{"type":"text","text":"Paris."}])";
  const std::string usage = R"({"input_tokens":14,"output_tokens":9})";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the output's text, or "error <class>" for what the invoke raises
  };
  const std::vector<Case> cases = {
      {"repeated content: the last counts", R"({"content":[{"type":"text","text":"first"}],"content":)" + text + "}", "Paris."},
      {"repeated usage: the last counts", R"({"usage":{"input_tokens":1},"content":)" + text + R"(,"usage":)" + usage + "}",
       "Paris."},
      {"NaN and deep nesting around the members",
       R"({"id":NaN,"container":[[[[[[[[1]]]]]]]],"content":)" + text + R"(,"stop_reason":"end_turn"})", "Paris."},
      {"malformed around the members", R"({"id":"msg_1,"content":)" + text + "}", "error InvokerRuntimeError"},
      {"trailing text", R"({"content":)" + text + "} x", "error InvokerRuntimeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("POST", "/v1/messages",
              [&](const zintra_test_support::RecordedRequest&) { return Reply::text(c.body, 200, "application/json"); });
    auto invoker = AnthropicLMInvoker::create(options_for(&server));
    if (c.expected.starts_with("error ")) {
      std::string raised;
      try {
        syncify(invoker->invoke("Hi"));
      } catch (...) {
        raised = "error " + zintra_core::exceptions::class_name_of(std::current_exception());
      }
      EXPECT_EQ(raised, c.expected);
      continue;
    }
    const schema::LMOutput output = syncify(invoker->invoke("Hi"));
    EXPECT_EQ(output.text(), c.expected);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
