// Replies that are not the Responses API's object, on both roads, against a scripted loopback
// server: each raises the provider's invalid-response error naming the field (never the body),
// once, without a retry; and an "error" event echoing the request's key keeps it out of every
// text the error carries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "../malformed_reply_kit.hpp"
#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

TEST(OpenAIMalformedReply, EveryWrongTypeRaisesTheInvalidResponseErrorOnBothRoadsOnce) {
  for (const auto& c : malformed_cases("output", R"({"id":"resp_1","object":"response","status":"completed",)")) {
    SCOPED_TRACE(c.name);
    // A server per case: the first route of a path answers.
    FakeServer server;
    // Streamed: the same value as an event's data, or as the terminal event's response.
    std::string data = c.body;
    if (!c.field.empty()) data = R"({"type":"response.completed","sequence_number":1,"response":)" + c.body + "}";
    server.on("POST", "/v1/responses", [&](const zintra_test_support::RecordedRequest& request) {
      if (request.json && request.json->value("stream", false)) return Reply::sse({{.data = data}});
      return Reply::text(c.body, 200, "application/json");
    });
    auto invoker = [&] {
      auto o = options_for();
      o.base_url = server.base_url() + "/v1";
      o.common.retry_config = three_quick_retries();
      return OpenAILMInvoker::create(std::move(o));
    };
    auto standard = invoker();
    const auto before = server.requests_to("/v1/responses").size();
    expect_invalid_response([&] { syncify(standard->invoke("Hi")); }, c, "APIResponseValidationError");
    EXPECT_EQ(server.requests_to("/v1/responses").size(), before + 1) << "not retried";

    // Streamed, from a server that always streams.
    FakeServer stream_server;
    stream_server.on("POST", "/v1/responses", std::vector<Reply>{Reply::sse({{.data = data}})});
    auto o = options_for();
    o.base_url = stream_server.base_url() + "/v1";
    o.common.retry_config = three_quick_retries();
    auto streamed = OpenAILMInvoker::create(std::move(o));
    EventCollector events;
    expect_invalid_response([&] { syncify(streamed->invoke("Hi", {.event_emitter = events.emitter()})); }, c,
                            "APIResponseValidationError");
    EXPECT_EQ(stream_server.requests_to("/v1/responses").size(), 1u) << "not retried";
  }
}

// A data line cut in the middle of its JSON: still the runtime error, but its text says that the
// provider's reply was malformed and where (the event, the decoder's position), never the line.
TEST(OpenAIMalformedReply, ACutStreamLineSaysTheReplyWasMalformedAndWhere) {
  const std::vector<zintra_test_support::SseScriptEvent> events = {
      {.data = R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","status":"in_progress","output":[]}})",
       .event = "response.created"},
      {.data = R"({"type":"response.output_text.delta","sequence_number":1,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hel"})",
       .event = "response.output_text.delta"},
      {.data = R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"lo CANARY-CUT)",
       .event = "response.output_text.delta"},
      {.data = R"({"type":"response.completed","sequence_number":3,"response":{"id":"resp_1","object":"response","status":"completed","output":[]}})",
       .event = "response.completed"}};
  FakeServer server;
  server.on("POST", "/v1/responses", std::vector<Reply>{Reply::sse(events)});
  auto o = options_for();
  o.base_url = server.base_url() + "/v1";
  o.common.retry_config = three_quick_retries();
  auto streamed = OpenAILMInvoker::create(std::move(o));
  EventCollector collector;
  try {
    syncify(streamed->invoke("Hi", {.event_emitter = collector.emitter()}));
    ADD_FAILURE() << "a cut stream line read as a success";
  } catch (const exceptions::InvokerRuntimeError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("The provider's reply was malformed: event 3 of the response stream is not valid JSON "
                        "(Unterminated string starting at: line 1 column "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("contact support"), std::string::npos) << text;
    EXPECT_EQ((std::string(e.what()) + e.debug_info().dump()).find("CANARY-CUT"), std::string::npos) << "the line leaked";
  }
  EXPECT_EQ(server.requests_to("/v1/responses").size(), 1u) << "not retried";
}

TEST(OpenAIMalformedReply, AnErrorEventEchoingTheKeyKeepsItOutOfTheError) {
  const std::string key = options_for().api_key->get_secret_value();
  const std::string echo = "failed Bearer " + key;
  const std::vector<std::pair<std::string, std::string>> events = {
      {"error event", R"({"type":"error","code":"bad_key","message":")" + echo + R"(","sequence_number":1})"},
      {"failed response",
       R"({"type":"response.failed","sequence_number":1,"response":{"id":"r","status":"failed","output":[],"error":{"code":"server_error","message":")" +
           echo + R"("}}})"},
  };
  for (const auto& [name, data] : events) {
    SCOPED_TRACE(name);
    FakeServer server;
    server.on("POST", "/v1/responses", std::vector<Reply>{Reply::sse({{.data = data}})});
    auto o = options_for();
    o.base_url = server.base_url() + "/v1";
    auto streamed = OpenAILMInvoker::create(std::move(o));
    EventCollector collector;
    try {
      syncify(streamed->invoke("Hi", {.event_emitter = collector.emitter()}));
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::exceptions::BaseError& e) {
      Json info = e.debug_info();
      info.erase("traceback");
      const std::string text = std::string(e.what()) + " " + info.dump();
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      EXPECT_NE(text.find("failed Bearer"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
