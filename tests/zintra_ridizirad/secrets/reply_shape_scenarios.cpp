// Canary scenarios of the replies a broken or hostile server sends, each repeating the request's key
// where the reply lets it: tool arguments that are not an object (chat completions, OpenAI
// Responses, Anthropic, Google), a stream cut before its end, an Anthropic stream out of order, a
// batch results file with an unreadable line, and a results URL answering a redirect.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "canary.hpp"
#include "support/anthropic_fake.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace zintra_secrets_test {
namespace {
// Named: unity builds put this file beside the folder's other scenarios.
namespace reply_shapes {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace lm = zintra_ridizirad::lm_invoker;

// Every credential a request carried, as one text.
std::string sent(const RecordedRequest& r) {
  return r.header("authorization").value_or("") + " " + r.header("x-api-key").value_or("") + " " +
         r.header("x-goog-api-key").value_or("");
}

zintra_core::Tool echo_tool() {
  return zintra_core::Tool("echo", "Echoes.", Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}});
}

std::string user_information(const FakeServer& server, const std::string& path) {
  return "http://user:" + canary() + "@127.0.0.1:" + std::to_string(server.port()) + path;
}

std::shared_ptr<zintra_core::EventEmitter> collecting(TextCollector& out) {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_handler([&out](const zintra_core::Event& event) -> Task<void> {
    out.json("event", event.value);
    co_return;
  });
  return emitter;
}

zintra_core::RetryConfig no_retry() { return zintra_core::RetryConfig{.max_retries = 0, .timeout = 10.0}; }

const RegisterCanaryScenarios kReplyShapes({
    {"chat completions invoker: tool arguments that are not an object and a cut stream, both echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
         const Json arguments = Json::array({sent(r)}).dump();
         const Json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "echo"}, {"arguments", arguments}}}};
         if (r.json && r.json->value("stream", false)) {
           // The second stream is cut: some text, then the end of the body.
           static int streams = 0;
           if (++streams % 2 == 0)
             return Reply::sse({{.data = Json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                                              {"choices", Json::array({{{"index", 0}, {"delta", {{"content", "Half an answ"}}}, {"finish_reason", nullptr}}})}}
                                          .dump()}});
           Json first = call;
           first["index"] = 0;
           return Reply::sse({{.data = Json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                                            {"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({first})}}},
                                                                      {"finish_reason", "tool_calls"}}})}}
                                        .dump()},
                              {.data = "[DONE]"}});
         }
         return Reply::json({{"id", "c"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                             {"choices", Json::array({{{"index", 0},
                                                       {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}},
                                                       {"finish_reason", "tool_calls"}}})}});
       });
       lm::OpenAIChatCompletionsLMInvoker::Options o;
       o.model_name = "m";
       o.api_key = SecretStr(canary("sk-", "-key"));
       o.base_url = user_information(server, "/v1");
       o.common.tools = {echo_tool()};
       o.common.retry_config = no_retry();
       auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(std::move(o));
       auto emitter = collecting(out);
       out.expect_error("arguments, standard", [&] { syncify(invoker->invoke("Hi")); });
       out.expect_error("arguments, streamed", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       out.expect_error("cut stream", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       EXPECT_EQ(server.request_count(), 3u);
     }},
    {"openai invoker: tool arguments that are not an object, echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/responses", [](const RecordedRequest& r) {
         const Json call = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "echo"},
                            {"arguments", Json::array({sent(r)}).dump()}, {"status", "completed"}};
         const Json response = {{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"status", "completed"},
                                {"model", "m"}, {"output", Json::array({call})}};
         if (r.json && r.json->value("stream", false))
           return Reply::sse({{.data = Json{{"type", "response.completed"}, {"sequence_number", 1}, {"response", response}}.dump()}});
         return Reply::json(response);
       });
       lm::OpenAILMInvoker::Options o;
       o.model_name = "m";
       o.api_key = SecretStr(canary("sk-", "-key"));
       o.base_url = server.base_url() + "/v1";
       o.common.tools = {echo_tool()};
       o.common.retry_config = no_retry();
       auto invoker = lm::OpenAILMInvoker::create(std::move(o));
       auto emitter = collecting(out);
       out.expect_error("arguments, standard", [&] { syncify(invoker->invoke("Hi")); });
       out.expect_error("arguments, streamed", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       EXPECT_EQ(server.request_count(), 2u);
     }},
    {"anthropic invoker: a tool input that is not an object, a stream out of order, an unreadable results line and a "
     "redirecting results URL, each echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/messages", [](const RecordedRequest& r) {
         const Json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                               {"content", Json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "echo"}, {"input", Json::array({sent(r)})}}})},
                               {"stop_reason", "tool_use"}, {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
         if (r.json && r.json->value("stream", false)) {
           Json started = message;
           started["content"] = Json::array();
           const Json delta = {{"type", "content_block_delta"}, {"index", 4}, {"delta", {{"type", "text_delta"}, {"text", sent(r)}}}};
           return Reply::sse({{.data = Json{{"type", "message_start"}, {"message", started}}.dump(), .event = "message_start"},
                              {.data = delta.dump(), .event = "content_block_delta"}});
         }
         return Reply::json(message);
       });
       for (const char* id : {"msgbatch_lines", "msgbatch_moved"}) {
         server.on("GET", std::string("/v1/messages/batches/") + id, [&server, id](const RecordedRequest&) {
           return Reply::json(zintra_test_support::anthropic_fake::batch_object(id, "ended", server.url(std::string("/exports/") + id)));
         });
       }
       server.on("GET", "/exports/msgbatch_lines", [](const RecordedRequest& r) {
         return Reply::text("{\"custom_id\": \"" + sent(r) + "\", \"result\": \n" + "[[[" + sent(r) + "\n", 200, "application/binary");
       });
       server.on("GET", "/exports/msgbatch_moved", [](const RecordedRequest& r) {
         return Reply::text(sent(r), 302).with_header("location", "https://elsewhere.example/?k=" + sent(r));
       });
       lm::AnthropicLMInvoker::Options o;
       o.model_name = "m";
       o.api_key = SecretStr(canary("sk-ant-", "-key"));
       o.model_kwargs.set("base_url", server.base_url());
       o.common.tools = {echo_tool()};
       o.common.retry_config = no_retry();
       auto invoker = lm::AnthropicLMInvoker::create(std::move(o));
       auto emitter = collecting(out);
       out.expect_error("tool input, standard", [&] { syncify(invoker->invoke("Hi")); });
       out.expect_error("out of order, streamed", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       out.call("unreadable lines", [&] {
         for (const auto& [key, output] : syncify(invoker->batch().retrieve("msgbatch_lines"))) {
           out.text("result key", key);
           out.json("result", output.to_json());
         }
       });
       out.expect_error("redirecting results URL", [&] { syncify(invoker->batch().retrieve("msgbatch_moved")); });
     }},
    {"google invoker: tool arguments that are not an object and a cut stream, both echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       ScopedEnv base{"GOOGLE_GEMINI_BASE_URL", server.base_url()};
       const auto chunk = [](const RecordedRequest& r, bool finished) {
         Json candidate = {{"content", {{"role", "model"},
                                        {"parts", Json::array({{{"functionCall", {{"name", "echo"}, {"args", Json::array({sent(r)})}}}}})}}},
                           {"index", 0}};
         if (finished) candidate["finishReason"] = "STOP";
         return Json{{"candidates", Json::array({candidate})}};
       };
       server.on("POST", "/v1beta/models/gemini-echo:generateContent", [&](const RecordedRequest& r) { return Reply::json(chunk(r, true)); });
       server.on("POST", "/v1beta/models/gemini-echo:streamGenerateContent",
                 [&](const RecordedRequest& r) { return Reply::sse({{.raw = "data: " + chunk(r, true).dump() + "\r\n\r\n"}}); });
       server.on("POST", "/v1beta/models/gemini-cut:streamGenerateContent", [](const RecordedRequest&) {
         const Json text = {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", "Half an answ"}}})}}}, {"index", 0}}})}};
         return Reply::sse({{.raw = "data: " + text.dump() + "\r\n\r\n"}});
       });
       auto emitter = collecting(out);
       for (const char* model : {"gemini-echo", "gemini-cut"}) {
         lm::GoogleLMInvoker::Options o;
         o.model_name = model;
         o.api_key = SecretStr(canary("AIza-", "-key"));
         o.common.tools = {echo_tool()};
         o.common.retry_config = no_retry();
         auto invoker = lm::GoogleLMInvoker::create(std::move(o));
         if (std::string(model) == "gemini-echo") out.expect_error("arguments, standard", [&] { syncify(invoker->invoke("Hi")); });
         out.expect_error(std::string(model) + ", streamed", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       }
       EXPECT_EQ(server.request_count(), 3u);
     }},
});

}  // namespace reply_shapes
}  // namespace
}  // namespace zintra_secrets_test
