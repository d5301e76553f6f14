// AnthropicLMInvoker: construction (client keyword arguments, capabilities, required and default
// configuration), the built-in request configuration as a table of cases, the adaptive-thinking
// lookup (also from inside a coroutine), all-or-nothing rebuilds, and message formatting of every
// content kind.
#include <gtest/gtest.h>

#include "anthropic_test_support.hpp"
#include "../lm_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
namespace fake = zintra_test_support::anthropic_fake;
using schema::MessageRole;
using schema::NativeTool;
using schema::NativeToolType;

zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "The weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

NativeTool skill(Json type, Json id, Json version = nullptr) {
  Kwargs kwargs;
  if (!type.is_null()) kwargs.set("type", type);
  if (!id.is_null()) kwargs.set("skill_id", id);
  if (!version.is_null()) kwargs.set("version", version);
  return NativeTool(NativeToolType::SKILL, kwargs);
}

const Json kCodeExecution = {{"type", "code_execution_20250825"}, {"name", "code_execution"}};
const Json kWebSearch = {{"type", "web_search_20260209"}, {"name", "web_search"}, {"allowed_callers", {"direct"}}};

// ---------------------------------------------------------------------------------------------
// Construction

TEST(AnthropicConstruction, ClientKeywordsCapabilitiesAndConfiguration) {
  auto invoker = OpenAnthropicInvoker::create(options_for(nullptr));
  EXPECT_EQ(invoker->client_kwargs(), Json({{"api_key", kTestKey}, {"timeout", 30.0}, {"max_retries", 0}, {"base_url", "http://127.0.0.1:9"}}));
  EXPECT_EQ(invoker->model_id(), "anthropic/claude-sonnet-4-5");
  const auto& info = AnthropicLMInvoker::info();
  EXPECT_EQ(info.class_name, "AnthropicLMInvoker");
  EXPECT_EQ(info.supported_attachments, (std::set{schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE}));
  EXPECT_EQ(info.supported_url_attachments, info.supported_attachments);
  EXPECT_EQ(info.supported_native_tools,
            (std::set{NativeToolType::CODE_INTERPRETER, NativeToolType::SKILL, NativeToolType::WEB_SEARCH}));
  EXPECT_FALSE(info.supports_assistant_attachments);
  EXPECT_EQ(invoker->default_config().values(), Json({{"cache_control", {{"type", "ephemeral"}}}}));
  EXPECT_EQ(invoker->builtin_config().values(), Json({{"betas", {"files-api-2025-04-14"}}}));

  // The model keyword arguments go over the invoker's own; the retry configuration keeps its timeout.
  auto options = options_for(nullptr);
  options.model_kwargs.set("max_retries", 3);
  options.model_kwargs.set("timeout", 5);
  options.common.retry_config = zintra_core::RetryConfig{.timeout = 12.0};
  auto tuned = OpenAnthropicInvoker::create(std::move(options));
  EXPECT_EQ(tuned->client_kwargs()["max_retries"], 3);
  EXPECT_EQ(tuned->client_kwargs()["timeout"], 5);
  EXPECT_EQ(tuned->retry_config().timeout, 12.0);

  // What every request carries: the required max_tokens, the default cache control unless the
  // call gives hyperparameters (an empty set too).
  auto system_and_user = std::vector<schema::Message>{message(MessageRole::SYSTEM, {std::string("Be brief.")}),
                                                      message(MessageRole::USER, {std::string("Hi")})};
  auto [_, defaults] = invoker->process_input(system_and_user, std::nullopt);
  EXPECT_EQ(defaults.values(), Json({{"system", "Be brief."},
                                     {"betas", {"files-api-2025-04-14"}},
                                     {"max_tokens", 2048},
                                     {"cache_control", {{"type", "ephemeral"}}}}));
  auto [__, empty] = invoker->process_input(system_and_user, Kwargs{});
  EXPECT_FALSE(empty.contains("cache_control"));
  EXPECT_EQ(empty.find("max_tokens"), Json(2048));
  auto [___, capped] = invoker->process_input(system_and_user, Kwargs{{"max_tokens", 512}});
  EXPECT_EQ(capped.find("max_tokens"), Json(512));
}

TEST(AnthropicConstruction, KeywordFormAndItsRefusals) {
  auto invoker = AnthropicLMInvoker::from_kwargs(
      {{"model_name", "claude-sonnet-4-6"}, {"api_key", "sk-ant-kw"}, {"model_kwargs", {{"base_url", "http://127.0.0.1:9"}}},
       {"default_hyperparameters", {{"temperature", 0.2}}}});
  EXPECT_EQ(invoker->model_name(), "claude-sonnet-4-6");
  EXPECT_EQ(invoker->default_config().values(), Json({{"temperature", 0.2}}));
  EXPECT_EQ(error_text([] { AnthropicLMInvoker::from_kwargs({{"model_name", "m"}, {"base_url", "x"}}); }),
            "AnthropicLMInvoker.__init__() got an unexpected keyword argument 'base_url'");
  EXPECT_THROW(AnthropicLMInvoker::from_kwargs({{"api_key", "k"}}), zintra_core::TypeError);

  // Capabilities the framework enforces: a refused native tool fails construction.
  for (auto tool : {NativeTool::image_generation()}) {
    auto options = options_for(nullptr);
    options.common.tools = {tool};
    EXPECT_EQ(error_text([&] { AnthropicLMInvoker::create(options); }),
              "Unsupported native tool type: 'image_generation'. Remove the native tool or use a model that supports it.");
  }
}

// ---------------------------------------------------------------------------------------------
// The built-in configuration

TEST(AnthropicConfiguration, BuiltInConfigurationTable) {
  struct Case {
    const char* name;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> schema;
    Json expected;
  };
  const Json schema_json = {{"title", "Answer"}, {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  Json web_search_with_callers = kWebSearch;
  web_search_with_callers["allowed_callers"] = {"code_execution_20250825"};
  web_search_with_callers["max_uses"] = 3;
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, {{"betas", {"files-api-2025-04-14"}}}},
      {"function and web search",
       {weather_tool(), NativeTool::web_search()},
       std::nullopt,
       {{"tools", {{{"name", "get_weather"}, {"description", "The weather of a city."}, {"input_schema", weather_tool().input_schema()}}, kWebSearch}},
        {"betas", {"files-api-2025-04-14"}}}},
      {"web search options keep their order",
       {NativeTool::web_search(Kwargs{{"allowed_callers", {"code_execution_20250825"}}, {"max_uses", 3}})},
       std::nullopt,
       {{"tools", {web_search_with_callers}}, {"betas", {"files-api-2025-04-14"}}}},
      {"skill brings the code interpreter",
       {skill("anthropic", "pptx")},
       std::nullopt,
       {{"container", {{"skills", {{{"type", "anthropic"}, {"skill_id", "pptx"}, {"version", "latest"}}}}}},
        {"tools", {kCodeExecution}},
        {"betas", {"files-api-2025-04-14", "skills-2025-10-02", "code-execution-2025-08-25"}}}},
      {"skill versions",
       {skill("custom", "skill_01", "1759178010641129"), skill("anthropic", "xlsx", "")},
       std::nullopt,
       {{"container", {{"skills", {{{"type", "custom"}, {"skill_id", "skill_01"}, {"version", "1759178010641129"}},
                                   {{"type", "anthropic"}, {"skill_id", "xlsx"}, {"version", "latest"}}}}}},
        {"tools", {kCodeExecution}},
        {"betas", {"files-api-2025-04-14", "skills-2025-10-02", "code-execution-2025-08-25"}}}},
      {"code interpreter named by its options",
       {NativeTool::code_interpreter(Kwargs{{"name", "runner"}})},
       std::nullopt,
       {{"tools", {{{"type", "code_execution_20250825"}, {"name", "runner"}}}}, {"betas", {"files-api-2025-04-14", "code-execution-2025-08-25"}}}},
      {"response schema as a forced tool",
       {},
       schema_json,
       {{"tools", {{{"name", "Answer"}, {"description", "Answer"}, {"input_schema", schema_json}}}},
        {"tool_choice", {{"type", "tool"}, {"name", "Answer"}}},
        {"betas", {"files-api-2025-04-14"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(nullptr);
    options.common.tools = c.tools;
    options.common.response_schema = c.schema;
    auto invoker = AnthropicLMInvoker::create(options);
    EXPECT_EQ(invoker->builtin_config().values(), c.expected) << invoker->builtin_config().values().dump(1);
    // A second build appends nothing more.
    const auto native = invoker->native_tools().size();
    invoker->set_response_schema(c.schema);
    EXPECT_EQ(invoker->native_tools().size(), native);
    EXPECT_EQ(invoker->builtin_config().values(), c.expected);
  }
}

TEST(AnthropicConfiguration, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<schema::LMTool> tools;
    bool with_schema;
    std::variant<bool, schema::ThinkingConfig, Json> thinking;
    std::string message;
  };
  const std::string conflict =
      "The `response_schema` parameter is not compatible with `tools` or `thinking`. Remove `response_schema`, or "
      "remove `tools` and `thinking`, then retry.";
  const std::string skill_type_public =
      "Invalid skill type 'public'. Must be one of: ['anthropic', 'custom']. Use 'anthropic' for Anthropic-published "
      "skills or 'custom' for your own deployed skills.";
  const std::string skill_id = "Skill id must be a non-empty value for skill tools. Provide a skill id and retry.";
  const std::vector<Case> cases = {
      {"schema and a native tool", {NativeTool::web_search()}, true, false, conflict},
      {"schema and thinking", {}, true, true, conflict},
      {"public skill, blank id: the type first", {skill("public", "  ")}, false, false, skill_type_public},
      {"skill without a type",
       {skill(nullptr, "pptx")},
       false,
       false,
       "Invalid skill type None. Must be one of: ['anthropic', 'custom']. Use 'anthropic' for Anthropic-published "
       "skills or 'custom' for your own deployed skills."},
      {"custom skill with a blank id", {skill("custom", "   ")}, false, false, skill_id},
      {"budget under the minimum",
       {},
       false,
       Json{{"enabled", true}, {"kwargs", {{"type", "enabled"}, {"budget_tokens", 1023}}}},
       "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least "
       "1024 and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(nullptr);
    options.common.tools = c.tools;
    if (c.with_schema) options.common.response_schema = Json{{"type", "object"}, {"properties", Json::object()}};
    options.common.thinking = c.thinking;
    EXPECT_EQ(error_text([&] { AnthropicLMInvoker::create(options); }), c.message);
  }
  // A schema with thinking off (whatever its settings) is accepted.
  auto options = options_for(nullptr);
  options.common.response_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  options.common.thinking = Json{{"enabled", false}, {"effort", "high"}, {"kwargs", {{"type", "enabled"}}}};
  EXPECT_EQ(AnthropicLMInvoker::create(options)->builtin_config().values().size(), 3u);
}

TEST(AnthropicConfiguration, AFailedChangeLeavesThePreviousConfiguration) {
  auto options = options_for(nullptr);
  options.common.tools = {weather_tool(), skill("anthropic", "pptx")};
  auto invoker = AnthropicLMInvoker::create(options);
  const Json before = invoker->builtin_config().values();
  const auto native_before = invoker->native_tools().size();
  ASSERT_EQ(native_before, 2u) << "the skill and its code interpreter";
  EXPECT_THROW(invoker->set_tools({skill("anthropic", "")}), exceptions::RidiziradValueError);
  EXPECT_EQ(invoker->builtin_config().values(), before);
  EXPECT_EQ(invoker->native_tools().size(), native_before);
  EXPECT_EQ(invoker->tools().size(), 1u);
  invoker->clear_tools();
  EXPECT_EQ(invoker->builtin_config().values(), Json({{"betas", {"files-api-2025-04-14"}}}));
  EXPECT_TRUE(invoker->native_tools().empty());
}

TEST(AnthropicConfiguration, ThinkingIsDecidedOnceFromTheModelRecord) {
  FakeServer server;
  fake::add_routes(server);
  struct Case {
    const char* name;
    std::string model;
    std::variant<bool, schema::ThinkingConfig, Json> thinking;
    Json expected_thinking;
    std::size_t lookups;
  };
  const std::vector<Case> cases = {
      {"adaptive model", fake::kAdaptiveModel, true, {{"type", "adaptive"}, {"display", "summarized"}}, 1},
      {"model without adaptive thinking", fake::kModel, true, {{"type", "enabled"}, {"budget_tokens", 1024}}, 1},
      {"unknown model: the lookup fails", fake::kMissingModel, true, {{"type", "enabled"}, {"budget_tokens", 1024}}, 1},
      {"type given: no lookup",
       fake::kAdaptiveModel,
       Json{{"enabled", true}, {"kwargs", {{"type", "enabled"}}}},
       {{"type", "enabled"}, {"budget_tokens", 1024}},
       0},
      {"budget of exactly the minimum",
       fake::kModel,
       Json{{"enabled", true}, {"kwargs", {{"type", "enabled"}, {"budget_tokens", 1024}}}},
       {{"type", "enabled"}, {"budget_tokens", 1024}},
       0},
      {"adaptive with a display of its own",
       fake::kModel,
       Json{{"enabled", true}, {"kwargs", {{"type", "adaptive"}, {"display", "omitted"}}}},
       {{"type", "adaptive"}, {"display", "omitted"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.request_count();
    zintra_core::logging::LogCapture logs;
    auto options = options_for(&server, c.model);
    options.common.thinking = c.thinking;
    auto invoker = AnthropicLMInvoker::create(options);
    EXPECT_EQ(invoker->builtin_config().find("thinking"), c.expected_thinking);
    invoker->set_tools({NativeTool::web_search()});  // a rebuild asks nothing again
    EXPECT_EQ(invoker->builtin_config().find("thinking"), c.expected_thinking);
    EXPECT_EQ(server.request_count() - before, c.lookups);
    EXPECT_EQ(logs.contains("Failed to check model adaptive thinking support: "), c.model == fake::kMissingModel);
  }
  // Effort travels beside thinking, never without it.
  auto options = options_for(&server);
  options.common.thinking = Json{{"enabled", true}, {"effort", "high"}, {"kwargs", {{"type", "enabled"}}}};
  EXPECT_EQ(AnthropicLMInvoker::create(options)->builtin_config().find("output_config"), Json({{"effort", "high"}}));
  options.common.thinking = Json{{"enabled", false}, {"effort", "high"}};
  auto off = AnthropicLMInvoker::create(options);
  EXPECT_FALSE(off->builtin_config().contains("thinking"));
  EXPECT_FALSE(off->builtin_config().contains("output_config"));
}

// A model record that lacks the capability (a model, API version or gateway that reports none):
// extended thinking, and a warning that names what the record lacks, not a bare key.
TEST(AnthropicConfiguration, AModelRecordWithoutTheCapabilityIsNamedInTheWarning) {
  const Json record = {{"type", "model"}, {"id", "claude-no-capabilities"}, {"display_name", "Claude (no capabilities)"},
                       {"created_at", "2025-02-19T00:00:00Z"}};
  Json partial = record;
  partial["id"] = "claude-partial-capabilities";
  partial["capabilities"] = {{"batch", {{"supported", true}}}, {"thinking", {{"supported", true}}}};
  FakeServer server;
  server.on("GET", "/v1/models/claude-no-capabilities",
            [&](const zintra_test_support::RecordedRequest&) { return zintra_test_support::Reply::json(record); });
  server.on("GET", "/v1/models/claude-partial-capabilities",
            [&](const zintra_test_support::RecordedRequest&) { return zintra_test_support::Reply::json(partial); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-no-capabilities",
       "Failed to check model adaptive thinking support: the model record of 'claude-no-capabilities' has no "
       "`capabilities` (looked for `capabilities.thinking.types.adaptive.supported`); extended thinking is used."},
      {"claude-partial-capabilities",
       "Failed to check model adaptive thinking support: the model record of 'claude-partial-capabilities' has no "
       "`capabilities.thinking.types` (looked for `capabilities.thinking.types.adaptive.supported`); extended thinking "
       "is used."},
  };
  for (const auto& [model, warning] : cases) {
    SCOPED_TRACE(model);
    zintra_core::logging::LogCapture logs;
    auto options = options_for(&server, model);
    options.common.thinking = true;
    auto invoker = AnthropicLMInvoker::create(options);
    EXPECT_EQ(invoker->builtin_config().find("thinking"), (Json{{"type", "enabled"}, {"budget_tokens", 1024}}));
    EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning), std::vector<std::string>{warning});
  }
}

TEST(AnthropicConfiguration, TheLookupWorksWhenTheInvokerIsBuiltInsideACoroutine) {
  FakeServer server;
  fake::add_routes(server);
  auto options = options_for(&server, fake::kAdaptiveModel);
  options.common.thinking = true;
  auto built = syncify([&]() -> zintra_core::Task<std::shared_ptr<AnthropicLMInvoker>> {
    co_return AnthropicLMInvoker::create(options);
  }());
  EXPECT_EQ(built->builtin_config().find("thinking"), Json({{"type", "adaptive"}, {"display", "summarized"}}));
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(AnthropicFormatting, SystemTextApart) {
  auto invoker = OpenAnthropicInvoker::create(options_for(nullptr));
  const auto user = message(MessageRole::USER, {std::string("Hi there!")});
  const Json user_block = {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Hi there!"}}}}};
  struct Case {
    const char* name;
    std::vector<schema::Message> messages;
    Json system;
    Json formatted;
  };
  const std::vector<Case> cases = {
      // Json::array for one block: `{user_block}` alone is a copy of the block to clang, a list to GCC.
      {"system and user", {message(MessageRole::SYSTEM, {std::string("Be brief.")}), user}, {{"system", "Be brief."}}, Json::array({user_block})},
      {"system alone", {message(MessageRole::SYSTEM, {std::string("Hi there!")})}, Json::object(), Json::array({user_block})},
      {"empty system text", {message(MessageRole::SYSTEM, {std::string("")}), user}, Json::object(), Json::array({user_block})},
      {"no system", {user, user}, Json::object(), {user_block, user_block}},
      {"system not first",
       {user, message(MessageRole::SYSTEM, {std::string("Late.")})},
       Json::object(),
       {user_block, {{"role", "system"}, {"content", {{{"type", "text"}, {"text", "Late."}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rest, config] = invoker->handle_system_message(c.messages);
    EXPECT_EQ(config.values(), c.system);
    EXPECT_EQ(invoker->format_messages(rest), c.formatted);
  }
}

TEST(AnthropicFormatting, EveryContentKind) {
  auto invoker = OpenAnthropicInvoker::create(options_for(nullptr));
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file_011", "anthropic");
  uploaded->mime_type = "application/pdf";
  auto url_image = std::make_shared<schema::URLAttachment>();
  url_image->url = "https://example.com/cat.jpg";
  url_image->mime_type = "image/jpeg";
  auto url_pdf = std::make_shared<schema::URLAttachment>();
  url_pdf->url = "https://example.com/report.pdf";
  url_pdf->mime_type = "application/pdf";
  const std::vector<schema::Message> messages = {
      message(MessageRole::USER, {std::string("Look:"), attachment("\x89PNG", "image/png"), attachment("plain", "text/plain"),
                                  uploaded, url_image, url_pdf}),
      message(MessageRole::ASSISTANT,
              {schema::Thinking{.thinking = "Let me check.", .type = "thinking", .data = "sig=="},
               schema::Thinking{.type = "redacted_thinking", .data = "abc"},
               schema::ToolCall{.id = "toolu_1", .name = "get_weather", .args = {{"city", "Paris"}}}}),
      message(MessageRole::USER, {schema::ToolResult{.id = "toolu_1", .output = "Sunny"}}),
      // Another provider's reasoning has no block here; a message left without blocks goes too.
      message(MessageRole::ASSISTANT, {schema::Thinking{.thinking = "Hmm", .type = "reasoning"}}),
      message(MessageRole::USER, {std::string("Thanks")}),
  };
  const Json expected = {
      {{"role", "user"},
       {"content",
        {{{"type", "text"}, {"text", "Look:"}},
         {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw=="}}}},
         {{"type", "document"}, {"source", {{"type", "base64"}, {"media_type", "text/plain"}, {"data", "cGxhaW4="}}}},
         {{"type", "document"}, {"source", {{"type", "file"}, {"file_id", "file_011"}}}},
         {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://example.com/cat.jpg"}}}},
         {{"type", "document"}, {"source", {{"type", "url"}, {"url", "https://example.com/report.pdf"}}}}}}},
      {{"role", "assistant"},
       {"content",
        {{{"type", "thinking"}, {"thinking", "Let me check."}, {"signature", "sig=="}},
         {{"type", "redacted_thinking"}, {"data", "abc"}},
         {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}}},
      {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "Sunny"}}}}},
      {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Thanks"}}}}},
  };
  EXPECT_EQ(invoker->format_messages(messages), expected);
  EXPECT_EQ(error_text([&] { invoker->format_messages({message(MessageRole::USER, {attachment("x", "image")})}); }),
            "not enough values to unpack (expected 2, got 1)");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
