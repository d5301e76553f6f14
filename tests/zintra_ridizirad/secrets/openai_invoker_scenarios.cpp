// Canary scenarios of the OpenAI Responses invoker: the key, user information in the base URL
// and every kind of MCP connector authorization (a token, a token function, OAuth credentials
// and the tokens their endpoint hands out) through standard and streamed invokes, successful and
// failed, with the spans of the calls read too.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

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
namespace observability = zintra_ridizirad::observability;
namespace schema = zintra_ridizirad::schema;

// Everything a span shows: name, attributes, events and status.
void collect_spans(TextCollector& out, const std::vector<observability::SpanData>& spans) {
  for (const auto& span : spans) {
    out.text("span.name", span.name);
    out.text("span.status", span.status_description);
    for (const auto& [key, value] : span.attributes) out.json("span.attribute " + key, value.to_json());
    for (const auto& event : span.events) {
      out.text("span.event", event.name);
      for (const auto& [key, value] : event.attributes) out.json("span.event.attribute " + key, value.to_json());
    }
  }
}

// A server that answers an error repeating the Authorization header it was sent.
Reply echo_key(const RecordedRequest& request) {
  const std::string seen = request.header("authorization").value_or("");
  return Reply::json({{"error", {{"message", "Incorrect API key provided: " + seen}, {"type", "invalid_request_error"},
                                 {"param", seen}, {"code", "invalid_api_key"}}}},
                     401)
      .with_header("x-echo", seen);
}

lm::OpenAILMInvoker::Options invoker_options(const FakeServer& server, const std::string& prefix) {
  lm::OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1-mini";
  options.api_key = SecretStr(canary("sk-proj-", "-key"));
  options.base_url = "http://user:" + canary() + "@127.0.0.1:" + std::to_string(server.port()) + prefix;
  auto credentials = std::make_shared<schema::OAuthCredentials>(
      SecretStr(canary("id-")), SecretStr(canary("secret-")), SecretStr(canary("refresh-")),
      schema::OAuthCredentialsOptions{.token_url = server.url("/token")});
  auto token_function = schema::McpAuthFunction([](const zintra_core::Kwargs&) -> Task<std::string> {
    co_return canary("fn-token-");
  });
  options.common.tools = {schema::NativeTool::mcp_connector("connector_gmail", "gmail", token_function),
                          schema::NativeTool::mcp_connector("connector_dropbox", "dropbox", canary("static-token-")),
                          schema::NativeTool::mcp_connector("connector_googledrive", "drive", credentials)};
  return options;
}

const RegisterCanaryScenarios kOpenAIInvoker({
    {"openai invoker: key, base URL and MCP authorizations through answered and refused invokes",
     [](TextCollector& out) {
       FakeServer server;
       zintra_test_support::openai_fake::add_routes(server, "/v1");
       server.on("POST", "/refusing/responses", echo_key);
       server.on("POST", "/token", [](const RecordedRequest&) {
         return Reply::json({{"access_token", canary("oauth-token-")}, {"expires_in", 3600}, {"token_type", "Bearer"}});
       });
       auto exporter = std::make_shared<observability::InMemorySpanExporter>();
       observability::set_tracer_provider(std::make_shared<observability::RecordingTracerProvider>(exporter));
       // Every text the spans may hold is captured.
       const zintra_core::observability::CaptureMapping capture = {
           {"lm_trace_content", Json{{"input_text", true}, {"output_text", true}}}};
       auto emitter = std::make_shared<zintra_core::EventEmitter>();
       emitter->add_handler([&out](const zintra_core::Event& event) -> Task<void> {
         out.json("event", event.value);
         co_return;
       });

       auto answered = lm::OpenAILMInvoker::create(invoker_options(server, "/v1"));
       out.call("standard", [&] { out.text("standard.text", syncify(answered->invoke("Hi", {.trace_config = capture})).text()); });
       out.call("streamed", [&] {
         out.text("streamed.text",
                  syncify(answered->invoke("Hi", {.event_emitter = emitter, .trace_config = capture})).text());
       });
       auto refused = lm::OpenAILMInvoker::create(invoker_options(server, "/refusing"));
       out.expect_error("refused standard", [&] { syncify(refused->invoke("Hi", {.trace_config = capture})); });
       out.expect_error("refused streamed",
                        [&] { syncify(refused->invoke("Hi", {.event_emitter = emitter, .trace_config = capture})); });
       collect_spans(out, exporter->finished_spans());
       observability::set_tracer_provider(nullptr);
       // The calls really carried the secrets: the check reads texts that could have held them.
       int authorized = 0;
       for (const auto& request : server.requests())
         if (request.header("authorization").value_or("").find(CANARY) != std::string::npos) ++authorized;
       EXPECT_GE(authorized, 4) << "the invokes did not carry the key";
       int with_tokens = 0;
       for (const auto& request : server.requests())
         if (request.json && request.json->contains("tools") &&
             (*request.json)["tools"].dump().find(CANARY) != std::string::npos)
           ++with_tokens;
       EXPECT_GE(with_tokens, 4) << "the invokes did not carry the MCP authorizations";
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
