// BedrockLMInvoker: construction and client keyword arguments, the built-in request configuration
// as a table of cases, all-or-nothing setters, and message formatting of every content kind.
#include <gtest/gtest.h>

#include <functional>

#include "zintra_core/utils/imports.hpp"
#include "../lm_invoker_test_kit.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using schema::Message;
using schema::MessageRole;

// Opens the invoker's separate message steps to the tests, so each can be checked without sending
// a request. It keeps no state, so one invoker can serve a whole table of cases.
class BedrockLMInvokerProbe {
 public:
  static Json format(const BedrockLMInvoker& invoker, const std::vector<Message>& messages) {
    return invoker.format_messages(messages);
  }
  // Splits the list into the messages that remain and the request keywords taken from a system
  // message. The list is taken by value and moved on, so the caller's own list stays intact for
  // later use.
  static std::pair<std::vector<Message>, Kwargs> system(const BedrockLMInvoker& invoker, std::vector<Message> messages) {
    return invoker.handle_system_message(std::move(messages));
  }
  // Wraps the list in an LMInput and drops whatever the step yields, so this is of use only for
  // checking what the step refuses.
  static void input(const BedrockLMInvoker& invoker, std::vector<Message> messages) {
    invoker.process_input(schema::LMInput(std::move(messages)), std::nullopt);
  }
};

namespace {

using testing::error_text;

const char* const kConflict = testing::kSchemaToolsConflict;

// Name, description and parameters must stay in step with kWeatherEntry, which is the form the
// invoker is expected to give this tool.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "The weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

// The tool's parameter schema sits one level down, under "json" inside "inputSchema". Some tests
// compare dumped text, so the order name, description, inputSchema matters here.
const Json kWeatherEntry = {{"toolSpec",
                             {{"name", "get_weather"},
                              {"description", "The weather of a city."},
                              {"inputSchema", {{"json", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}}}}};
// The title is what names the tool in kAnswerEntry. The schema has no description of its own, and
// the expected entry then uses "Answer" for the description as well.
const Json kAnswerSchema = {{"title", "Answer"}, {"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
const Json kAnswerEntry = {{"toolSpec",
                            {{"name", "Answer"},
                             {"description", "Answer"},
                             {"inputSchema", {{"json", kAnswerSchema}}}}}};

// Sets the model name alone. Tests that need a region, tools or a schema add them to the returned
// options before calling create.
BedrockLMInvoker::Options named(std::string model = "anthropic.claude-3-haiku") {
  BedrockLMInvoker::Options o;
  o.model_name = std::move(model);
  return o;
}

// The default data is built with an explicit length of 3 because its first byte is NUL. Converted
// from a plain literal it would end at that byte and be empty, and the formatting tests would
// carry no data.
std::shared_ptr<schema::Attachment> attachment(std::string mime, std::string extension, std::string filename,
                                               std::string data = std::string("\x00\x01\xff", 3)) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime);
  a->extension = std::move(extension);
  a->filename = std::move(filename);
  return a;
}

// Makes a binary JSON value, which is not equal to a JSON string holding the same characters.
// Copying through iterators keeps NUL and non-UTF-8 bytes.
Json bytes_of(const std::string& data) { return Json::binary(Json::binary_t::container_type(data.begin(), data.end())); }

// ---------------------------------------------------------------------------------------------
// Construction

TEST(BedrockConstruction, CapabilitiesSessionAndClientKeywords) {
  auto invoker = BedrockLMInvoker::create(named());
  const auto& info = BedrockLMInvoker::info();
  EXPECT_EQ(info.class_name, "BedrockLMInvoker");
  EXPECT_EQ(info.supported_attachments, (std::set{schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE,
                                                  schema::AttachmentType::VIDEO}));
  EXPECT_TRUE(info.supported_url_attachments.empty());
  EXPECT_TRUE(info.supported_native_tools.empty());
  EXPECT_FALSE(info.supports_assistant_attachments);
  EXPECT_EQ(invoker->model_id(), "bedrock/anthropic.claude-3-haiku");
  // With no caller entries and no region given, the client keywords are exactly these two, so
  // us-east-1 is the region to expect by default.
  EXPECT_EQ(invoker->client_kwargs().values(), Json({{"service_name", "bedrock-runtime"}, {"region_name", "us-east-1"}}));
  EXPECT_EQ(invoker->builtin_config().values(), Json::object());
  EXPECT_FALSE(invoker->thinking().enabled);

  // Same-named caller entries are replaced in place; the others stay.
  auto options = named();
  options.model_kwargs.set("region_name", "ap-south-1");
  options.model_kwargs.set("endpoint_url", "http://127.0.0.1:9");
  options.model_kwargs.set("service_name", "s3");
  // Two sources now name a region. The option wins over the mapping, so ap-south-1 gives way to
  // eu-west-1, and the invoker's own service name likewise replaces s3. The endpoint, which the
  // invoker does not set, passes through.
  options.region_name = "eu-west-1";
  auto replaced = BedrockLMInvoker::create(options);
  EXPECT_EQ(replaced->client_kwargs().values(),
            Json({{"region_name", "eu-west-1"}, {"endpoint_url", "http://127.0.0.1:9"}, {"service_name", "bedrock-runtime"}}));

  // Two invokers from one mapping keep their own regions; the mapping is never written to.
  Kwargs shared;
  shared.set("endpoint_url", "http://127.0.0.1:9");
  // Only west gets a region; east leaves it unset and must end up with us-east-1. If both invokers
  // wrote into one shared mapping, building west would change the region that east reports.
  auto east = named(), west = named();
  east.model_kwargs = shared;
  west.model_kwargs = shared;
  west.region_name = "eu-west-1";
  auto a = BedrockLMInvoker::create(east);
  auto b = BedrockLMInvoker::create(west);
  EXPECT_EQ(*a->client_kwargs().find("region_name"), "us-east-1");
  EXPECT_EQ(*b->client_kwargs().find("region_name"), "eu-west-1");
  EXPECT_EQ(shared.values(), Json({{"endpoint_url", "http://127.0.0.1:9"}}));
}

// The keyword form must give the same model id, client keywords and default configuration as the
// equivalent Options.
TEST(BedrockConstruction, KeywordFormMatchesOptionsAndRefusesThinking) {
  Kwargs kwargs;
  kwargs.set("model_name", "amazon.nova-lite-v1:0");
  kwargs.set("access_key_id", "AKIDEXAMPLE");
  kwargs.set("secret_access_key", nullptr);  // as the builder passes an absent secret
  kwargs.set("region_name", "eu-west-1");
  // Nested mappings arrive as JSON values here, while Options holds Kwargs. The comparisons below
  // show that the conversion loses nothing.
  kwargs.set("model_kwargs", Json{{"endpoint_url", "http://127.0.0.1:9"}});
  kwargs.set("default_hyperparameters", Json{{"inferenceConfig", {{"maxTokens", 10}}}});
  auto from_keywords = BedrockLMInvoker::from_kwargs(kwargs);

  auto options = named("amazon.nova-lite-v1:0");
  options.access_key_id = "AKIDEXAMPLE";
  options.region_name = "eu-west-1";
  options.model_kwargs.set("endpoint_url", "http://127.0.0.1:9");
  options.common.default_hyperparameters = Kwargs::from_json(Json{{"inferenceConfig", {{"maxTokens", 10}}}});
  auto from_options = BedrockLMInvoker::create(options);
  EXPECT_EQ(from_keywords->model_id(), from_options->model_id());
  EXPECT_EQ(from_keywords->client_kwargs().values(), from_options->client_kwargs().values());
  EXPECT_EQ(from_keywords->default_config().values(), from_options->default_config().values());

  for (const char* refused : {"thinking", "api_key"}) {
    // Each round starts from a fresh copy of a keyword set that has just been accepted, so the
    // added keyword is the only possible cause of the refusal and the first one does not linger
    // into the second round.
    Kwargs with = kwargs;
    with.set(refused, true);
    EXPECT_EQ(error_text([&] { BedrockLMInvoker::from_kwargs(with); }),
              std::string("BedrockLMInvoker.__init__() got an unexpected keyword argument '") + refused + "'");
  }
  // With no keywords at all the model name is what gets reported, so it is the one argument
  // without a default.
  Kwargs unnamed;
  EXPECT_EQ(error_text([&] { BedrockLMInvoker::from_kwargs(unnamed); }),
            "BedrockLMInvoker.__init__() missing 1 required positional argument: 'model_name'");
}

// ---------------------------------------------------------------------------------------------
// Request configuration

TEST(BedrockConfiguration, ToolsAndSchemaTable) {
  struct Case {
    const char* name;
    std::vector<schema::LMTool> tools;
    std::optional<schema::ResponseSchema> schema;
    Json expected;  // null: the conflict error
  };
  // A tool list alone gives "tools" without a "toolChoice". A schema alone becomes a tool named
  // after its title, and "toolChoice" then points at that name, so "Answer" must appear in both
  // places. An empty schema object next to a tool causes no conflict and adds nothing.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, Json::object()},
      {"tools", {weather_tool()}, std::nullopt, {{"toolConfig", {{"tools", {kWeatherEntry}}}}}},
      {"schema", {}, kAnswerSchema,
       {{"toolConfig", {{"tools", {kAnswerEntry}}, {"toolChoice", {{"tool", {{"name", "Answer"}}}}}}}}},
      {"empty schema counts as absent", {weather_tool()}, Json::object(), {{"toolConfig", {{"tools", {kWeatherEntry}}}}}},
      {"tools and schema", {weather_tool()}, kAnswerSchema, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are made anew for each case, so tools or a schema from one row cannot leak into the
    // next.
    auto options = named();
    options.common.tools = c.tools;
    options.common.response_schema = c.schema;
    if (c.expected.is_null()) {
      // The conflict comes before the package check, so it shows even with the package missing.
      zintra_core::utils::OptionalPackageOverride missing("aioboto3", false);
      EXPECT_EQ(error_text([&] { BedrockLMInvoker::create(options); }), kConflict);
      // The text was compared above; this pins the type. An exception of another type would not
      // match the handler, would leave the test body and make the test fail.
      try {
        BedrockLMInvoker::create(options);
      } catch (const exceptions::RidiziradValueError&) {
      }
      continue;
    }
    auto invoker = BedrockLMInvoker::create(options);
    // Comparing dumped text means that "tools" has to come before "toolChoice", which matters in
    // the schema row.
    EXPECT_EQ(invoker->builtin_config().values().dump(), c.expected.dump());  // key order included
  }

  // Without a conflict to report first, the missing package must itself stop construction. The
  // override is declared after the loop so that the rows which build an invoker are not affected
  // by it.
  zintra_core::utils::OptionalPackageOverride missing("aioboto3", false);
  EXPECT_NE(error_text([&] { BedrockLMInvoker::create(named()); }), "<no error>");
}

// Walks one invoker through both directions of the conflict. The order of calls matters: each side
// has to be cleared before the other can be set.
TEST(BedrockConfiguration, SettersRebuildAllOrNothing) {
  auto options = named();
  options.common.tools = {weather_tool()};
  auto invoker = BedrockLMInvoker::create(options);
  const Json with_tools = {{"toolConfig", {{"tools", {kWeatherEntry}}}}};

  // A refused schema leaves the previous schema and configuration in place.
  EXPECT_THROW(invoker->set_response_schema(kAnswerSchema), exceptions::RidiziradValueError);
  // Both the stored schema and the configuration derived from it are checked. A setter that stored
  // the value first and validated afterwards would leave the schema set here even though it threw.
  EXPECT_FALSE(invoker->response_schema().has_value());
  EXPECT_EQ(invoker->builtin_config().values(), with_tools);

  // Removing the tools lifts the conflict, so the same schema that was refused above is accepted
  // next.
  invoker->clear_tools();
  EXPECT_EQ(invoker->builtin_config().values(), Json::object());
  invoker->set_response_schema(kAnswerSchema);
  EXPECT_EQ(invoker->builtin_config().values()["toolConfig"]["toolChoice"], Json({{"tool", {{"name", "Answer"}}}}));
  // The mirror case: the schema is now in place, so the tools are refused and the tool list stays
  // empty.
  EXPECT_THROW(invoker->set_tools({weather_tool()}), exceptions::RidiziradValueError);
  EXPECT_TRUE(invoker->tools().empty());
  invoker->clear_response_schema();
  EXPECT_EQ(invoker->builtin_config().values(), Json::object());
}

// ---------------------------------------------------------------------------------------------
// Message formatting

TEST(BedrockFormatting, SystemMessageCases) {
  auto invoker = BedrockLMInvoker::create(named());
  struct Case {
    const char* name;
    std::vector<Message> messages;
    Json documents;
    Json config;
  };
  // Only a non-empty system message at the front with something after it moves into the "system"
  // keyword. Alone, it is sent as a user message, so the request still has a message. An empty one
  // is dropped and adds no keyword. One after the user's turn stays in the list with its own role.
  const std::vector<Case> cases = {
      {"leading system", {Message::system("Be brief."), Message::user("Hi")},
       {{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}}, {{"system", {{{"text", "Be brief."}}}}}},
      {"system alone", {Message::system("Be brief.")},
       {{{"role", "user"}, {"content", {{{"text", "Be brief."}}}}}}, Json::object()},
      {"empty system", {Message::system(""), Message::user("Hi")},
       {{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}}, Json::object()},
      {"system further down", {Message::user("Hi"), Message::system("Be brief.")},
       {{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}, {{"role", "system"}, {"content", {{{"text", "Be brief."}}}}}},
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two steps run in sequence: the system message is split off first and only the remaining
    // messages are formatted. Both halves are checked, so text that was lost or sent twice would
    // show.
    auto [rest, config] = BedrockLMInvokerProbe::system(*invoker, c.messages);
    EXPECT_EQ(BedrockLMInvokerProbe::format(*invoker, rest), c.documents);
    EXPECT_EQ(config.values(), c.config);
  }
}

// Follows one round of two parallel tool calls. Two user messages in a row, each holding one
// result, become a single user message with two blocks, so four input messages give three
// formatted ones.
TEST(BedrockFormatting, ToolRoundsAndMergedResults) {
  auto invoker = BedrockLMInvoker::create(named());
  // The ids link each call to its result: t1 and t2 must come back as "toolUseId" in both the
  // assistant blocks and the result blocks.
  schema::ToolCall call{.id = "t1", .name = "get_weather", .args = {{"city", "Paris"}}};
  schema::ToolCall call2{.id = "t2", .name = "get_weather", .args = {{"city", "Rome"}}};
  const std::vector<Message> messages = {
      Message::user("Weather?"),
      Message::assistant(std::vector<schema::MessageContent>{std::string("Checking."), call, call2}),
      Message::user(schema::ToolResult{.id = "t1", .output = R"({"temp": 20})"}),
      Message::user(schema::ToolResult{.id = "t2", .output = "sunny"}),
  };
  // The first result looks like JSON but is expected as plain text, quotes escaped, so tool output
  // is not parsed on the way. The call arguments, by contrast, stay a JSON object under "input".
  const Json expected = Json::parse(R"([
    {"role": "user", "content": [{"text": "Weather?"}]},
    {"role": "assistant", "content": [
      {"text": "Checking."},
      {"toolUse": {"toolUseId": "t1", "name": "get_weather", "input": {"city": "Paris"}}},
      {"toolUse": {"toolUseId": "t2", "name": "get_weather", "input": {"city": "Rome"}}}]},
    {"role": "user", "content": [
      {"toolResult": {"toolUseId": "t1", "content": [{"text": "{\"temp\": 20}"}]}},
      {"toolResult": {"toolUseId": "t2", "content": [{"text": "sunny"}]}}]}])");
  EXPECT_EQ(BedrockLMInvokerProbe::format(*invoker, messages).dump(), expected.dump());
  // A retry formats the same list again: nothing repeated, the input untouched.
  EXPECT_EQ(BedrockLMInvokerProbe::format(*invoker, messages).dump(), expected.dump());
  // Merging happens in the output only; the caller's list still holds the two result messages
  // separately.
  EXPECT_EQ(messages.size(), 4u);
}

TEST(BedrockFormatting, AttachmentBlocks) {
  auto invoker = BedrockLMInvoker::create(named());
  // Must equal the default data of attachment(), since the cases do not pass any data of their
  // own.
  const std::string data("\x00\x01\xff", 3);
  struct Case {
    std::string mime, extension, filename;
    Json block;
  };
  // The format is not simply the file extension: photo.jpg gives "jpeg" and clip.3gp gives
  // "three_gp", while text/plain gives "txt". Documents also carry a cleaned-up name, placed last
  // in the block; images and videos have none.
  const std::vector<Case> cases = {
      {"image/jpeg", "jpg", "photo.jpg", {{"image", {{"format", "jpeg"}, {"source", {{"bytes", bytes_of(data)}}}}}}},
      {"image/png", "png", "a.png", {{"image", {{"format", "png"}, {"source", {{"bytes", bytes_of(data)}}}}}}},
      {"video/mp4", "mp4", "clip.mp4", {{"video", {{"format", "mp4"}, {"source", {{"bytes", bytes_of(data)}}}}}}},
      {"video/3gpp", "3gp", "clip.3gp", {{"video", {{"format", "three_gp"}, {"source", {{"bytes", bytes_of(data)}}}}}}},
      {"application/pdf", "pdf", "Quarterly report (final).pdf",
       {{"document", {{"format", "pdf"}, {"source", {{"bytes", bytes_of(data)}}}, {"name", "Quarterly report -final-pdf"}}}}},
      {"text/plain", "txt", "notes.txt",
       {{"document", {{"format", "txt"}, {"source", {{"bytes", bytes_of(data)}}}, {"name", "notes-txt"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    // One message with one attachment, so the block under test is the first content entry of the
    // first formatted message.
    Json formatted = BedrockLMInvokerProbe::format(*invoker, {Message::user(attachment(c.mime, c.extension, c.filename))});
    EXPECT_EQ(formatted[0]["content"][0].dump(), c.block.dump());
  }
}

// Each run of disallowed characters becomes one hyphen and each run of whitespace one space. In
// "(final).pdf" the opening bracket gives one hyphen and ")." together give another, hence
// "-final-pdf". An accented letter is two bytes yet gives one hyphen, and the last one merges with
// the dot. Underscores count as disallowed, repeated hyphens collapse, and a leading space is
// kept.
TEST(BedrockFormatting, DocumentNames) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // joined up, the "f" of "final" or the "b" of "b.txt" would become part of the escape. The
  // non-breaking space and the 0x1f control character both count as whitespace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Quarterly report (final).pdf", "Quarterly report -final-pdf"},
      {"my_file.old.docx", "my-file-old-docx"},
      {"data-2024_01.csv", "data-2024-01-csv"},
      {"  two   spaces\tand tab.txt", " two spaces and tab-txt"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r-sum-pdf"},
      {"report\xc2\xa0" "final.pdf", "report final-pdf"},
      {"---", "-"},
      {"", ""},
      {"a\x1f" "b.txt", "a b-txt"},
  };
  for (const auto& [filename, name] : cases) EXPECT_EQ(bedrock::sanitize_document_name(filename), name) << filename;
}

// The two refusals come from different steps: thinking content is turned down while formatting, an
// attachment of an unsupported kind already while the input is processed.
TEST(BedrockFormatting, UnsupportedContentRefused) {
  auto invoker = BedrockLMInvoker::create(named());
  schema::Thinking thinking;
  thinking.thinking = "hmm";
  EXPECT_EQ(error_text([&] {
              BedrockLMInvokerProbe::format(*invoker, {Message::assistant(schema::MessageContent(thinking))});
            }),
            "Thinking content is not supported here. Use a supported content type and retry.");
  // Audio is not among the document, image and video kinds that the invoker's info lists.
  auto audio = attachment("audio/mpeg", "mp3", "a.mp3");
  const std::string text = error_text([&] { BedrockLMInvokerProbe::input(*invoker, {Message::user(audio)}); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(text.rfind("Unsupported attachment type: ", 0), 0u) << text;
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
