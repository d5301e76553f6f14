// The chat-completions invoker: construction, built-in configuration, request formatting, usage,
// tool-call repair, and standard and streamed calls against the loopback fake that the official
// SDK checks (support/openai_fake.hpp).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using testing::comparable;
using testing::EventCollector;
using testing::RaisedError;
using testing::raised_by_invoke;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
namespace fake = zintra_test_support::openai_fake;

// The invoker with its protected hooks open to the tests.
class Probe : public OpenAIChatCompletionsLMInvoker {
 public:
  using OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker;
  static std::shared_ptr<Probe> create(Options options) { return make<Probe>(std::move(options)); }
  using OpenAIChatCompletionsLMInvoker::normalize_tool_call;
  using OpenAIChatCompletionsLMInvoker::process_analytics;
};

zintra_core::Tool tool(std::string name, Json properties) {
  return zintra_core::Tool(name, "The " + name + " tool.", Json{{"type", "object"}, {"properties", std::move(properties)}});
}

zintra_core::Tool weather_tool() { return tool("get_weather", {{"city", {{"type", "string"}}}}); }
zintra_core::Tool time_tool() { return tool("get_time", {{"zone", {{"type", "string"}}}, {"hours", {{"type", "integer"}}}}); }

std::shared_ptr<schema::Attachment> attachment(std::string data, std::string filename, std::string mime_type,
                                               std::string extension) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->filename = std::move(filename);
  a->mime_type = std::move(mime_type);
  a->extension = std::move(extension);
  return a;
}

std::shared_ptr<Probe> probe(OpenAIChatCompletionsLMInvoker::Options options = {}) {
  if (options.model_name.empty()) options.model_name = "gpt-4o-mini";
  if (!options.api_key) options.api_key = SecretStr("sk-test-key");
  return Probe::create(std::move(options));
}

// ---- Construction --------------------------------------------------------------------------------

TEST(ChatCompletionsConstruction, ModelIdPathAndTracingProviderFollowTheBaseUrl) {
  struct Case {
    std::string base_url;
    std::optional<std::string> path;
    std::string provider_name;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1", std::nullopt, "openai"},
      {"https://api.openai.com/v1/", std::nullopt, "openai"},
      {"https://api.together.xyz/v1", "https://api.together.xyz/v1", "togetherai"},
      {"https://api.groq.com/openai/v1/", "https://api.groq.com/openai/v1/", "groq"},
      {"http://localhost:8000/v1/", "http://localhost:8000/v1/", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto invoker = probe({.base_url = c.base_url});
    EXPECT_EQ(invoker->parsed_model_id().path, c.path);
    EXPECT_EQ(invoker->get_otel_provider_name(), c.provider_name);
  }
}

TEST(ChatCompletionsConstruction, ClientArgumentsKeepTheInvokersOwnSettings) {
  Kwargs model_kwargs{{"timeout", 1.0}, {"api_key", "sk-other"}, {"base_url", "https://elsewhere.example/v1"},
                      {"max_retries", 5}, {"organization", "org-kept"}};
  auto invoker = probe({.base_url = "https://api.groq.com/openai/v1",
                        .model_kwargs = model_kwargs,
                        .common = {.retry_config = zintra_core::RetryConfig{.timeout = 12.5}}});
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"timeout", 12.5},
                                             {"api_key", "sk-test-key"},
                                             {"base_url", "https://api.groq.com/openai/v1"},
                                             {"max_retries", 0},
                                             {"organization", "org-kept"}}));
  // The default retry configuration's timeout reaches the client.
  EXPECT_EQ(probe()->client_kwargs()["timeout"], 30.0);
}

TEST(ChatCompletionsConstruction, KeywordFormAndRefusals) {
  auto invoker = OpenAIChatCompletionsLMInvoker::from_kwargs(
      Kwargs{{"model_name", "m"}, {"api_key", "k"}, {"base_url", "https://api.z.ai/api/paas/v4"}, {"include_raw_response", true}});
  EXPECT_TRUE(invoker->include_raw_response());
  EXPECT_EQ(invoker->model_id(), "openai-chat-completions/https://api.z.ai/api/paas/v4:m");
  EXPECT_EQ(invoker->get_otel_provider_name(), "zai");
  EXPECT_THROW(OpenAIChatCompletionsLMInvoker::from_kwargs(Kwargs{{"model_name", "m"}, {"temperature", 1}}),
               zintra_core::TypeError);
  // The framework refuses every native tool for this class.
  EXPECT_THROW(probe({.common = {.tools = {schema::LMTool(std::string("web_search"))}}}), exceptions::RidiziradValueError);
}

// ---- Built-in configuration -----------------------------------------------------------------------

TEST(ChatCompletionsConfig, ToolsResponseFormatAndThinkingAsATable) {
  const Json weather_definition = {{"type", "function"},
                                   {"function",
                                    {{"name", "get_weather"},
                                     {"description", "The get_weather tool."},
                                     {"parameters", weather_tool().input_schema()}}}};
  struct Case {
    std::string name;
    LMInvokerOptions common;
    Json expected;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, Json::object()});
  cases.push_back({"tools", {.tools = {schema::LMTool(weather_tool())}}, {{"tools", Json::array({weather_definition})}}});
  cases.push_back({"thinking alone", {.thinking = true}, Json::object()});
  cases.push_back({"effort", {.thinking = Json{{"effort", "high"}}}, {{"reasoning_effort", "high"}}});
  cases.push_back({"disabled with effort", {.thinking = Json{{"enabled", false}, {"effort", "high"}}}, Json::object()});
  cases.push_back({"kwargs then effort",
                   {.thinking = Json{{"effort", "low"}, {"kwargs", {{"reasoning_effort", "high"}, {"top_k", 3}}}}},
                   {{"reasoning_effort", "low"}, {"top_k", 3}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = probe({.common = std::move(c.common)});
    EXPECT_EQ(invoker->builtin_config().values(), c.expected);
  }
  // Clearing the tools removes them.
  auto invoker = probe({.common = {.tools = {schema::LMTool(weather_tool())}}});
  invoker->clear_tools();
  EXPECT_FALSE(invoker->builtin_config().contains("tools"));
}

TEST(ChatCompletionsConfig, ResponseFormatIsStrictNamedAndFormattedFromACopy) {
  const Json schema = {{"type", "object"},
                       {"properties",
                        {{"city", {{"type", "string"}}},
                         {"note", {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}, {"default", nullptr}}}}}};
  auto invoker = probe({.common = {.response_schema = schema::ResponseSchema(schema)}});
  const Json format = invoker->builtin_config().values()["response_format"];
  EXPECT_EQ(format["type"], "json_schema");
  // No title: a fixed name, since the provider refuses a format without one.
  EXPECT_EQ(format["json_schema"]["name"], "response_schema");
  EXPECT_EQ(format["json_schema"]["strict"], true);
  EXPECT_EQ(format["json_schema"]["schema"]["properties"]["note"], (Json{{"type", "string"}}));
  EXPECT_EQ(format["json_schema"]["schema"]["required"], (Json{"city", "note"}));
  EXPECT_EQ(format["json_schema"]["schema"]["additionalProperties"], false);
  // The invoker's schema is untouched, so a rebuild sends the same format.
  EXPECT_EQ(std::get<Json>(*invoker->response_schema()), schema);
  invoker->set_tools({});
  EXPECT_EQ(invoker->builtin_config().values()["response_format"], format);

  Json titled = schema;
  titled["title"] = "Weather";
  titled["$defs"] = {{"Place", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}};
  auto model = schema::ModelClass("Weather", titled, [](const Json&) -> std::shared_ptr<const schema::ModelInstance> { return nullptr; });
  auto from_class = probe({.common = {.response_schema = schema::ResponseSchema(model)}});
  const Json sent = from_class->builtin_config().values()["response_format"]["json_schema"];
  EXPECT_EQ(sent["name"], "Weather");
  EXPECT_EQ(sent["schema"]["$defs"]["Place"]["required"], (Json{"name"}));
}

// ---- Request formatting -------------------------------------------------------------------------

TEST(ChatCompletionsFormatting, EveryContentKind) {
  auto invoker = probe();
  auto png = attachment("PNGDATA", "a.png", "image/png", "png");
  auto pdf = attachment("%PDF-1.4", "doc.pdf", "application/pdf", "pdf");
  auto wav = attachment("RIFFWAVE", "s.wav", "audio/wav", "wav");
  auto txt = attachment("hello", "n.txt", "text/plain", "txt");
  auto mp4 = attachment("MP4", "v.mp4", "video/mp4", "mp4");
  auto url_video = std::make_shared<schema::URLAttachment>();
  url_video->url = "https://example.com/v.mp4";
  url_video->mime_type = "video/mp4";
  auto url_image = std::make_shared<schema::URLAttachment>();
  url_image->url = "https://example.com/i.png";
  url_image->mime_type = "image/png";
  const std::vector<schema::Message> messages = {
      schema::Message::system("Be brief."),
      schema::Message::user(std::vector<schema::MessageContent>{"Look:", png, pdf, wav, txt, mp4, url_video, url_image}),
  };
  const Json formatted = invoker->format_messages(messages);
  ASSERT_EQ(formatted.size(), 2u);
  EXPECT_EQ(formatted[0], (Json{{"role", "system"}, {"content", Json::array({{{"type", "text"}, {"text", "Be brief."}}})}}));
  const Json& parts = formatted[1]["content"];
  EXPECT_EQ(formatted[1]["role"], "user");
  EXPECT_FALSE(formatted[1].contains("tool_calls"));
  EXPECT_FALSE(formatted[1].contains("reasoning_content"));
  EXPECT_EQ(parts[1], (Json{{"type", "image_url"}, {"image_url", {{"url", png->to_data_url()}}}}));
  EXPECT_EQ(parts[2], (Json{{"type", "file"}, {"file", {{"file_data", pdf->to_data_url()}, {"filename", "doc.pdf"}}}}));
  EXPECT_EQ(parts[3], (Json{{"type", "input_audio"}, {"input_audio", {{"data", wav->to_base64()}, {"format", wav->extension}}}}));
  EXPECT_EQ(parts[4]["type"], "file");
  EXPECT_EQ(parts[5], (Json{{"type", "video_url"}, {"video_url", {{"url", mp4->to_data_url()}}}}));
  EXPECT_EQ(parts[6], (Json{{"type", "video_url"}, {"video_url", {{"url", "https://example.com/v.mp4"}}}}));
  EXPECT_EQ(parts[7], (Json{{"type", "image_url"}, {"image_url", {{"url", "https://example.com/i.png"}}}}));
  EXPECT_EQ(invoker->format_messages({}), Json::array());
}

TEST(ChatCompletionsFormatting, AssistantTurnsJoinTheirTextsAndReasoning) {
  auto invoker = probe();
  schema::ToolCall first{.id = "c1", .name = "get_weather", .args = {{"city", "Zürich"}, {"days", 2}}};
  schema::ToolCall second{.id = "c2", .name = "get_time", .args = Json::object()};
  const Json formatted = invoker->format_messages({schema::Message::assistant(std::vector<schema::MessageContent>{
      schema::Thinking{.thinking = "First, "}, "Sure. ", first, schema::Thinking{.thinking = "then more."}, "Done.", second})});
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0]["content"], "Sure. Done.");
  EXPECT_EQ(formatted[0]["reasoning_content"], "First, then more.");
  EXPECT_EQ(formatted[0]["tool_calls"],
            (Json::array({{{"id", "c1"}, {"type", "function"},
                           {"function", {{"name", "get_weather"}, {"arguments", R"({"city": "Z\u00fcrich", "days": 2})"}}}},
                          {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "get_time"}, {"arguments", "{}"}}}}})));
  // Tool calls alone: an empty text and no reasoning member (an empty Thinking adds none).
  const Json calls_only = invoker->format_messages(
      {schema::Message::assistant(std::vector<schema::MessageContent>{schema::Thinking{}, second})});
  EXPECT_EQ(calls_only[0]["content"], "");
  EXPECT_FALSE(calls_only[0].contains("reasoning_content"));
}

TEST(ChatCompletionsFormatting, EveryToolResultIsAToolMessageAndTheRestFollows) {
  auto invoker = probe();
  const Json only = invoker->format_messages({schema::Message::user(schema::ToolResult{.id = "c1", .output = "Sunny"})});
  EXPECT_EQ(only, (Json::array({{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Sunny"}}})));
  const Json mixed = invoker->format_messages({schema::Message::user(std::vector<schema::MessageContent>{
      "Before.", schema::ToolResult{.id = "c1", .output = "Sunny"}, schema::ToolResult{.id = "c2", .output = "12:00"}, "After."})});
  EXPECT_EQ(mixed, (Json::array({{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Sunny"}},
                                 {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "12:00"}},
                                 {{"role", "user"},
                                  {"content", Json::array({{{"type", "text"}, {"text", "Before."}},
                                                           {{"type", "text"}, {"text", "After."}}})}}})));
}

// ---- Tool-call repair and usage -------------------------------------------------------------------

TEST(ChatCompletionsRepair, StringArgumentsAreParsedWhereTheSchemaWantsNoString) {
  auto invoker = probe({.common = {.tools = {schema::LMTool(tool(
                            "f", {{"count", {{"type", "integer"}}},
                                  {"label", {{"type", "string"}}},
                                  {"either", {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "object"}}})}}},
                                  {"nullable", {{"type", Json::array({"string", "null"})}}}}))}}});
  struct Case {
    Json args;
    Json expected;
  };
  const std::vector<Case> cases = {
      {{{"count", "42"}}, {{"count", 42}}},
      {{{"count", "many"}}, {{"count", "many"}}},
      {{{"label", "42"}}, {{"label", "42"}}},
      {{{"either", R"({"a": 1})"}}, {{"either", R"({"a": 1})"}}},
      {{{"nullable", R"({"a": 1})"}}, {{"nullable", {{"a", 1}}}}},
      {{{"extra", "true"}, {"other", "null"}, {"quoted", R"("x")"}}, {{"extra", true}, {"other", nullptr}, {"quoted", "x"}}},
      {{{"count", 7}, {"label", Json::array({1})}}, {{"count", 7}, {"label", Json::array({1})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    schema::ToolCall call{.id = "c", .name = "f", .args = c.args};
    EXPECT_EQ(invoker->normalize_tool_call(call).args, c.expected);
  }
  schema::ToolCall unknown{.id = "c", .name = "g", .args = {{"count", "42"}}};
  EXPECT_EQ(invoker->normalize_tool_call(unknown).args, (Json{{"count", "42"}}));
}

TEST(ChatCompletionsUsage, GoldenCases) {
  auto invoker = probe({.base_url = "https://user:secret@proxy.example/v1?key=hidden"});
  auto reply = [](Json usage, Json finish = "stop") {
    return Json{{"choices", Json::array({{{"index", 0}, {"finish_reason", finish}}})}, {"usage", std::move(usage)}};
  };
  {
    schema::LMOutput output;
    invoker->process_analytics(reply({{"prompt_tokens", 100}, {"completion_tokens", 50},
                                      {"prompt_tokens_details", {{"cached_tokens", 20}}},
                                      {"completion_tokens_details", {{"reasoning_tokens", 10}}}}),
                               output);
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(*output.token_usage, schema::TokenUsage::from_token_details(100, 50, 20, 0, 10));
    EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  }
  zintra_core::logging::LogCapture logs;
  schema::LMOutput output;
  Json bad = reply({{"prompt_tokens", 10}, {"completion_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 20}}}});
  bad["provider"] = 7;
  invoker->process_analytics(bad, output);
  EXPECT_FALSE(output.token_usage);
  EXPECT_EQ(output.metadata["zintra.usage.status"], "invalid");
  EXPECT_FALSE(output.metadata["zintra.usage.invalid_reason"].get<std::string>().empty());
  EXPECT_EQ(output.metadata["provider"], "7");
  ASSERT_EQ(logs.texts(zintra_core::logging::Level::warning).size(), 1u);
  const std::string warning = logs.texts(zintra_core::logging::Level::warning)[0];
  EXPECT_NE(warning.find("Invalid token usage from '"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("secret"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("hidden"), std::string::npos) << warning;
  // Later chunks leave the usage alone; a null finish reason keeps the earlier one.
  invoker->process_analytics(reply({{"prompt_tokens", 10}, {"completion_tokens", 5}}, nullptr), output);
  EXPECT_FALSE(output.token_usage);
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  // BYOK: only a real boolean is kept.
  for (const auto& [value, kept] : std::vector<std::pair<Json, bool>>{{false, true}, {1, false}, {"true", false}, {nullptr, false}}) {
    schema::LMOutput o;
    invoker->process_analytics(Json{{"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"is_byok", value}}}}, o);
    EXPECT_EQ(o.metadata.contains("is_byok"), kept) << value.dump();
  }
}

// xAI counts the reasoning apart from the completion tokens, and its total says so: prompt 12,
// completion 2, reasoning 320, total 334. The usage is kept (output 322, 320 of it thinking) on
// the plain reading, the whole tree and the stream alike, without a warning.
TEST(ChatCompletionsUsage, ReasoningCountedApartFromTheCompletionIsKept) {
  const Json usage = {{"prompt_tokens", 12}, {"completion_tokens", 2}, {"total_tokens", 334},
                      {"prompt_tokens_details", {{"text_tokens", 12}, {"audio_tokens", 0}, {"image_tokens", 0}, {"cached_tokens", 0}}},
                      {"completion_tokens_details", {{"reasoning_tokens", 320}, {"audio_tokens", 0},
                                                     {"accepted_prediction_tokens", 0}, {"rejected_prediction_tokens", 0}}},
                      {"num_sources_used", 0}};
  const Json message = {{"role", "assistant"}, {"content", "Hi."}, {"refusal", nullptr}};
  const Json completion = {{"id", "4f0c"}, {"object", "chat.completion"}, {"created", 1752000000}, {"model", "grok-4"},
                           {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                           {"usage", usage}, {"system_fingerprint", "fp_1"}};
  Json with_byok = completion;  // a member the plain reading leaves to the whole tree
  with_byok["usage"]["is_byok"] = false;
  const auto chunk = [](Json choices) { return Json{{"id", "4f0c"}, {"object", "chat.completion.chunk"}, {"created", 1752000000},
                                                    {"model", "grok-4"}, {"choices", std::move(choices)}}; };
  Json last = chunk(Json::array());
  last["usage"] = usage;
  const std::vector<zintra_test_support::SseScriptEvent> stream = {
      {.data = chunk(Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "Hi."}}}, {"finish_reason", nullptr}}})).dump()},
      {.data = chunk(Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})).dump()},
      {.data = last.dump()},
      {.data = "[DONE]"}};
  const schema::TokenUsage expected(12, 322, schema::InputTokenDetails{0, 0, 12}, schema::OutputTokenDetails{320, 2});
  for (const char* road : {"plain", "tree", "stream"}) {
    SCOPED_TRACE(road);
    FakeServer server;
    const std::string r = road;
    server.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
      if (r == "stream") return zintra_test_support::Reply::sse(stream);
      return zintra_test_support::Reply::json(r == "plain" ? completion : with_byok);
    });
    auto invoker = OpenAIChatCompletionsLMInvoker::create(
        {.model_name = "grok-4", .api_key = SecretStr("xai-test-key"), .base_url = server.url("/v1")});
    zintra_core::logging::LogCapture logs;
    EventCollector events;
    auto output = r == "stream" ? syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}))
                                : syncify(invoker->invoke("Hi"));
    EXPECT_EQ(output.text(), "Hi.");
    ASSERT_TRUE(output.token_usage) << output.metadata.dump();
    EXPECT_EQ(*output.token_usage, expected);
    EXPECT_FALSE(output.metadata.contains("zintra.usage.status"));
    EXPECT_TRUE(logs.texts(zintra_core::logging::Level::warning).empty());
  }
  // Counts whose total does not tell that the reasoning was counted apart are read as they stand.
  auto invoker = probe();
  struct Case {
    const char* name;
    Json usage;
    std::optional<schema::TokenUsage> expected;  // nullopt: refused as not adding up
  };
  const std::vector<Case> cases = {
      {"reasoning apart, below the completion", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 20},
                                                  {"completion_tokens_details", {{"reasoning_tokens", 3}}}},
       schema::TokenUsage::from_token_details(12, 8, 0, 0, 3)},
      {"reasoning inside the completion", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17},
                                            {"completion_tokens_details", {{"reasoning_tokens", 3}}}},
       schema::TokenUsage::from_token_details(12, 5, 0, 0, 3)},
      {"no total", {{"prompt_tokens", 12}, {"completion_tokens", 2}, {"completion_tokens_details", {{"reasoning_tokens", 320}}}},
       std::nullopt},
      {"a total of prompt and completion", {{"prompt_tokens", 12}, {"completion_tokens", 2}, {"total_tokens", 14},
                                             {"completion_tokens_details", {{"reasoning_tokens", 320}}}},
       std::nullopt},
      {"counts past int64", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 1},
                             {"completion_tokens_details", {{"reasoning_tokens", INT64_MAX}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::LMOutput output;
    invoker->process_analytics(Json{{"usage", c.usage}}, output);
    EXPECT_EQ(output.token_usage, c.expected);
    if (!c.expected) {
      EXPECT_EQ(output.metadata["zintra.usage.status"], "invalid");
      EXPECT_NE(output.metadata["zintra.usage.invalid_reason"].get<std::string>().find("Thinking tokens"), std::string::npos);
    }
  }
}

// ---- Calls against the fake -----------------------------------------------------------------------

class ChatCompletionsCallTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }

  std::shared_ptr<OpenAIChatCompletionsLMInvoker> invoker(const std::string& model, LMInvokerOptions common = {},
                                                          bool raw = false) {
    return OpenAIChatCompletionsLMInvoker::create({.model_name = model,
                                                   .api_key = SecretStr("sk-test-key"),
                                                   .base_url = server.url("/v1"),
                                                   .include_raw_response = raw,
                                                   .common = std::move(common)});
  }

  // The standard and the streamed output of one model, checked equal; the streamed events are
  // kept in `events`.
  schema::LMOutput both(const std::string& model, LMInvokerOptions common = {}) {
    auto standard = syncify(invoker(model, common)->invoke("Hi"));
    EventCollector collector;
    auto streamed = syncify(invoker(model, common)->invoke("Hi", {.event_emitter = collector.emitter()}));
    EXPECT_EQ(without_ids(comparable(streamed)), without_ids(comparable(standard))) << model;
    // Tool calls stream without events: a reply of tool calls alone delivers none.
    if (!collector.events().empty()) testing::check_stream_contract(collector.events());
    // A synchronous handler gets the very same stream (through the invoker's plain-call road).
    EventCollector sync_collector(testing::Handling::synchronous);
    auto sync_streamed = syncify(invoker(model, common)->invoke("Hi", {.event_emitter = sync_collector.emitter()}));
    EXPECT_EQ(without_ids(comparable(sync_streamed)), without_ids(comparable(streamed))) << model;
    testing::expect_same_events(collector.events(), sync_collector.events());
    streamed_text = collector.text();
    return streamed;
  }

  static Json without_ids(Json output) {
    for (auto& item : output["outputs"])
      if (item["type"] == "citation") item["output"].erase("id");
    return output;
  }

  const RecordedRequest& last_request() {
    requests = server.requests();
    return requests.back();
  }

  testing::RecordingTracer tracer;
  FakeServer server;
  EventCollector events;
  std::string streamed_text;  // the response text the last both() streamed
  std::vector<RecordedRequest> requests;
};

TEST_F(ChatCompletionsCallTest, TextStandardAndStreamedGiveOneOutput) {
  // A standard reply after a UTF-8 byte-order mark reads as the stream, which has none.
  EXPECT_EQ(both(fake::kBomReplyModel).texts(), (std::vector<std::string>{"Chat chunks arrive in order."}));
  auto output = both("gpt-4o-mini");
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Chat chunks arrive in order."}));
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 21);
  EXPECT_EQ(streamed_text, "Chat chunks arrive in order.");
  // A streamed call asks for usage in its last chunk; a standard one sends no stream options.
  const Json& body = *last_request().json;
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(body["messages"], (Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "Hi"}}})}}})));
  EXPECT_FALSE(requests.front().json->contains("stream_options"));
  EXPECT_EQ(requests.front().json->value("stream", true), false);
}

TEST_F(ChatCompletionsCallTest, EveryReplyShapeStreamsToTheStandardOutput) {
  // Every shape with and without tools: tool calls reach the output only when the invoker has
  // tools, streamed as standard.
  for (const bool has_tools : {true, false}) {
    SCOPED_TRACE(has_tools ? "with tools" : "without tools");
    LMInvokerOptions plain;
    if (has_tools) plain.tools = {schema::LMTool(weather_tool()), schema::LMTool(time_tool())};
    LMInvokerOptions thinking = plain;
    thinking.thinking = true;
    const std::size_t kept = has_tools ? 1 : 0;
    {
      auto output = both("chat-choices", plain);
      EXPECT_EQ(output.texts(), (std::vector<std::string>{"First choice.", "Second choice."}));
    }
    {
      auto output = both("chat-refusal", plain);
      EXPECT_EQ(output.texts(), (std::vector<std::string>{"I can't help with that."}));
    }
    {
      // Without a response schema a JSON answer is just text.
      auto output = both("chat-structured", plain);
      EXPECT_EQ(output.texts(), (std::vector<std::string>{R"({"city": "Paris", "temperature": 21})"}));
      EXPECT_TRUE(output.structured_outputs().empty());
    }
    {
      auto output = both("chat-tools", thinking);
      ASSERT_EQ(output.thinkings().size(), 1u);
      EXPECT_EQ(output.thinkings()[0].thinking, "Two lookups are needed.");
      auto calls = output.tool_calls();
      ASSERT_EQ(calls.size(), 2 * kept);
      if (has_tools) {
        EXPECT_EQ(calls[0], (schema::ToolCall{.id = "call_fake_0001", .name = "get_weather", .args = {{"city", "Paris"}}}));
        // Interleaved fragments joined per index; "24" repaired to the integer the schema wants.
        EXPECT_EQ(calls[1], (schema::ToolCall{.id = "call_fake_0002", .name = "get_time", .args = {{"zone", "Europe/Paris"}, {"hours", 24}}}));
      }
      EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "tool_calls"}}));
    }
    {
      auto output = both("chat-no-args", plain);
      ASSERT_EQ(output.tool_calls().size(), kept);
      if (has_tools) {
        EXPECT_EQ(output.tool_calls().at(0).args, Json::object());
      }
    }
    {
      // Text, then one call in contiguous fragments.
      auto output = both("tool-call", plain);
      EXPECT_EQ(output.texts(), (std::vector<std::string>{fake::kChatToolPreamble}));
      auto calls = output.tool_calls();
      ASSERT_EQ(calls.size(), kept);
      if (has_tools) {
        EXPECT_EQ(calls[0], (schema::ToolCall{.id = fake::kChatToolCallId, .name = fake::kChatToolName, .args = {{"city", "Oslo"}}}));
      }
    }
    {
      auto output = both("chat-reasoning", thinking);
      EXPECT_EQ(output.thinkings().at(0).thinking, "Six times seven is forty-two.");
      EXPECT_EQ(output.text(), "The answer is 42.");
    }
    {
      // Thinking off: reasoning is dropped in both modes.
      auto output = both("chat-reasoning", plain);
      EXPECT_TRUE(output.thinkings().empty());
    }
    {
      auto output = both("chat-invalid-usage", plain);
      EXPECT_FALSE(output.token_usage);
      EXPECT_EQ(output.metadata["zintra.usage.status"], "invalid");
    }
  }
}

TEST_F(ChatCompletionsCallTest, StructuredOutputAndRawResponse) {
  const Json schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}, {"temperature", {{"type", "integer"}}}}}};
  auto output = syncify(invoker("chat-structured", {.response_schema = schema::ResponseSchema(schema)}, true)
                            ->invoke("Hi", {.event_emitter = events.emitter()}));
  ASSERT_EQ(output.structured_outputs().size(), 1u);
  EXPECT_EQ(std::get<Json>(output.structured_outputs()[0]), (Json{{"city", "Paris"}, {"temperature", 21}}));
  // A response schema never streams; the raw completion is kept when asked for.
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(output.metadata["raw_response"], fake::chat_completion("chat-structured"));
  EXPECT_EQ(last_request().json->at("response_format")["json_schema"]["name"], "response_schema");

  auto streamed = syncify(invoker("gpt-4o-mini", {}, true)->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_TRUE(streamed.metadata["raw_response"].is_array());
  EXPECT_FALSE(syncify(invoker("gpt-4o-mini")->invoke("Hi")).metadata.contains("raw_response"));
}

TEST_F(ChatCompletionsCallTest, StreamOptionsAreCompletedNotReplaced) {
  auto chat = invoker("gpt-4o-mini");
  syncify(chat->invoke("Hi", {.hyperparameters = Kwargs{{"stream_options", {{"include_usage", false}, {"x", 1}}}},
                              .event_emitter = events.emitter()}));
  EXPECT_EQ(last_request().json->at("stream_options"), (Json{{"include_usage", true}, {"x", 1}}));
  syncify(chat->invoke("Hi", {.hyperparameters = Kwargs{{"stream_options", {{"include_usage", false}}}}}));
  EXPECT_EQ(last_request().json->at("stream_options"), (Json{{"include_usage", false}}));
}

// What the official `openai` SDK sent for the same calls (the client layer's
// tests/data/openai_client/sdk_requests.json and, for richer conversations,
// tests/data/openai_chat_lm/sdk_requests.json; both written by scripts/sdk-check.sh).
Json sdk_body(const std::string& label, const char* fixture = "openai_client") {
  std::ifstream in(zintra_test_support::test_data_path(std::string(fixture) + "/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str()).at(label).at(0).at("json");
}

TEST_F(ChatCompletionsCallTest, RequestBodiesAreWhatTheOfficialSdkSends) {
  const LMInvokerOptions common{.tools = {schema::LMTool(weather_tool())}, .thinking = Json{{"effort", "high"}}};
  syncify(invoker("gpt-4o-mini", common)->invoke("Hi"));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create"));
  syncify(invoker("gpt-4o-mini", common)->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create (stream)"));

  // Inline image, audio and document parts beside an image URL, standard and streamed.
  auto url_image = std::make_shared<schema::URLAttachment>();
  url_image->url = "https://example.com/i.png";
  url_image->mime_type = "image/png";
  const std::vector<schema::Message> with_attachments = {schema::Message::user(std::vector<schema::MessageContent>{
      "Compare these.", attachment("PNGDATA", "a.png", "image/png", "png"), attachment("RIFFWAVE", "s.wav", "audio/wav", "wav"),
      attachment("%PDF-1.4", "doc.pdf", "application/pdf", "pdf"), url_image})};
  syncify(invoker("gpt-4o-mini")->invoke(with_attachments));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create (attachments)", "openai_chat_lm"));
  syncify(invoker("gpt-4o-mini")->invoke(with_attachments, {.event_emitter = events.emitter()}));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create (attachments, stream)", "openai_chat_lm"));

  // A tool round as the tool loop sends it back: the assistant's text, reasoning and call, then a
  // message holding the result and the user's next text.
  const std::vector<schema::Message> tool_round = {
      schema::Message::system("Be brief."),
      schema::Message::user("Weather in Paris?"),
      schema::Message::assistant(std::vector<schema::MessageContent>{
          schema::Thinking{.thinking = "A lookup is needed."}, "Checking.",
          schema::ToolCall{.id = "call_1", .name = "get_weather", .args = {{"city", "Paris"}}}}),
      schema::Message::user(std::vector<schema::MessageContent>{schema::ToolResult{.id = "call_1", .output = "Sunny"},
                                                                "And tomorrow?"}),
  };
  const LMInvokerOptions with_tool{.tools = {schema::LMTool(weather_tool())}};
  syncify(invoker("gpt-4o-mini", with_tool)->invoke(tool_round));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create (tool round)", "openai_chat_lm"));
  syncify(invoker("gpt-4o-mini", with_tool)->invoke(tool_round, {.event_emitter = events.emitter()}));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create (tool round, stream)", "openai_chat_lm"));

  // A response schema: the strict format (an invoker with one never streams).
  const Json schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  syncify(invoker("chat-structured", {.response_schema = schema::ResponseSchema(schema)})->invoke("Hi"));
  EXPECT_EQ(*last_request().json, sdk_body("chat.completions.create (response_format)", "openai_chat_lm"));
}

// The error a call raised, as the invoker's translation left it.
std::string error_class_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const exceptions::BaseRidiziradError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST_F(ChatCompletionsCallTest, ErrorsInRepliesAndStreamsAreClassifiedByTheirCode) {
  // A 200 reply or a chunk carrying an error mapping with code 429: a rate limit either way.
  EXPECT_EQ(error_class_of([&] { syncify(invoker("chat-error-body")->invoke("Hi")); }), "ProviderRateLimitError");
  EXPECT_EQ(error_class_of([&] { syncify(invoker("chat-error-body")->invoke("Hi", {.event_emitter = events.emitter()})); }),
            "ProviderRateLimitError");
  // A 503 reply and an SSE "error" event with code 503 are classified alike.
  const std::string standard = error_class_of([&] { syncify(invoker("chat-error-event")->invoke("Hi")); });
  EXPECT_EQ(standard, "ProviderOverloadedError");
  EXPECT_EQ(error_class_of([&] { syncify(invoker("chat-error-event")->invoke("Hi", {.event_emitter = events.emitter()})); }),
            standard);
  // A 503 of the service's error object after a UTF-8 byte-order mark is the 503 without it: the
  // same class and message, the provider's message read from the object, streamed or not.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    auto raised = [&](const char* model) { return raised_by_invoke(*invoker(model), stream); };
    const RaisedError plain = raised(fake::kServerErrorModel);
    EXPECT_EQ(plain.class_name, "ProviderOverloadedError");
    EXPECT_EQ(plain.provider_message, fake::kServerErrorMessage);
    EXPECT_EQ(raised(fake::kBomServerErrorModel), plain);
  }
}

TEST_F(ChatCompletionsCallTest, KeepsTheProviderContract) {
  const zintra_test_support::Reply limited =
      zintra_test_support::Reply::json(
          {{"error", {{"message", "Slow down."}, {"type", "requests"}, {"param", nullptr}, {"code", "rate_limit_exceeded"}}}},
          429)
          .with_header("retry-after", "0");
  fake::add_routes(server, "/contract", [&](zintra_test_support::Handler handler) {
    return testing::failing_every_other(limited, std::move(handler));
  });
  for (const bool stream : {false, true}) {
    testing::check_provider_contract<OpenAIChatCompletionsLMInvoker>(
        {.model_name = "chat-structured", .api_key = SecretStr("sk-test-key"), .base_url = server.url("/contract")},
        "openai.RateLimitError", stream);
  }
}

TEST_F(ChatCompletionsCallTest, ACutStreamIsAConnectionErrorNeverAnEmptySuccess) {
  EXPECT_EQ(error_class_of([&] { syncify(invoker("chat-cut")->invoke("Hi", {.event_emitter = events.emitter()})); }),
            "APIConnectionError");
  // The text that did arrive was streamed (so the road does not retry this attempt).
  EXPECT_EQ(events.text(), "Chat chunks arrive in ");
}

TEST_F(ChatCompletionsCallTest, AStreamEndingWithoutDoneButWithAFinishReasonSucceeds) {
  auto output = syncify(invoker("chat-no-done")->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_EQ(output.text(), "Chat chunks arrive in order.");
  EXPECT_EQ(output.finish_details, (Json{{"finish_reason", "stop"}}));
  EXPECT_TRUE(output.token_usage);
  EXPECT_EQ(events.text(), "Chat chunks arrive in order.");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
