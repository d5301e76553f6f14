// Canary scenarios of the chat-completions invoker: the key and user information in the base URL
// given through its options, through a reply (standard and streamed) whose embedded error repeats
// the request's key, and the model id that holds the base URL.
#include <gtest/gtest.h>

#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace lm = zintra_ridizirad::lm_invoker;

// An embedded error repeating the request's key, in a standard reply or a stream's chunk.
Json echoed_error(const RecordedRequest& request) {
  const std::string echo = "failed " + request.header("authorization").value_or("");
  return Json{{"error", {{"message", echo}, {"code", echo}, {"metadata", {{"raw", echo}}}}}};
}

const RegisterCanaryScenarios kChatCompletions({
    {"chat completions invoker: an embedded error echoing the key, and a base URL with user information",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
         if (request.json && request.json->value("stream", false))
           return Reply::sse({{.data = echoed_error(request).dump()}, {.data = "[DONE]"}});
         return Reply::json(echoed_error(request));
       });
       lm::OpenAIChatCompletionsLMInvoker::Options o;
       o.model_name = "gpt-4.1-mini";
       o.api_key = SecretStr(canary("sk-", "-key"));
       o.base_url = "http://user:" + canary() + "@127.0.0.1:" + std::to_string(server.port()) + "/v1";
       auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(std::move(o));
       auto emitter = std::make_shared<zintra_core::EventEmitter>();
       out.expect_error("echoed key, standard", [&] { syncify(invoker->invoke("Hi")); });
       out.expect_error("echoed key, streamed", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       out.text("model id repr", invoker->parsed_model_id().repr());
       out.text("model id redacted", invoker->parsed_model_id().to_redacted_string());
       // The serialisation gives the base URL back as it was given; no text the library shows holds it.
       EXPECT_NE(invoker->model_id().find(CANARY), std::string::npos);
       int authorized = 0;
       for (const auto& request : server.requests())
         if (request.header("authorization").value_or("").find(CANARY) != std::string::npos) ++authorized;
       EXPECT_GE(authorized, 2) << "the invokes did not carry the key";
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
