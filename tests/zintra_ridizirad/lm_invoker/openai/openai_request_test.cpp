// OpenAILMInvoker before any call: construction and client keyword arguments, the built-in request
// configuration, and the formatting of messages into Responses input items.
#include <gtest/gtest.h>

#include "openai_test_support.hpp"
#include "zintra_clients/openai/client.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using schema::MessageRole;
using schema::NativeTool;
using zintra_core::SecretStr;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Compared as a whole with the captured log text, so a change of wording or punctuation in the
// invoker has to be made here too.
constexpr const char* kImageWarning =
    "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
    "`NativeTool.image_generation()` to the `tools` parameter instead.";
constexpr const char* kDataStoreWarning =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
    "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";
// The one text expected from both ways of handing over a store, the deprecated option and the
// data-store tool.
constexpr const char* kDataStoreMessage =
    "Data stores must have provider type `openai` for this model. Use an OpenAI data store and retry.";

// The default provider passes the invoker's check; the refusal tests pass "google" to fail it.
schema::AttachmentStore store(std::string id, std::string provider = "openai") {
  return schema::AttachmentStore{.id = std::move(id), .provider = std::move(provider)};
}

// The comparison adds 1 or 0, so the result is the number of tools of that type. Tests use it to
// tell one tool from a duplicate.
int count_type(const std::vector<NativeTool>& tools, schema::NativeToolType type) {
  int n = 0;
  for (const auto& tool : tools) n += tool.type == type;
  return n;
}

// ---- Construction -------------------------------------------------------------------------------

TEST(OpenAIConstruction, ModelIdPathAndClientKeywordPrecedence) {
  // The path is empty when the base URL is the public API's own, even with extra slashes at its
  // end; for another host it is the URL as given, its closing slash included.
  struct Case {
    std::string base_url;
    std::optional<std::string> path;
  };
  for (const Case& c : std::vector<Case>{{"https://api.openai.com/v1", std::nullopt},
                                         {"https://api.openai.com/v1//", std::nullopt},
                                         {"http://localhost:8000/v1/", "http://localhost:8000/v1/"}}) {
    auto options = options_for("gpt-x");
    options.base_url = c.base_url;
    // Four of these keys collide with values the invoker sets itself and must lose; organization
    // collides with none and must get through.
    options.model_kwargs = Kwargs{{"timeout", 5}, {"max_retries", 9}, {"api_key", "other"}, {"base_url", "x"},
                                  {"organization", "org-1"}};
    auto invoker = OpenHooksInvoker::create(std::move(options));
    EXPECT_EQ(invoker->parsed_model_id().path, c.path) << c.base_url;
    EXPECT_EQ(invoker->model_name(), "gpt-x");
    EXPECT_EQ(invoker->model_provider(), "openai");
    // Equality over the whole object also catches an extra or a lost key. The timeout is 30.0 and
    // not 5, the retries are 0 and not 9, and the base URL reaches the client as written, doubled
    // slash and all.
    EXPECT_EQ(invoker->client_kwargs(), (Json{{"timeout", 30.0},
                                              {"max_retries", 0},
                                              {"api_key", "sk-test-key"},
                                              {"base_url", c.base_url},
                                              {"organization", "org-1"}}))
        << c.base_url;
  }
  // No key: left to the client library (OPENAI_API_KEY); a custom retry timeout reaches the client.
  auto options = options_for();
  options.api_key.reset();
  zintra_core::RetryConfig retry;
  // The timeout of the retry configuration takes the place of the 30 seconds seen above.
  retry.timeout = 90.0;
  options.common.retry_config = retry;
  auto invoker = OpenHooksInvoker::create(std::move(options));
  EXPECT_TRUE(invoker->client_kwargs()["api_key"].is_null());
  EXPECT_EQ(invoker->client_kwargs()["timeout"], 90.0);
}

TEST(OpenAIConstruction, EphemeralClientIsNotRetainedAndPersistentOneIs) {
  // No lifecycle is set here, so this also fixes that the default is the ephemeral one.
  auto ephemeral = OpenAILMInvoker::create(options_for());
  try {
    // Construction succeeds without complaint; it is asking for the client that raises.
    ephemeral->client();
    FAIL() << "no error";
  } catch (const exceptions::RidiziradRuntimeError& error) {
    EXPECT_STREQ(error.what(),
                 "client is not available in ephemeral mode; no client is retained between calls. Use a persistent "
                 "client lifecycle and retry.");
  }
  auto options = options_for();
  options.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  auto persistent = OpenAILMInvoker::create(std::move(options));
  auto client = persistent->client();
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->base_url(), "https://api.openai.com/v1");
  // Comparing the pointers shows that the second call hands out the retained client and does not
  // build another.
  EXPECT_EQ(persistent->client(), client);
}

TEST(OpenAIConstruction, DeprecatedImageGenerationAddsOneToolAndWarnsOnEveryBuild) {
  // The capture has to stand before create, since the warning is logged during construction.
  LogCapture logs;
  auto options = options_for();
  options.image_generation = true;
  auto invoker = OpenAILMInvoker::create(std::move(options));
  EXPECT_EQ(count_type(invoker->native_tools(), schema::NativeToolType::IMAGE_GENERATION), 1);
  EXPECT_EQ(logs.texts(Level::warning), std::vector<std::string>{kImageWarning});
  // Clearing the tools builds the configuration again, and the flag is still set: the image tool
  // comes back and a second warning is logged, two in all.
  invoker->clear_tools();
  EXPECT_EQ(count_type(invoker->native_tools(), schema::NativeToolType::IMAGE_GENERATION), 1);
  EXPECT_EQ(logs.texts(Level::warning).size(), 2u);
  // With an image tool given explicitly, the flag must not add another. The one left has to be the
  // caller's, which its quality setting proves.
  invoker->set_tools({NativeTool::image_generation(Kwargs{{"quality", "low"}})});
  ASSERT_EQ(count_type(invoker->native_tools(), schema::NativeToolType::IMAGE_GENERATION), 1);
  EXPECT_EQ(builtin_tools(*invoker), (Json::array({{{"type", "image_generation"}, {"quality", "low"}}})));
}

TEST(OpenAIConstruction, DeprecatedDataStoresAndTheirProviderCheck) {
  {
    // Each block has its own capture, so the warnings of one construction do not count in the
    // next.
    LogCapture logs;
    auto options = options_for();
    // Without a store in it, the deprecated option is treated as not used: no warning and no tool.
    options.data_stores = {};
    auto invoker = OpenAILMInvoker::create(std::move(options));
    EXPECT_TRUE(logs.texts(Level::warning).empty());
    EXPECT_TRUE(invoker->native_tools().empty());
  }
  {
    // A data-store tool among the tools wins; only its stores are checked.
    LogCapture logs;
    auto options = options_for();
    // This store has a provider that would be refused, yet construction succeeds because the tool
    // given below takes its place. The deprecation warning is still logged, as the option was
    // used.
    options.data_stores = {store("vs_old", "google")};
    options.common.tools = {NativeTool::data_store({store("vs_new")})};
    auto invoker = OpenAILMInvoker::create(std::move(options));
    EXPECT_EQ(logs.texts(Level::warning), std::vector<std::string>{kDataStoreWarning});
    EXPECT_EQ(builtin_tools(*invoker), (Json::array({{{"type", "file_search"}, {"vector_store_ids", {"vs_new"}}}})));
  }
  // The first round hands the store over in the deprecated option, the second in a data-store
  // tool; both must end in the same text.
  for (bool through_tools : {false, true}) {
    auto options = options_for();
    if (through_tools) {
      options.common.tools = {NativeTool::data_store({store("vs_1", "google")})};
    } else {
      options.data_stores = {store("vs_1", "google")};
    }
    try {
      // The refusal comes from create itself, so no invoker with a foreign store ever exists.
      OpenAILMInvoker::create(std::move(options));
      FAIL() << "no error";
    } catch (const exceptions::RidiziradValueError& error) {
      EXPECT_STREQ(error.what(), kDataStoreMessage);
    }
  }
}

TEST(OpenAIConstruction, SetDataStoresReplacesEveryDataStoreToolAllOrNothing) {
  auto options = options_for();
  // The data-store tool stands first on purpose: after the replacement web search comes first and
  // the new store last, so the old tool is removed and the new one appended, not swapped in place.
  options.common.tools = {NativeTool::data_store({store("vs_tool")}), NativeTool::web_search()};
  auto invoker = OpenAILMInvoker::create(std::move(options));
  invoker->set_data_stores({store("vs_a")});
  EXPECT_EQ(builtin_tools(*invoker), (Json::array({{{"type", "web_search"}}, {{"type", "file_search"}, {"vector_store_ids", {"vs_a"}}}})));
  // A refused store leaves the stores, the tools and the configuration as they were.
  const Json before = builtin_tools(*invoker);
  // The provider check has to come before the first change of state. If the stores were assigned
  // first, the checks below would find vs_b or an emptied list.
  EXPECT_THROW(invoker->set_data_stores({store("vs_b", "google")}), exceptions::RidiziradValueError);
  EXPECT_EQ(builtin_tools(*invoker), before);
  // Stops the test on a wrong size, since the next line reads the first element.
  ASSERT_EQ(invoker->data_stores().size(), 1u);
  EXPECT_EQ(invoker->data_stores()[0].id, "vs_a");
  // Started this late so that the earlier calls, which did pass stores, leave no warning in it.
  LogCapture logs;
  // An empty list takes the data-store tool away and keeps the others, and brings no deprecation
  // warning.
  invoker->set_data_stores({});
  EXPECT_EQ(builtin_tools(*invoker), (Json::array({{{"type", "web_search"}}})));
  EXPECT_TRUE(logs.texts(Level::warning).empty());
}

TEST(OpenAIConstruction, KeywordConstructionAndItsRefusals) {
  // The keyword road takes plain values: the tool is named by a string and thinking is a bare
  // bool. The model id is then the provider and the name joined by a slash.
  auto invoker = OpenAILMInvoker::from_kwargs(Kwargs{{"model_name", "gpt-4.1"},
                                                     {"api_key", "sk-kw"},
                                                     {"model_kwargs", {{"organization", "org-9"}}},
                                                     {"thinking", true},
                                                     {"tools", {"web_search"}}});
  EXPECT_EQ(invoker->model_id(), "openai/gpt-4.1");
  EXPECT_TRUE(invoker->thinking().enabled);
  EXPECT_EQ(builtin_tools(*invoker), (Json::array({{{"type", "web_search"}}})));
  try {
    // A request parameter such as temperature is not a constructor argument. It is refused by name
    // and not passed on in silence.
    OpenAILMInvoker::from_kwargs(Kwargs{{"model_name", "m"}, {"temperature", 0.2}});
    FAIL() << "no error";
  } catch (const zintra_core::TypeError& error) {
    EXPECT_STREQ(error.what(), "OpenAILMInvoker.__init__() got an unexpected keyword argument 'temperature'");
  }
  // A native tool the class does not support is the base construction's refusal.
  auto options = options_for();
  options.common.tools = {NativeTool::skill(std::nullopt, {.skill_id = "s1", .type = "custom"})};
  try {
    OpenAILMInvoker::create(std::move(options));
    FAIL() << "no error";
  } catch (const exceptions::RidiziradValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported native tool type: 'skill'. Remove the native tool or use a model that supports it.");
  }
}

TEST(OpenAIConstruction, WhenSeveralConditionsFailTheEarliestCheckSpeaks) {
  // The base construction checks the schema, then thinking, then the native tool types; the
  // data-store provider check runs last, in the configuration build.
  const std::string bad_tool =
      "Unsupported native tool type: 'skill'. Remove the native tool or use a model that supports it.";
  // The flags switch on one fault each; the store with the wrong provider has none because it is
  // present in all rows.
  struct Case {
    const char* name;
    bool bad_schema, bad_thinking, unsupported_tool;
    std::string expected;  // a prefix of the error's text
  };
  // From row to row the fault that was reported last is taken out, so the next check in line must
  // speak. If two checks changed places, at least one row would get the other's message.
  const std::vector<Case> cases = {
      {"all four", true, true, true, "Invalid response schema: "},
      {"thinking, tool and store", false, true, true, "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]."},
      {"tool and store", false, false, true, bad_tool},
      {"store alone", false, false, false, kDataStoreMessage},
  };
  for (const auto& c : cases) {
    auto options = options_for();
    options.data_stores = {store("vs_1", "google")};
    // "answer" is not a type that JSON Schema knows, which makes the schema itself invalid.
    if (c.bad_schema) options.common.response_schema = schema::ResponseSchema(Json{{"type", "answer"}});
    // A JSON string is neither a bool, a configuration nor a mapping, the three forms the expected
    // message names.
    if (c.bad_thinking) options.common.thinking = Json("high");
    if (c.unsupported_tool) options.common.tools = {NativeTool::skill(std::nullopt, {.skill_id = "s1", .type = "custom"})};
    try {
      OpenAILMInvoker::create(std::move(options));
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const exceptions::BaseRidiziradError& error) {
      // Compares just the leading part, because the schema error goes on with details after its
      // prefix. A text shorter than the expected one is taken whole and so does not match.
      EXPECT_EQ(std::string(error.what()).substr(0, c.expected.size()), c.expected) << c.name << ": " << error.what();
    }
  }
}

// ---- The built-in configuration -----------------------------------------------------------------

zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "Weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

TEST(OpenAIConfig, BuiltinConfigurationCases) {
  // A token function in place of a fixed token. The row that uses it expects a null authorization,
  // so the built configuration carries a placeholder and not the "t" returned here.
  auto token_fn = schema::McpAuthFunction([](const Kwargs&) -> zintra_core::Task<std::string> { co_return "t"; });
  struct Case {
    const char* name;
    // The given order matters: function tools are expected before native ones, even where the row
    // lists web search first.
    std::vector<schema::LMTool> tools;
    // Left out or false, thinking adds nothing to the configuration. Where both are given, the
    // effort field beats the keyword ("high" over "low"), while a summary keyword beats the
    // default ("auto" over "detailed").
    std::variant<bool, schema::ThinkingConfig, Json> thinking = false;
    Json expected;  // the configuration's JSON values, "tools" written as their entries
  };
  // Extra parameters do not win everywhere. For a data store they replace the ids, for the code
  // interpreter the container, for an MCP server the default approval "never"; but the server
  // label "x" loses to the server's own name "docs". An empty list of allowed tools is left out
  // and not sent as an empty list. The code interpreter also adds an include entry, so that its
  // outputs come back.
  const std::vector<Case> cases = {
      {"nothing", {}, false, Json::object()},
      {"function tools before native ones",
       {NativeTool::web_search(), weather_tool()},
       false,
       {{"tools",
         {{{"type", "function"}, {"name", "get_weather"}, {"description", "Weather of a city."},
           {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}},
          {{"type", "web_search"}}}}}},
      {"code interpreter",
       {NativeTool::code_interpreter()},
       false,
       {{"tools", {{{"type", "code_interpreter"}, {"container", {{"type", "auto"}}}}}}, {"include", {"code_interpreter_call.outputs"}}}},
      {"code interpreter container kept",
       {NativeTool::code_interpreter(Kwargs{{"container", "cntr_1"}})},
       false,
       {{"tools", {{{"type", "code_interpreter"}, {"container", "cntr_1"}}}}, {"include", {"code_interpreter_call.outputs"}}}},
      {"mcp server without allowed tools",
       {NativeTool::mcp_server("https://mcp.example/sse", "docs", std::vector<std::string>{}, Kwargs{{"server_label", "x"}})},
       false,
       {{"tools", {{{"server_label", "docs"}, {"type", "mcp"}, {"server_url", "https://mcp.example/sse"}, {"require_approval", "never"}}}}}},
      {"mcp server with allowed tools and approval",
       {NativeTool::mcp_server("https://mcp.example/sse", "docs", std::vector<std::string>{"search"},
                               Kwargs{{"require_approval", "always"}})},
       false,
       {{"tools",
         {{{"require_approval", "always"}, {"type", "mcp"}, {"server_label", "docs"}, {"server_url", "https://mcp.example/sse"},
           {"allowed_tools", {"search"}}}}}}},
      {"mcp connector with a token and without auth",
       {NativeTool::mcp_connector("connector_gmail", "gmail", std::string("tok")), NativeTool::mcp_connector("c2", "cal")},
       false,
       {{"tools",
         {{{"type", "mcp"}, {"server_label", "gmail"}, {"connector_id", "connector_gmail"}, {"authorization", "tok"},
           {"require_approval", "never"}},
          {{"type", "mcp"}, {"server_label", "cal"}, {"connector_id", "c2"}, {"require_approval", "never"}}}}}},
      {"mcp connector with a token function: resolved per request",
       {NativeTool::mcp_connector("c3", "drive", token_fn)},
       false,
       {{"tools",
         {{{"type", "mcp"}, {"server_label", "drive"}, {"connector_id", "c3"}, {"authorization", nullptr},
           {"require_approval", "never"}}}}}},
      {"data store extra params replace the ids",
       {NativeTool::data_store({store("vs_1")}, Kwargs{{"vector_store_ids", {"vs_x"}}, {"max_num_results", 3}})},
       false,
       {{"tools", {{{"type", "file_search"}, {"vector_store_ids", {"vs_x"}}, {"max_num_results", 3}}}}}},
      {"thinking on", {}, true, {{"reasoning", {{"summary", "detailed"}}}}},
      {"thinking with effort and keywords",
       {},
       schema::ThinkingConfig({.enabled = true, .effort = "high", .kwargs = {{"summary", "auto"}, {"effort", "low"}}}),
       {{"reasoning", {{"summary", "auto"}, {"effort", "high"}}}}},
      {"thinking off ignores the effort", {}, schema::ThinkingConfig({.enabled = false, .effort = "high"}), Json::object()},
  };
  for (const auto& c : cases) {
    auto options = options_for();
    options.common.tools = c.tools;
    options.common.thinking = c.thinking;
    auto invoker = OpenAILMInvoker::create(std::move(options));
    Json got = invoker->builtin_config().values();
    // The tool entries are read through the helper and put first, then the other values are merged
    // in after them, which gives the order the expected objects are written in.
    if (invoker->builtin_config().contains("tools")) {
      Json with_tools = {{"tools", builtin_tools(*invoker)}};
      with_tools.update(got);
      got = with_tools;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // Keys are compared as a list, so their order counts as well as their presence: tools before
    // include, for example. A row that expects an empty object demands an empty list.
    EXPECT_EQ(invoker->builtin_config().keys(), [&] {
      std::vector<std::string> keys;
      for (const auto& [key, value] : c.expected.items()) keys.push_back(key);
      return keys;
    }()) << c.name;
  }
}

TEST(OpenAIConfig, ResponseFormatIsStrictAndTheSchemaNeverRewrittenTwice) {
  // Input chosen to need each strict rewrite: a property missing from required, a nullable one
  // with a default, and a nested definition that has neither required nor additionalProperties.
  Json schema = {{"title", "Answer"},
                 {"type", "object"},
                 {"properties", {{"city", {{"type", "string"}}}, {"note", {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}, {"default", nullptr}}}}},
                 {"required", {"city"}},
                 {"$defs", {{"Place", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}}}};
  auto options = options_for();
  options.common.response_schema = schema::ResponseSchema(schema);
  auto invoker = OpenAILMInvoker::create(std::move(options));
  // In the strict form, note loses its null alternative and its default and becomes a plain
  // string, required grows from city to city and note, and additionalProperties false is set both
  // at the top and inside Place. The schema's title gives the format its name.
  const Json expected = {
      {"format",
       {{"type", "json_schema"},
        {"name", "Answer"},
        {"strict", true},
        {"schema",
         {{"title", "Answer"},
          {"type", "object"},
          {"properties", {{"city", {{"type", "string"}}}, {"note", {{"type", "string"}}}}},
          {"required", {"city", "note"}},
          {"$defs",
           {{"Place", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}, {"additionalProperties", false}}}}},
          {"additionalProperties", false}}}}}};
  EXPECT_EQ(invoker->builtin_config().find("text"), expected);
  // Changing the tools builds the configuration again. The format must come out the same, which
  // would not hold if the strict form were fed through a rewrite that alters it further.
  invoker->set_tools({NativeTool::web_search()});
  EXPECT_EQ(invoker->builtin_config().find("text"), expected);
  // A model class is named by its schema's title; an empty mapping sends no format.
  invoker->set_response_schema(weather_model());
  EXPECT_EQ((*invoker->builtin_config().find("text"))["format"]["name"], "Weather");
  invoker->set_response_schema(Json::object());
  EXPECT_FALSE(invoker->builtin_config().contains("text"));
  // The Responses API refuses a format without a name: an untitled schema gets a fixed one.
  for (const Json& untitled : {Json{{"type", "object"}}, Json{{"title", ""}, {"type", "object"}}}) {
    invoker->set_response_schema(untitled);
    EXPECT_EQ((*invoker->builtin_config().find("text"))["format"]["name"], "response_schema") << untitled.dump();
  }
}

// ---- Message formatting -------------------------------------------------------------------------

schema::ToolCall call(std::string id, Json args = Json::object()) {
  // The tool name is fixed, so the tests tell calls apart by id. Without arguments the value is an
  // empty object, not null.
  return schema::ToolCall{.id = std::move(id), .name = "get_weather", .args = std::move(args)};
}

TEST(OpenAIFormatting, SystemMessageBecomesInstructions) {
  auto invoker = OpenHooksInvoker::create(options_for());
  auto system = message(MessageRole::SYSTEM, {std::string("Be brief.")});
  auto user = message(MessageRole::USER, {std::string("Hi")});
  {
    // The system text moves into the configuration and its message leaves the list, so it is not
    // sent twice.
    auto [messages, config] = invoker->handle_system_message({system, user});
    EXPECT_EQ(config.values(), (Json{{"instructions", "Be brief."}}));
    EXPECT_EQ(invoker->format_messages(messages), (Json::array({{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "Hi"}}}}}})));
  }
  {
    // With nothing but a system message there would be no input left, so its text goes out as the
    // user's turn and no instructions are set.
    auto [messages, config] = invoker->handle_system_message({system});
    EXPECT_TRUE(config.empty());
    EXPECT_EQ(invoker->format_messages(messages),
              (Json::array({{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "Be brief."}}}}}})));
  }
  {
    // An empty system text gives neither instructions nor an input item; the message is dropped
    // and the user's remains.
    auto [messages, config] = invoker->handle_system_message({message(MessageRole::SYSTEM, {std::string("")}), user});
    EXPECT_TRUE(config.empty());
    EXPECT_EQ(messages.size(), 1u);
  }
}

TEST(OpenAIFormatting, RolesItemsAndMixedMessages) {
  auto invoker = OpenHooksInvoker::create(options_for());
  // The line break inside the text matters: the reasoning item below keeps both lines in a single
  // summary entry.
  const schema::Thinking thinking{.id = "rs_1", .thinking = "Step one.\nStep two."};
  const schema::ToolResult result{.id = "call_1", .output = "18 C"};
  // The call's id travels as call_id, and the arguments are JSON text, so an empty object becomes
  // the two-character string {} and not a nested object.
  const Json function_call = {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "get_weather"}, {"arguments", "{}"}};
  const Json reasoning = {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", {{{"text", "Step one.\nStep two."}, {"type", "summary_text"}}}}};
  // Shares call_id with the function call above, which is how a result is matched to its call.
  const Json output = {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "18 C"}};
  struct Case {
    const char* name;
    std::vector<schema::Message> messages;
    Json expected;
  };
  // Text parts are typed by role: output_text for the assistant, input_text for user and system.
  // Called directly, format_messages leaves a system message in the list, as moving it out is the
  // work of handle_system_message. In the mixed turn four parts give four items: the function call
  // between the two texts splits them into separate assistant messages. A message without content
  // adds no item.
  const std::vector<Case> cases = {
      {"assistant text, user text, system text later",
       {message(MessageRole::ASSISTANT, {std::string("a")}), message(MessageRole::USER, {std::string("u")}),
        message(MessageRole::SYSTEM, {std::string("s")})},
       {{{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "a"}}}}},
        {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "u"}}}}},
        {{"role", "system"}, {"content", {{{"type", "input_text"}, {"text", "s"}}}}}}},
      {"thinking then tool call: top-level items",
       {message(MessageRole::ASSISTANT, {thinking, call("call_1")})},
       {reasoning, function_call}},
      {"two tool results", {message(MessageRole::USER, {result, result})}, {output, output}},
      {"empty message", {message(MessageRole::USER, {})}, Json::array()},
      // A model turn of text, reasoning and a tool call (the tool loop sends such turns back):
      // the text stays a role message, the items stand beside it in order.
      {"mixed turn",
       {message(MessageRole::ASSISTANT, {thinking, std::string("Let me look."), call("call_1"), std::string("Done?")})},
       {reasoning,
        {{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "Let me look."}}}}},
        function_call,
        {{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "Done?"}}}}}}},
      {"user text beside a result",
       {message(MessageRole::USER, {result, std::string("And tomorrow?")})},
       {output, {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "And tomorrow?"}}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoker->format_messages(c.messages), c.expected) << c.name;
}

TEST(OpenAIFormatting, ToolCallArgumentsAreJsonDumpsText) {
  auto invoker = OpenHooksInvoker::create(options_for());
  // The keys are added out of alphabetical order, city, mood, days, and the expected text has them
  // in just that order, so insertion order must survive the dump.
  Json args = Json::object();
  args["city"] = "Z\xc3\xbcrich";
  // A character beyond the 16-bit range: its four UTF-8 bytes must come out as the surrogate pair
  // d83d and de00, while the two bytes of the letter above become the single escape 00fc.
  args["mood"] = "\xf0\x9f\x98\x80";
  args["days"] = Json::array({1, 2.5});
  // Two calls in one message give two top-level items. The second has no arguments and still needs
  // the text {}, not an empty string.
  Json formatted = invoker->format_messages({message(MessageRole::ASSISTANT, {call("c", args), call("d")})});
  // Besides the ASCII escapes, the spaces after commas and colons are part of the expected text,
  // and the integer 1 must not turn into 1.0.
  EXPECT_EQ(formatted[0]["arguments"], "{\"city\": \"Z\\u00fcrich\", \"mood\": \"\\ud83d\\ude00\", \"days\": [1, 2.5]}");
  EXPECT_EQ(formatted[1]["arguments"], "{}");
}

TEST(OpenAIFormatting, Attachments) {
  auto invoker = OpenHooksInvoker::create(options_for());
  auto png = attachment("\x89PNG", "image/png", "a.png");
  // One setting that should be kept and one that must lose: detail is the caller's choice, but the
  // part's type follows from the MIME type.
  png->with_kwargs(schema::ModelProvider::OPENAI, {{"detail", "low"}, {"type", "input_file"}});
  auto pdf = attachment("%PDF-1.4", "application/pdf", "doc.pdf");
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file-1", "openai");
  // This detail is expected to be absent from the result, where an uploaded file is sent by its id
  // and nothing else.
  uploaded->with_kwargs(schema::ModelProvider::OPENAI, {{"detail", "high"}});
  auto url_image = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://example.com/cat.jpg", .mime_type = "image/jpeg"});
  // The same kind of image as the one before, with the detail set through the provider
  // configuration of the constructor and not through with_kwargs.
  auto url_image_detail = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://example.com/dog.jpg", .mime_type = "image/jpeg", .provider_config = {{"openai", {{"detail", "high"}}}}});
  auto url_text = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://example.com/notes.txt", .mime_type = "text/plain"});
  Json formatted = invoker->format_messages(
      {message(MessageRole::USER, {png, pdf, uploaded, url_image, url_image_detail, url_text})});
  // Six attachments in one message share one content list, so there is a single input item. The
  // test stops here if not, as the lines below index into it.
  ASSERT_EQ(formatted.size(), 1u);
  const Json& parts = formatted[0]["content"];
  // The type input_file given above is overruled by input_image, and the low detail stays.
  EXPECT_EQ(parts[0], (Json{{"detail", "low"}, {"type", "input_image"}, {"image_url", png->to_data_url()}}));
  // A reverse search limited to position 0 is a test for a prefix: the data URL must name the MIME
  // type and the encoding.
  EXPECT_EQ(parts[0]["image_url"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // A document is sent as file data with its file name and has no detail member.
  EXPECT_EQ(parts[1], (Json{{"type", "input_file"}, {"file_data", pdf->to_data_url()}, {"filename", "doc.pdf"}}));
  EXPECT_EQ(parts[2], (Json{{"type", "input_file"}, {"file_id", "file-1"}}));
  // An image URL is passed on as it is, without a download into a data URL; where no detail was
  // given, "auto" is filled in.
  EXPECT_EQ(parts[3], (Json{{"detail", "auto"}, {"type", "input_image"}, {"image_url", "https://example.com/cat.jpg"}}));
  EXPECT_EQ(parts[4], (Json{{"detail", "high"}, {"type", "input_image"}, {"image_url", "https://example.com/dog.jpg"}}));
  // With a MIME type other than an image, the URL goes into file_url and the part becomes a file.
  EXPECT_EQ(parts[5], (Json{{"type", "input_file"}, {"file_url", "https://example.com/notes.txt"}}));
  // A MIME type that does not split in two is refused as the unpacking refuses it.
  try {
    // Split at the slashes, this type gives three pieces, image, png and x, where two are
    // expected; the message below reports those numbers.
    invoker->format_messages({message(MessageRole::USER, {attachment("x", "image/png/x", "x")})});
    FAIL() << "no error";
  } catch (const zintra_core::ValueError& error) {
    EXPECT_STREQ(error.what(), "too many values to unpack (expected 2, got 3)");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
