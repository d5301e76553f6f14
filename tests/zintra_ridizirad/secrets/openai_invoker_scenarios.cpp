// Canary scenarios of the OpenAI Responses invoker: the key, user information in the base URL
// and every kind of MCP connector authorization (a token, a token function, OAuth credentials
// and the tokens their endpoint hands out) through standard and streamed invokes, answered, and
// refused or failed by a server that repeats every secret it was sent; the calls' spans and
// events are read too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/azure_openai_lm_invoker.hpp"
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

// Every secret a request carried: its Authorization header, its tools' authorizations and their
// servers' URLs (user information and a token query).
std::string secrets_sent(const RecordedRequest& request) {
  std::string seen = request.header("authorization").value_or("");
  if (request.json && request.json->contains("tools"))
    for (const auto& tool : (*request.json)["tools"])
      for (const char* secret : {"authorization", "server_url"})
        if (tool.contains(secret)) seen += " " + tool[secret].dump();
  return seen;
}

// A server that refuses the request with an error repeating its secrets.
Reply echo_secrets(const RecordedRequest& request) {
  const std::string seen = secrets_sent(request);
  return Reply::json({{"error", {{"message", "Invalid authorization: " + seen}, {"type", "invalid_request_error"},
                                 {"param", seen}, {"code", "invalid_api_key"}}}},
                     401)
      .with_header("x-echo", seen);
}

// A server that starts a stream and fails it with an error event repeating the secrets.
Reply echo_secrets_in_stream(const RecordedRequest& request) {
  return Reply::sse({{.data = Json{{"error", {{"message", "Invalid authorization: " + secrets_sent(request)}}}}.dump()}});
}

// A server whose Responses stream fails with an "error" event, then (next call) a failed
// response, each repeating the request's key as a proxy's message does ("failed Bearer sk-...").
Reply echo_key_in_error_events(const RecordedRequest& request) {
  static int calls = 0;
  const std::string echo = "failed " + request.header("authorization").value_or("");
  if (++calls % 2 == 1)
    return Reply::sse({{.data = Json{{"type", "error"}, {"code", echo}, {"message", echo}, {"sequence_number", 1}}.dump(),
                        .event = "error"}});
  return Reply::sse(
      {{.data = Json{{"type", "response.failed"},
                     {"sequence_number", 1},
                     {"response", {{"id", "resp_1"}, {"status", "failed"}, {"output", Json::array()},
                                   {"error", {{"code", "server_error"}, {"message", echo}}}}}}
                    .dump(),
        .event = "response.failed"}});
}

// A server that answers with a failed response whose error repeats the MCP tools' tokens: a 200
// reply whose status is "failed" for a standard invoke, a stream ending in "response.failed" for
// a streamed one (the reply shapes of the fake's "failed" model).
Reply fail_repeating_tokens(const RecordedRequest& request) {
  std::string tokens;
  if (request.json && request.json->contains("tools"))
    for (const auto& tool : (*request.json)["tools"])
      if (tool.contains("authorization")) tokens += " " + tool["authorization"].get<std::string>();
  namespace fake = zintra_test_support::openai_fake;
  Json failed = fake::response_object("gpt-4.1-mini", "failed", Json::array(), fake::responses_usage());
  failed["error"] = {{"code", "server_error"}, {"message", "The MCP server refused the token" + tokens}};
  if (!request.json || !request.json->value("stream", false)) return Reply::json(failed);
  Json pending = fake::response_object("gpt-4.1-mini", "in_progress", Json::array(), nullptr);
  std::vector<zintra_test_support::SseScriptEvent> events;
  int sequence = 0;
  for (auto [type, response] : {std::pair<std::string, Json>{"response.created", pending},
                                {"response.in_progress", pending}, {"response.failed", failed}})
    events.push_back({.data = Json{{"type", type}, {"sequence_number", sequence++}, {"response", response}}.dump(),
                      .event = type});
  return Reply::sse(std::move(events));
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
                          schema::NativeTool::mcp_connector("connector_googledrive", "drive", credentials),
                          schema::NativeTool::mcp_server("https://mcp-user:" + canary("mcp-password-") +
                                                             "@mcp.example/sse?token=" + canary("mcp-query-"),
                                                         "docs")};
  return options;
}

const RegisterCanaryScenarios kOpenAIInvoker({
    {"openai invoker: key, base URL and MCP authorizations through answered and refused invokes",
     [](TextCollector& out) {
       FakeServer server;
       zintra_test_support::openai_fake::add_routes(server, "/v1");
       zintra_test_support::openai_fake::add_routes(server, "/openai/v1");
       server.on("POST", "/refusing/responses", echo_secrets);
       server.on("POST", "/refusing/responses/input_tokens", echo_secrets);
       server.on("POST", "/failing/responses", echo_secrets_in_stream);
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
       auto failing = lm::OpenAILMInvoker::create(invoker_options(server, "/failing"));
       out.expect_error("failed stream",
                        [&] { syncify(failing->invoke("Hi", {.event_emitter = emitter, .trace_config = capture})); });
       // Error events echoing the key: blanked out of the error, its debug information and the
       // span's status and exception event, on OpenAI and Azure alike.
       server.on("POST", "/echoing/responses", echo_key_in_error_events);
       server.on("POST", "/echoing/openai/v1/responses", echo_key_in_error_events);
       auto echoing = lm::OpenAILMInvoker::create(invoker_options(server, "/echoing"));
       for (const char* road : {"error event", "failed response"})
         out.expect_error(std::string("echoed key: ") + road,
                          [&] { syncify(echoing->invoke("Hi", {.event_emitter = emitter, .trace_config = capture})); });
       auto azure_echoing = lm::AzureOpenAILMInvoker::create(
           {.azure_endpoint = server.base_url() + "/echoing/openai/v1",
            .azure_deployment = "my-deployment",
            .api_key = SecretStr(canary("azure-key-"))});
       for (const char* road : {"error event", "failed response"})
         out.expect_error(std::string("azure echoed key: ") + road, [&] {
           syncify(azure_echoing->invoke("Hi", {.event_emitter = emitter, .trace_config = capture}));
         });
       // A base URL with user information, given through the options: the model id prints it
       // redacted.
       out.text("model id repr", answered->parsed_model_id().repr());
       out.text("model id redacted", answered->parsed_model_id().to_redacted_string());
       // The serialisation gives the base URL back as it was given; no text the library shows holds it.
       EXPECT_NE(answered->model_id().find(CANARY), std::string::npos);
       // The queries besides invoke: a count, and the context window the API cannot give.
       out.call("count", [&] { out.text("count", std::to_string(syncify(answered->count_input_tokens("Hi")))); });
       out.expect_error("refused count", [&] { syncify(refused->count_input_tokens("Hi")); });
       out.expect_error("context window", [&] { syncify(answered->get_context_window()); });
       // Azure: the key and user information in the endpoint, which is part of the model id.
       auto azure = lm::AzureOpenAILMInvoker::create(
           {.azure_endpoint = "http://user:" + canary() + "@127.0.0.1:" + std::to_string(server.port()) + "/openai/v1",
            .azure_deployment = "my-deployment",
            .api_key = SecretStr(canary("azure-key-"))});
       out.call("azure", [&] { out.text("azure.text", syncify(azure->invoke("Hi", {.trace_config = capture})).text()); });
       out.call("azure count", [&] { out.text("azure.count", std::to_string(syncify(azure->count_input_tokens("Hi")))); });
       out.expect_error("azure context window", [&] { syncify(azure->get_context_window()); });
       collect_spans(out, exporter->finished_spans());
       observability::set_tracer_provider(nullptr);
       // The calls really carried the secrets: the check reads texts that could have held them.
       int authorized = 0;
       for (const auto& request : server.requests())
         if (request.header("authorization").value_or("").find(CANARY) != std::string::npos) ++authorized;
       EXPECT_GE(authorized, 5) << "the invokes did not carry the key";
       int with_tokens = 0;
       for (const auto& request : server.requests())
         if (request.json && request.json->contains("tools") &&
             (*request.json)["tools"].dump().find(CANARY) != std::string::npos)
           ++with_tokens;
       EXPECT_GE(with_tokens, 5) << "the invokes did not carry the MCP authorizations";
     }},
});

// An MCP connector's token, given as it is or returned by a function, that a failed response
// repeats: blanked out of the error, its debug information and the span's status and exception
// event, for standard and streamed invokes of OpenAI and Azure alike.
const RegisterCanaryScenarios kMcpTokensInFailedResponses({
    {"openai and azure invokers: MCP tokens repeated by a failed response, standard and streamed",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/failing/responses", fail_repeating_tokens);
       server.on("POST", "/failing/openai/v1/responses", fail_repeating_tokens);
       struct Row {
         std::string name;
         bool azure;
         schema::McpAuth token;
       };
       const auto token_function = schema::McpAuthFunction([](const zintra_core::Kwargs&) -> Task<std::string> {
         co_return canary("fn-token-");
       });
       const std::vector<Row> rows = {
           {"openai, a fixed token", false, canary("static-token-")},
           {"openai, a token function", false, token_function},
           {"azure, a fixed token", true, canary("static-token-")},
           {"azure, a token function", true, token_function},
       };
       for (const auto& row : rows) {
         const lm::LMToolList tools = {schema::NativeTool::mcp_connector("connector_dropbox", "dropbox", row.token)};
         std::shared_ptr<lm::BaseLMInvoker> invoker;
         if (row.azure) {
           lm::AzureOpenAILMInvoker::Options options{.azure_endpoint = server.base_url() + "/failing/openai/v1",
                                                     .azure_deployment = "my-deployment",
                                                     .api_key = SecretStr("an-azure-key-of-the-test")};
           options.common.tools = tools;
           invoker = lm::AzureOpenAILMInvoker::create(std::move(options));
         } else {
           lm::OpenAILMInvoker::Options options;
           options.model_name = "gpt-4.1-mini";
           options.api_key = SecretStr("sk-proj-a-key-of-the-test");
           options.base_url = server.base_url() + "/failing";
           options.common.tools = tools;
           invoker = lm::OpenAILMInvoker::create(std::move(options));
         }
         auto emitter = std::make_shared<zintra_core::EventEmitter>();
         out.expect_error(row.name + ": standard", [&] { syncify(invoker->invoke("Hi")); });
         out.expect_error(row.name + ": streamed", [&] { syncify(invoker->invoke("Hi", {.event_emitter = emitter})); });
       }
       // The replies really repeated the tokens: the check reads texts that could have held them.
       int repeated = 0;
       for (const auto& request : server.requests())
         if (request.json && request.json->contains("tools") &&
             request.json->at("tools").dump().find(CANARY) != std::string::npos)
           ++repeated;
       EXPECT_GE(repeated, 8) << "the invokes did not carry the MCP tokens";
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
