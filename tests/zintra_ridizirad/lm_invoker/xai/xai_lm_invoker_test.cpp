// XAILMInvoker: construction and client parameters, the built-in request configuration as a table
// of cases, all-or-nothing setters, message formatting of every content kind, and the
// context-window lookup against the gRPC fake.
#include <gtest/gtest.h>

#include <functional>

#include "zintra_core/build_config.hpp"
#if ZINTRA_HAVE_XAI
#include "support/xai_fake.hpp"
#include "zintra_clients/xai/client.hpp"
#endif
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/package.hpp"
#include "zintra_ridizirad/lm_invoker/schema/xai.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "xai_probe.hpp"
#include "../lm_invoker_test_kit.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using schema::Message;
using schema::NativeTool;

namespace {

using testing::error_text;

// Drives XAILMInvoker from options or keywords to the request data it builds, and compares that
// data with literal JSON. The construction and configuration tests inspect client_params() and
// builtin_config() without sending anything, mostly by looping over tables whose rows carry a
// label for SCOPED_TRACE. Comparisons made through dump() are on text, so a change of key order
// fails them as surely as a change of value. Formatting is reached through XAILMInvokerProbe,
// while the context-window and wire tests script an XaiFake before making calls and then read back
// what it recorded. Apart from the first test, everything needs the client layer and is compiled
// only with ZINTRA_HAVE_XAI.
const char* const kConflict = testing::kSchemaToolsConflict;
const char* const kImageWarning =
    "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable image "
    "generation.";
// The channel options expected when the caller gives none: one pair that turns gRPC's own retries
// off. Both array levels are spelled out because a braced string and value would be read as an
// object member.
const Json kChannelOptions = Json::array({Json::array({"grpc.enable_retries", 0})});

// (name, value) pairs as a JSON list of lists (a braced list of pairs would be an object).
Json pairs(std::initializer_list<std::pair<const char*, Json>> items) {
  // Order and duplicates survive in this form, which the channel option rows need: one of them
  // names grpc.enable_retries twice, and an object could not hold both entries.
  Json out = Json::array();
  for (const auto& [name, value] : items) out.push_back(Json::array({name, value}));
  return out;
}

// Used only by tests that need the client layer, so the attribute keeps a build without it free of
// an unused-function warning. kWeatherTool below is the converted form of this tool and must
// change with it.
[[maybe_unused]] zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "The weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}
// The parameters are a JSON text inside the JSON, not a nested object. Its key order and the
// spaces after colons and commas are therefore part of the compared value.
const Json kWeatherTool = {{"function",
                            {{"name", "get_weather"},
                             {"description", "The weather of a city."},
                             {"parameters", R"({"type": "object", "properties": {"city": {"type": "string"}}})"}}}};
const Json kAnswerSchema = {{"title", "Réponse"}, {"type", "object"}};
const Json kAnswerFormat = {{"format_type", "FORMAT_TYPE_JSON_SCHEMA"},
                            {"schema", R"({"title": "R\u00e9ponse", "type": "object"})"}};

// The smallest options the tests create an invoker from. Each call returns a fresh object, so a
// test can change its copy without affecting another.
XAILMInvoker::Options named(std::string model = "grok-4") {
  XAILMInvoker::Options o;
  o.model_name = std::move(model);
  return o;
}

// The kwargs carry extra request parameters next to the effort, which lets a row give
// reasoning_effort twice and see which one wins.
[[maybe_unused]] schema::ThinkingConfig thinking(std::optional<std::string> effort, Json kwargs = Json::object()) {
  return schema::ThinkingConfig(schema::ThinkingConfig::Fields{.enabled = true, .effort = effort, .kwargs = kwargs});
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(XaiConstruction, MissingPackageComesAfterConfigurationConflicts) {
  // Stays in scope for the whole test, so the conflict below is also checked while the package
  // counts as missing. That is what proves the order of the two checks.
  zintra_core::utils::OptionalPackageOverride missing("xai_sdk", false);
  const std::string text = error_text([] { XAILMInvoker::create(named()); });
  EXPECT_NE(text.find("ZINTRA_WITH_XAI"), std::string::npos) << text;
  // No tool is given here. The image model gets its image generation tool added during
  // construction, and that tool is what conflicts with the schema.
  auto conflicting = named("grok-2-image");
  conflicting.common.response_schema = kAnswerSchema;
  EXPECT_EQ(error_text([&] { XAILMInvoker::create(conflicting); }), kConflict);
}

// The rest needs the client layer.
#if ZINTRA_HAVE_XAI

TEST(XaiConstruction, CapabilitiesAndClientParameters) {
  const auto& info = XAILMInvoker::info();
  EXPECT_EQ(info.class_name, "XAILMInvoker");
  // One set serves both expectations: attachments with bytes and attachments by URL accept the
  // same two kinds.
  const std::set<schema::AttachmentType> media = {schema::AttachmentType::IMAGE, schema::AttachmentType::DOCUMENT};
  EXPECT_EQ(info.supported_attachments, media);
  EXPECT_EQ(info.supported_url_attachments, media);
  EXPECT_EQ(info.supported_native_tools,
            (std::set{schema::NativeToolType::CODE_INTERPRETER, schema::NativeToolType::IMAGE_GENERATION,
                      schema::NativeToolType::WEB_SEARCH}));
  EXPECT_FALSE(info.supports_assistant_attachments);
  EXPECT_EQ(std::string(xai::IMAGE_GENERATION_MODEL_SUBSTRING), "-image");
  EXPECT_EQ(std::string(xai::DEFAULT_IMAGE_RESPONSE_FORMAT), "base64");
  EXPECT_EQ(xai::CODE_EXECUTION_TOOL_CALL_TYPE, 4);
  EXPECT_EQ(std::string(xai_schema::SearchType::X_SEARCH), "x_search");

  // The client parameters have two parts: JSON values, and typed handles kept beside them. A key
  // given through the options must appear only as a handle, so expected never lists it and
  // key_handle says whether it is there.
  struct Case {
    const char* name;
    Json model_kwargs;
    std::optional<std::string> api_key;
    std::optional<double> timeout;  // of the retry configuration
    Json expected;                  // the JSON part of client_params
    bool key_handle;
  };
  // Two rules show in these rows. A replaced value keeps its position: timeout 1 becomes 7.5 and
  // is still the first key. The retry option does not: entries 1 and true for grpc.enable_retries
  // are both dropped and a single 0 is appended after the remaining options, which keep their
  // order.
  const std::vector<Case> cases = {
      {"defaults", Json::object(), std::nullopt, std::nullopt,
       {{"channel_options", kChannelOptions}}, false},
      {"timeout replaced in place, the caller's channel options kept before gRPC's retries off",
       {{"timeout", 1}, {"api_host", "h:1"}, {"channel_options", pairs({{"grpc.x", 1}})}}, std::nullopt, 7.5,
       {{"timeout", 7.5}, {"api_host", "h:1"}, {"channel_options", pairs({{"grpc.x", 1}, {"grpc.enable_retries", 0}})}},
       false},
      {"the caller's gRPC retries stay off, the other options in their order",
       {{"channel_options", pairs({{"grpc.primary_user_agent", "app/1"},
                                   {"grpc.enable_retries", 1},
                                   {"grpc.max_receive_message_length", 1024},
                                   {"grpc.enable_retries", true}})}},
       std::nullopt, std::nullopt,
       {{"channel_options", pairs({{"grpc.primary_user_agent", "app/1"},
                                   {"grpc.max_receive_message_length", 1024},
                                   {"grpc.enable_retries", 0}})}},
       false},
      {"channel options null", {{"channel_options", nullptr}}, std::nullopt, std::nullopt,
       {{"channel_options", kChannelOptions}}, false},
      {"a key replaces the caller's and leaves the JSON part", {{"api_key", "from-kwargs"}}, "xai-secret", 7.5,
       {{"timeout", 7.5}, {"channel_options", kChannelOptions}}, true},
      {"an empty key keeps the caller's", {{"api_key", "from-kwargs"}}, "", std::nullopt,
       {{"api_key", "from-kwargs"}, {"channel_options", kChannelOptions}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = named();
    options.model_kwargs = Kwargs::from_json(c.model_kwargs);
    if (c.api_key) options.api_key = zintra_core::SecretStr(*c.api_key);
    if (c.timeout) {
      zintra_core::RetryConfig retry;
      retry.timeout = c.timeout;
      options.common.retry_config = retry;
    } else {
      // An explicit configuration without a timeout is needed here. With retry_config left unset,
      // the invoker's default timeout would enter the parameters, and the rows without a timeout
      // expect no such key.
      zintra_core::RetryConfig retry;
      retry.timeout.reset();
      options.common.retry_config = retry;
    }
    auto invoker = XAILMInvoker::create(options);
    // Comparing the dumped text also proves that a key held as a handle does not leak into the
    // JSON part, since an extra api_key member would change the text.
    EXPECT_EQ(invoker->client_params().values().dump(), c.expected.dump());
    // A null pointer means that no SecretStr handle is stored. It does not mean there is no key at
    // all: one from model_kwargs stays among the JSON values.
    const auto* key = invoker->client_params().handle<zintra_core::SecretStr>("api_key");
    EXPECT_EQ(key != nullptr, c.key_handle);
    if (key) {
      EXPECT_EQ(key->get_secret_value(), "xai-secret");
    }
    EXPECT_EQ(invoker->model_id(), "xai/grok-4");
  }
}

// Channel options the client would refuse at every call are refused at construction, with the
// client's text.
TEST(XaiConstruction, ChannelOptionsOfAnotherShapeAreRefused) {
  // Each row breaks the shape in its own way: a bare string, an object, a flat pair, pairs of one
  // and three elements, a name that is no string, then fractional, null and array values. The last
  // row uses grpc.enable_retries, whose entries are otherwise discarded, so it shows that the
  // check covers them before they are dropped.
  const Json rows[] = {
      "grpc.x",
      Json{{"grpc.x", 1}},
      Json::array({"grpc.x", 1}),
      Json::array({Json::array({"grpc.x"})}),
      Json::array({Json::array({"grpc.x", 1, 2})}),
      Json::array({Json::array({1, 1})}),
      Json::array({Json::array({"grpc.x", 1.5})}),
      Json::array({Json::array({"grpc.x", nullptr})}),
      Json::array({Json::array({"grpc.enable_retries", Json::array()})}),
  };
  for (const auto& value : rows) {
    SCOPED_TRACE(value.dump());
    auto options = named();
    options.model_kwargs = Kwargs::from_json(Json{{"channel_options", value}});
    // Caught by type rather than through error_text, so that both the exception class and the text
    // are fixed. ADD_FAILURE does not leave the loop, and the remaining rows still run when one is
    // wrongly accepted.
    try {
      XAILMInvoker::create(options);
      ADD_FAILURE() << "taken";
    } catch (const zintra_core::TypeError& e) {
      EXPECT_STREQ(e.what(), "channel_options must be a sequence of (name, value) pairs");
    }
  }
}

TEST(XaiConstruction, KeywordFormMatchesOptions) {
  Kwargs kwargs;
  kwargs.set("model_name", "grok-4");
  kwargs.set("api_key", nullptr);  // not given
  kwargs.set("model_kwargs", Json{{"api_host", "127.0.0.1:9"}});
  // A tool given by its plain name must give the same configuration as NativeTool::web_search()
  // does in the options form below.
  kwargs.set("tools", Json::array({"web_search"}));
  kwargs.set("thinking", Json{{"enabled", true}, {"effort", "low"}});
  auto from_keywords = XAILMInvoker::from_kwargs(kwargs);

  auto options = named();
  options.model_kwargs.set("api_host", "127.0.0.1:9");
  options.common.tools = {NativeTool::web_search()};
  options.common.thinking = thinking("low");
  auto from_options = XAILMInvoker::create(options);
  // The two forms are compared with each other, not with literals, so this test holds when
  // defaults change as long as both forms change together.
  EXPECT_EQ(from_keywords->client_params().values(), from_options->client_params().values());
  EXPECT_EQ(from_keywords->builtin_config().values(), from_options->builtin_config().values());
  // The null api_key set above must count as absent and leave no handle behind.
  EXPECT_EQ(from_keywords->client_params().handle<zintra_core::SecretStr>("api_key"), nullptr);

  // Works on a copy, because the unchanged kwargs are the base of the unexpected-argument check at
  // the end of the test.
  Kwargs with_key = kwargs;
  with_key.update("api_key", "xai-k");
  EXPECT_EQ(XAILMInvoker::from_kwargs(with_key)->client_params().handle<zintra_core::SecretStr>("api_key")->get_secret_value(),
            "xai-k");
  // The generic builder reaches the class through its keyword form.
  auto built = std::dynamic_pointer_cast<XAILMInvoker>(build_lm_invoker("xai/grok-4", "xai-built"));
  // The cast gives null when the builder returns another class, and the next lines dereference the
  // result, so the test has to stop here.
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->client_params().handle<zintra_core::SecretStr>("api_key")->get_secret_value(), "xai-built");
  // Without a retry configuration the client gets the invoker's default timeout.
  EXPECT_EQ(built->client_params().values().dump(),
            Json({{"timeout", *built->retry_config().timeout}, {"channel_options", kChannelOptions}}).dump());

  // No client is kept between operations: a client configuration is ignored, with the base's warning.
  auto persistent = named();
  // The capture starts after the options are filled and before create(). The whole list of
  // warnings is compared, so a second warning from this construction would fail too.
  persistent.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  zintra_core::logging::LogCapture logs;
  XAILMInvoker::create(persistent);
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning),
            std::vector<std::string>{"client_config is not supported by 'XAILMInvoker'. Ignoring client_config."});

  // An otherwise valid set of keywords plus one unknown name, so the error can only come from that
  // name.
  Kwargs odd = kwargs;
  odd.set("region_name", "x");
  EXPECT_EQ(error_text([&] { XAILMInvoker::from_kwargs(odd); }),
            "XAILMInvoker.__init__() got an unexpected keyword argument 'region_name'");
}

// ---------------------------------------------------------------------------------------------
// Request configuration

TEST(XaiConfiguration, BuiltinConfigurationTable) {
  // Members from tool_names on have defaults, so a row that expects no function tools and no image
  // warning can end after expected. A string in expected switches the row from comparing a
  // configuration to comparing an error.
  struct Case {
    const char* name;
    std::string model;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> schema;
    std::variant<bool, schema::ThinkingConfig, Json> thinking = false;
    Json expected;  // a text: the expected error
    std::set<std::string> tool_names = {};
    int warnings = 0;
  };
  // The parser is a stub, as the table checks only what is built from the schema. The row using it
  // expects the same response_format as the row with the plain JSON schema.
  const schema::ModelClass answer_class("Answer", kAnswerSchema, [](const Json&) { return nullptr; });
  const Json image_only = {{"image_format", "base64"}};
  // Some results are easy to miss. The match on "-image" is case-sensitive, so grok-2-Image is an
  // ordinary model. The image tool leaves only image_format, and the high effort given with it is
  // dropped. The image model with a schema warns and then fails, because its tool is added before
  // the conflict check. A search_type of x_search selects that tool, any other value tried gives
  // web_search, and search_type itself is never passed on.
  const std::vector<Case> cases = {
      {"image model without tools", "grok-2-image", {}, std::nullopt, false, image_only, {}, 1},
      {"image model with the tool", "grok-2-image", {NativeTool::image_generation()}, std::nullopt, false, image_only},
      {"capital I is no image model", "grok-2-Image", {}, std::nullopt, false, Json::object()},
      {"image tool on another model", "grok-x", {NativeTool::image_generation()}, std::nullopt, false,
       "The model 'grok-x' does not support image generation. Use a model that supports image generation and retry."},
      {"image model with a schema", "grok-2-image", {}, kAnswerSchema, false, kConflict, {}, 1},
      {"schema with a native tool", "grok-4", {NativeTool::web_search()}, kAnswerSchema, false, kConflict},
      {"schema", "grok-4", {}, kAnswerSchema, false, {{"response_format", kAnswerFormat}}},
      {"schema of a model class", "grok-4", {}, answer_class, false, {{"response_format", kAnswerFormat}}},
      {"empty schema counts as none", "grok-4", {weather_tool()}, Json::object(), false, {{"tools", {kWeatherTool}}},
       {"get_weather"}},
      {"thinking true", "grok-4", {}, std::nullopt, true, Json::object()},
      {"thinking with effort", "grok-4", {}, std::nullopt, thinking("high"), {{"reasoning_effort", "high"}}},
      {"effort wins over the keywords", "grok-4", {}, std::nullopt,
       thinking("low", {{"reasoning_effort", "high"}, {"max_turns", 2}}), {{"reasoning_effort", "low"}, {"max_turns", 2}}},
      {"thinking false", "grok-4", {}, std::nullopt, false, Json::object()},
      {"thinking with the image tool", "grok-2-image", {NativeTool::image_generation()}, std::nullopt, thinking("high"),
       image_only},
      {"code interpreter", "grok-4", {NativeTool::code_interpreter()}, std::nullopt, false,
       {{"tools", {{{"code_execution", Json::object()}}}}, {"include", {"code_execution_call_output"}}}},
      {"x search", "grok-4",
       {NativeTool::web_search(Kwargs{{"search_type", "x_search"}, {"allowed_x_handles", {"xai"}}})}, std::nullopt,
       false, {{"tools", {{{"x_search", {{"allowed_x_handles", {"xai"}}}}}}}}},
      {"another search type", "grok-4",
       {NativeTool::web_search(Kwargs{{"search_type", "news"}, {"allowed_domains", {"x.ai"}}})}, std::nullopt, false,
       {{"tools", {{{"web_search", {{"allowed_domains", {"x.ai"}}}}}}}}},
      {"search type absent", "grok-4", {std::string("web_search")}, std::nullopt, false,
       {{"tools", {{{"web_search", Json::object()}}}}}},
      {"function tools first", "grok-4", {NativeTool::code_interpreter(), weather_tool()}, std::nullopt, false,
       {{"tools", {kWeatherTool, {{"code_execution", Json::object()}}}}, {"include", {"code_execution_call_output"}}},
       {"get_weather"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = named(c.model);
    options.common.tools = c.tools;
    options.common.response_schema = c.schema;
    options.common.thinking = c.thinking;
    // Installed before create() so that warnings logged ahead of a thrown error are counted as
    // well. The image model with a schema expects one warning and an error together.
    zintra_core::logging::LogCapture logs;
    if (c.expected.is_string()) {
      EXPECT_EQ(error_text([&] { XAILMInvoker::create(options); }), c.expected.get<std::string>());
    } else {
      auto invoker = XAILMInvoker::create(options);
      EXPECT_EQ(invoker->builtin_config().values().dump(), c.expected.dump());  // key order included
      EXPECT_EQ(invoker->tool_names(), c.tool_names);
      // Holds whether the row supplied the tool or left it out: the image model ends with exactly
      // one native tool, so an explicit one is not doubled.
      if (c.model == "grok-2-image") {
        ASSERT_EQ(invoker->native_tools().size(), 1u);
        EXPECT_EQ(invoker->native_tools()[0].type, schema::NativeToolType::IMAGE_GENERATION);
      }
    }
    const auto warnings = logs.texts(zintra_core::logging::Level::warning);
    // Counts only this exact text, so unrelated warnings from a construction do not disturb the
    // row.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), kImageWarning), c.warnings);
  }
}

TEST(XaiConfiguration, SettersRebuildAllOrNothing) {
  auto options = named();
  options.common.tools = {weather_tool(), NativeTool::code_interpreter()};
  auto invoker = XAILMInvoker::create(options);
  // A copy of the JSON, so later setters cannot change what the refused call is compared with. The
  // check that follows makes sure it holds tools, since comparing two empty configurations would
  // prove nothing.
  const Json before = invoker->builtin_config().values();
  ASSERT_TRUE(before.contains("tools"));

  // A refused schema keeps the previous tools, schema, configuration and names.
  EXPECT_EQ(error_text([&] { invoker->set_response_schema(kAnswerSchema); }), kConflict);
  EXPECT_FALSE(invoker->response_schema().has_value());
  EXPECT_EQ(invoker->builtin_config().values(), before);
  EXPECT_EQ(invoker->tool_names(), std::set<std::string>{"get_weather"});

  // Clearing the tools also removes the include entry that came with the code interpreter, which
  // leaves an empty object. It has to come before the schema, which is refused while tools are
  // set.
  invoker->set_tools({});
  EXPECT_EQ(invoker->builtin_config().values(), Json::object());
  EXPECT_TRUE(invoker->tool_names().empty());
  invoker->set_response_schema(kAnswerSchema);
  // The same conflict from the other side: the schema is in place and the tools are refused. A
  // function tool is enough, and the schema's configuration must remain as it was.
  EXPECT_EQ(error_text([&] { invoker->set_tools({weather_tool()}); }), kConflict);
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_TRUE(invoker->tool_names().empty());
  EXPECT_EQ(invoker->builtin_config().values(), Json({{"response_format", kAnswerFormat}}));

  // An image model gets its tool back, with the warning, on a rebuild that drops it.
  auto image = XAILMInvoker::create(named("grok-2-image"));
  // Started after the image model was created, so the warning from its construction is not
  // captured and the single expected one belongs to set_tools.
  zintra_core::logging::LogCapture logs;
  image->set_tools({});
  EXPECT_EQ(image->native_tools().size(), 1u);
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning), std::vector<std::string>{kImageWarning});
}

// ---------------------------------------------------------------------------------------------
// Message formatting

std::shared_ptr<schema::Attachment> attachment(std::string mime, std::string filename, std::string data) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime);
  a->filename = std::move(filename);
  // Takes what follows the last dot, so "a.png" gives "png". For a name without a dot, npos + 1
  // wraps to 0 and the whole name becomes the extension.
  a->extension = a->filename.substr(a->filename.rfind('.') + 1);
  return a;
}

std::shared_ptr<schema::URLAttachment> url_attachment(std::string url, std::string mime) {
  auto a = std::make_shared<schema::URLAttachment>();
  a->url = std::move(url);
  a->mime_type = std::move(mime);
  return a;
}

// A binary JSON value dumps differently from a string, so a formatter that returned the bytes as
// text or base64 would fail the comparison.
Json bytes_of(const std::string& data) { return Json::binary(Json::binary_t::container_type(data.begin(), data.end())); }

TEST(XaiFormatting, ContentKindsTable) {
  auto invoker = XAILMInvoker::create(named());
  // The eight bytes of the PNG signature, which encode to the iVBORw0KGgo= seen in the expected
  // data URL.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const std::string pdf = "%PDF-1.4 x";
  // Typed as an image on purpose: an uploaded file must still be sent as a file entry with its
  // file_id alone, not as an image_url.
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file-7", "xai");
  uploaded->mime_type = "image/png";
  schema::ToolCall bare{.id = "c1", .name = "now", .args = Json::object()};
  schema::ToolCall paris{.id = "c2", .name = "get_weather", .args = {{"city", "Paris"}}};
  // The two pieces stand on either side of a tool call in the message, yet are expected as one
  // reasoning_content. They are joined without a separator, so the space at the end of "Let me "
  // is what keeps the words apart.
  schema::Thinking first{.thinking = "Let me "};
  schema::Thinking second{.thinking = "look."};
  using Contents = std::vector<schema::MessageContent>;
  struct Case {
    const char* name;
    std::vector<Message> messages;
    Json expected;
  };
  // Images become an image_url, as a data URL when bytes are given, while PDF bytes stay raw in a
  // file entry with name and type. An empty text is kept as an entry of its own. An assistant
  // message with only thinking and calls still gets one empty text, and a user message with two
  // tool results is split into two ROLE_TOOL messages, each with its own tool_call_id.
  const std::vector<Case> cases = {
      {"text, PNG and PDF bytes",
       {Message::user(Contents{std::string("Look:"), attachment("image/png", "a.png", png),
                               attachment("application/pdf", "r.pdf", pdf)})},
       {{{"role", "ROLE_USER"},
         {"content",
          {{{"text", "Look:"}},
           {{"image_url", {{"image_url", "data:image/png;base64,iVBORw0KGgo="}, {"detail", "DETAIL_AUTO"}}}},
           {{"file", {{"data", bytes_of(pdf)}, {"filename", "r.pdf"}, {"mime_type", "application/pdf"}}}}}}}}},
      {"URLs and an uploaded file",
       {Message::user(Contents{url_attachment("https://x.test/cat.png", "image/png"),
                               url_attachment("https://x.test/r.pdf", "application/pdf"), uploaded, std::string("")})},
       {{{"role", "ROLE_USER"},
         {"content",
          {{{"image_url", {{"image_url", "https://x.test/cat.png"}, {"detail", "DETAIL_AUTO"}}}},
           {{"file", {{"url", "https://x.test/r.pdf"}, {"mime_type", "application/pdf"}}}},
           {{"file", {{"file_id", "file-7"}}}},
           {{"text", ""}}}}}}},
      {"tool calls with thinking, and their results",
       {Message::assistant(Contents{first, bare, second, paris}),
        Message::user(Contents{schema::ToolResult{.id = "c1", .output = "noon"},
                               schema::ToolResult{.id = "c2", .output = "sunny"}})},
       Json::parse(R"([
         {"role": "ROLE_ASSISTANT", "content": [{"text": ""}],
          "tool_calls": [
            {"id": "c1", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL", "function": {"name": "now", "arguments": "{}"}},
            {"id": "c2", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL",
             "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}],
          "reasoning_content": "Let me look."},
         {"role": "ROLE_TOOL", "content": [{"text": "noon"}], "tool_call_id": "c1"},
         {"role": "ROLE_TOOL", "content": [{"text": "sunny"}], "tool_call_id": "c2"}])")},
      {"system, user, assistant, user in order",
       {Message::system("Be brief."), Message::user("Hi"), Message::assistant("Hello."), Message::user("Bye")},
       Json::parse(R"([
         {"role": "ROLE_SYSTEM", "content": [{"text": "Be brief."}]},
         {"role": "ROLE_USER", "content": [{"text": "Hi"}]},
         {"role": "ROLE_ASSISTANT", "content": [{"text": "Hello."}]},
         {"role": "ROLE_USER", "content": [{"text": "Bye"}]}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XAILMInvokerProbe::format(*invoker, c.messages).dump(), c.expected.dump());
  }

  // Empty bytes are refused while formatting, before any request could be made from them.
  EXPECT_EQ(error_text([&] {
              XAILMInvokerProbe::format(*invoker, {Message::user(Contents{attachment("image/png", "e.png", "")})});
            }),
            "Attachment data is empty. Provide non-empty attachment data and retry.");
}

// ---------------------------------------------------------------------------------------------
// Context window

TEST(XaiContextWindow, AsksTheLanguageOrImageModel) {
  zintra_test_support::XaiFake fake;
  using zintra_test_support::XaiReply;
  // Replies are scripted by RPC path, a separate one for each kind of model, with different
  // limits. Asking the wrong service would therefore show in the number as well as in the recorded
  // method.
  fake.script("/xai_api.Models/GetLanguageModel", {XaiReply::message(R"({"name": "grok-4", "max_prompt_length": 256000})")});
  fake.script("/xai_api.Models/GetImageGenerationModel",
              {XaiReply::message(R"({"name": "grok-2-image", "max_prompt_length": 1024})")});
  // Points the client at the fake over a channel without TLS. The lambda holds fake by reference
  // and is only used within this test.
  auto options_for = [&](std::string model) {
    auto o = named(std::move(model));
    o.api_key = zintra_core::SecretStr("xai-test");
    o.model_kwargs = Kwargs::from_json(Json{{"api_host", fake.target()}, {"use_insecure_channel", true}});
    return o;
  };
  auto language = XAILMInvoker::create(options_for("grok-4"));
  auto image = XAILMInvoker::create(options_for("grok-2-image"));
  auto window = zintra_core::concurrency::syncify(language->get_context_window());
  EXPECT_EQ(window.max_input_tokens, 256000);
  // The reply names only a prompt limit, so the output limit has to stay unset instead of becoming
  // zero.
  EXPECT_FALSE(window.max_output_tokens.has_value());
  EXPECT_EQ(zintra_core::concurrency::syncify(image->get_context_window()).max_input_tokens, 1024);

  auto calls = fake.calls();
  // Exactly one request for each lookup. The lookups run one after the other, so the index below
  // gives the language model first, and the assertion guards that indexing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/xai_api.Models/GetLanguageModel");
  EXPECT_EQ(calls[0].request(), Json({{"name", "grok-4"}}));
  EXPECT_EQ(calls[1].method, "/xai_api.Models/GetImageGenerationModel");
  EXPECT_EQ(calls[1].request(), Json({{"name", "grok-2-image"}}));
  // The key is passed as a SecretStr but has to reach the service in the usual bearer form.
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer xai-test");
}

// The formatted history goes through the client layer's request conversion to the fake: every
// shape is one the API's messages can carry.
TEST(XaiFormatting, HistoryReachesTheWire) {
  zintra_test_support::XaiFake fake;
  // A minimal completion, just enough for sample() to finish, as the test looks only at the
  // request.
  fake.script("/xai_api.Chat/GetCompletion",
              {zintra_test_support::XaiReply::message(R"({"outputs": [{"message": {"role": "ROLE_ASSISTANT"}}]})")});
  auto options = named();
  options.api_key = zintra_core::SecretStr("xai-test");
  options.model_kwargs = Kwargs::from_json(Json{{"api_host", fake.target()}, {"use_insecure_channel", true}});
  // This invoker only formats the history and supplies the model name. The request is sent by the
  // separate client below, so the formatter's output is tested against the client layer directly.
  auto invoker = XAILMInvoker::create(options);
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file-7", "xai");
  using Contents = std::vector<schema::MessageContent>;
  const Json formatted = XAILMInvokerProbe::format(
      *invoker,
      {Message::system("Be brief."),
       Message::user(Contents{std::string("Read:"), attachment("application/pdf", "r.pdf", "%PDF"), uploaded}),
       Message::assistant(Contents{schema::Thinking{.thinking = "Weather."},
                                   schema::ToolCall{.id = "c1", .name = "get_weather", .args = {{"city", "Paris"}}}}),
       Message::user(schema::ToolResult{.id = "c1", .output = "sunny"})});
  zintra_clients::xai::AsyncClient client(zintra_clients::xai::ClientOptions{
      .api_key = zintra_core::SecretStr("xai-test"), .api_host = fake.target(), .use_insecure_channel = true});
  auto chat = client.chat().create(invoker->model_name(), formatted);
  // Waits for the exchange to end, so the fake has recorded the request before it is read.
  zintra_core::concurrency::syncify(chat.sample());

  // at(0) throws if nothing arrived, which fails the test with an error instead of reading past
  // the end.
  const Json sent = fake.calls().at(0).request()["messages"];
  // The decoded request shows the PDF bytes as base64, "%PDF" being JVBERg==, although the
  // formatter handed them over raw. The actual messages are printed on failure.
  EXPECT_EQ(sent, Json::parse(R"([
    {"content": [{"text": "Be brief."}], "role": "ROLE_SYSTEM"},
    {"content": [{"text": "Read:"}, {"file": {"data": "JVBERg==", "filename": "r.pdf", "mime_type": "application/pdf"}},
                 {"file": {"file_id": "file-7"}}], "role": "ROLE_USER"},
    {"content": [{"text": ""}], "role": "ROLE_ASSISTANT",
     "tool_calls": [{"id": "c1", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL",
                     "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}],
     "reasoning_content": "Weather."},
    {"content": [{"text": "sunny"}], "role": "ROLE_TOOL", "tool_call_id": "c1"}])"))
      << sent.dump(1);
}

#endif  // ZINTRA_HAVE_XAI

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
