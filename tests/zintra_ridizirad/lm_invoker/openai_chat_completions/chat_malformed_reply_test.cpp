// Replies that are not a chat completion, on both roads, against a scripted loopback server: each
// raises the provider's invalid-response error naming the field (never the body), once, without a
// retry; an error in a reply that echoes the request's key keeps it out of the error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "../malformed_reply_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// Feeds the chat-completions invoker scripted bodies from a loopback server and checks the error
// that comes out, once for a plain call and once for a call with an event emitter, which asks for
// a stream. The route picks the reply form from the request's own "stream" member, so one handler
// serves both roads. Both tests build their invokers through chat_invoker, which shares one key
// constant: it is the credential sent and also the text that the second test plants in the
// server's error.
constexpr const char* kKey = "sk-chat-canary-key-0042";

// A retry configuration is set here, so a single recorded request means that the error itself was
// judged not worth repeating, not that retrying was switched off.
std::shared_ptr<OpenAIChatCompletionsLMInvoker> chat_invoker(const FakeServer& server) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "gpt-4.1-mini";
  o.api_key = zintra_core::SecretStr(kKey);
  o.base_url = server.base_url() + "/v1";
  o.common.retry_config = three_quick_retries();
  return OpenAIChatCompletionsLMInvoker::create(std::move(o));
}

TEST(ChatMalformedReply, EveryWrongTypeRaisesTheInvalidResponseErrorOnBothRoadsOnce) {
  const std::string path = "/v1/chat/completions";
  for (const auto& c : malformed_cases("choices", R"({"id":"chatcmpl-1","object":"chat.completion","model":"m",)")) {
    SCOPED_TRACE(c.name);
    // A server per case: the first route of a path answers.
    FakeServer server;
    server.on("POST", path, [&](const zintra_test_support::RecordedRequest& request) {
      // The streamed form carries the same body as one event before the end marker, so the stream
      // reader meets it as a chunk.
      if (request.json && request.json->value("stream", false)) return Reply::sse({{.data = c.body}, {.data = "[DONE]"}});
      return Reply::text(c.body, 200, "application/json");
    });
    auto standard = chat_invoker(server);
    // Both calls of a case go to the same server, so each is counted as a difference: the standard
    // call moves the count from 0 to 1, the streamed one from 1 to 2.
    auto before = server.requests_to(path).size();
    expect_invalid_response([&] { syncify(standard->invoke("Hi")); }, c, "APIResponseValidationError");
    EXPECT_EQ(server.requests_to(path).size(), before + 1) << "not retried";

    auto streamed = chat_invoker(server);
    EventCollector events;
    before = server.requests_to(path).size();
    expect_invalid_response([&] { syncify(streamed->invoke("Hi", {.event_emitter = events.emitter()})); }, c,
                            "APIResponseValidationError");
    EXPECT_EQ(server.requests_to(path).size(), before + 1) << "not retried";
  }
}

TEST(ChatMalformedReply, AnEmbeddedErrorEchoingTheKeyKeepsItOutOfTheError) {
  FakeServer server;
  const std::string path = "/v1/chat/completions";
  // The key is planted twice, in the message after "Bearer " and as the code, so hiding it in only
  // one of these members still fails the test.
  const std::string body = std::string(R"({"error":{"message":"failed Bearer )") + kKey + R"(","code":")" + kKey + R"("}})";
  server.on("POST", path, [&](const zintra_test_support::RecordedRequest& request) {
    if (request.json && request.json->value("stream", false)) return Reply::sse({{.data = body}, {.data = "[DONE]"}});
    return Reply::text(body, 200, "application/json");
  });
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    auto invoker = chat_invoker(server);
    EventCollector events;
    try {
      if (stream) {
        syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
      } else {
        syncify(invoker->invoke("Hi"));
      }
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::exceptions::BaseError& e) {
      zintra_core::Json info = e.debug_info();
      // The traceback is dropped first, so the two searches below cover the error's text and the
      // rest of its debug info.
      info.erase("traceback");
      const std::string text = std::string(e.what()) + " " + info.dump();
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
      // The words around the key must survive; an error that discarded the whole message would
      // pass the check above but not this one.
      EXPECT_NE(text.find("failed Bearer"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
