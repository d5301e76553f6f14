// Tool-call arguments that are not a JSON object ([1,2], "x", null, a number), on both roads against
// a scripted loopback server: refused when the reply is read, as the chat-completions invokers
// refuse them, never handed to the tool round; not retried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {
// Named: unity builds put this file beside the folder's other tests.
namespace openai_tool_arguments {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;

TEST(OpenAIToolArguments, ArgumentsThatAreNoObjectAreRefusedOnBothRoads) {
  for (const char* arguments : {"[1,2]", "\"x\"", "null", "3"}) {
    SCOPED_TRACE(arguments);
    const Json call = {{"type", "function_call"}, {"id", "fc_1"},          {"call_id", "call_1"},
                       {"name", "get_weather"},   {"arguments", arguments}, {"status", "completed"}};
    const Json done = fake::response_object("m", "completed", Json::array({call}), fake::responses_usage());
    FakeServer server;
    server.on("POST", "/v1/responses", [&](const RecordedRequest& request) {
      if (request.json && request.json->value("stream", false))
        return Reply::sse({{.data = Json{{"type", "response.completed"}, {"sequence_number", 1}, {"response", done}}.dump()}});
      return Reply::json(done);
    });
    auto o = options_for();
    o.base_url = server.base_url() + "/v1";
    o.common.tools = {zintra_core::Tool("get_weather", "Weather of a city.",
                                        Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}})};
    o.common.retry_config = zintra_core::RetryConfig{.max_retries = 1, .timeout = 10.0, .base_delay = 0.001, .jitter = false};
    auto invoker = OpenAILMInvoker::create(std::move(o));
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "standard");
      EventCollector events;
      InvokeOptions invoke_options;
      if (streamed) invoke_options.event_emitter = events.emitter();
      try {
        syncify(invoker->invoke("Hi", std::move(invoke_options)));
        ADD_FAILURE() << "tool arguments that are not an object were accepted";
      } catch (const zintra_core::BaseError& e) {
        // The record's own validation error, kept as the invoker error's cause.
        const std::string text = std::string(e.what()) + " " + e.debug_info().dump();
        EXPECT_NE(text.find("Input should be a valid dictionary"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(server.request_count(), 2u) << "refused at parse time, not retried";
  }
}

}  // namespace openai_tool_arguments
}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
