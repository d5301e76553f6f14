/*
 * Checks how LM inputs and outputs become the JSON text stored in span attributes. The static
 * format functions turn one item into a part, or into nothing if it is not captured;
 * serialize_json turns parts into text under a byte limit; the set_ methods combine both, wrap the
 * parts in messages and write the attribute. Problems are logged instead of thrown by the set_
 * methods: a bad part is skipped with a warning, while a whole document over the limit gives an
 * error and no attribute. Expected values are complete strings, so key order counts as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/lm_trace_content.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::observability {
namespace {

using schema::LMOutput;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using Setter = LMSpanAttributeSetter;

// JSON has no NaN, so a value holding it cannot be encoded; the tests use it to make a single part
// fail.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns on all 14 capture flags, so that an item missing from a result is missing because of its
// shape and not because of a flag. max_attribute_bytes is left out.
LMTraceContentConfig all_on() {
  return LMTraceContentConfig::from_json(Json{
      {"system_instructions", true}, {"tool_definitions", true},  {"input_text", true},
      {"input_tool_calls", true},    {"input_tool_results", true}, {"input_attachments", true},
      {"output_text", true},         {"output_structured", true},  {"output_thinking", true},
      {"output_tool_calls", true},   {"output_attachments", true}, {"output_citations", true},
      {"output_code_exec_results", true}, {"output_mcp_calls", true}});
}

std::shared_ptr<schema::Attachment> attachment(std::string data, std::string mime_type) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime_type);
  return a;
}

// Serializes without passing a limit, for comparing shapes only.
std::string dumps(const Json& part) { return Setter::serialize_json(part); }

class SetterTest : public ::testing::Test {
 protected:
  // Fresh for each test, since gtest builds a new fixture every time. A test that needs an
  // attribute to be absent after it was written once must use a second span.
  RecordingSpan span_{SpanData{}, nullptr};
  Setter setter_{zintra_core::LoggerManager().get_logger("FakeLMInvoker")};
  // Declared last, so it is built after the setter and is already capturing when the test body
  // starts.
  LogCapture capture_;

  // Returns nullopt for an attribute that was never set, which keeps it apart from one set to an
  // empty string. EXPECT_FALSE on the result therefore means that nothing was written.
  std::optional<std::string> text_attribute(const char* key) const {
    auto value = span_.data().attribute(key);
    if (!value) return std::nullopt;
    return value->as_string();
  }
};

// --- part shapes and key order -------------------------------------------------------------------

TEST(TraceFormatTest, PartShapesAndKeyOrder) {
  auto config = all_on();
  // The data field is filled but missing from the expected part: only id, name and arguments are
  // written. The arguments keep their insertion order and the ü stays as UTF-8 instead of an
  // escape.
  schema::ToolCall call{.id = "c1", .name = "get_weather", .args = Json{{"city", "Zürich"}, {"days", 2}}, .data = "x"};
  schema::MCPCall mcp{.id = "m1", .server_name = "docs", .tool_name = "search", .args = Json{{"q", "a"}}};
  // Output mixes text with an attachment. In the expected part the attachment becomes the text
  // "<attachment>", so its bytes are not written and the order of the entries is kept.
  schema::CodeExecResult code{.id = "e1", .code = "print(1)",
                              .output = {std::string("1"), attachment("png", "image/png"), std::string("2")}};
  // An uploaded file is described by its id alone; data is set to show that the bytes stay out of
  // the trace.
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file-1", "openai");
  uploaded->mime_type = "application/pdf";
  uploaded->data = "bytes never written";
  auto signed_url = std::make_shared<schema::URLAttachment>();
  // Each piece that can carry credentials is present. The expected URI has user:pw replaced by
  // ***, the query and fragment dropped, and the host in lower case; only the path is unchanged.
  signed_url->url = "https://user:pw@Bucket.example.com/a/b.png?X-Amz-Signature=abc&key=secret#frag";
  signed_url->mime_type = "image/png";
  signed_url->data = "bytes never written";
  // With neither URL nor MIME type the part is still produced: an empty uri, modality "document"
  // and no mime_type key.
  auto empty_url = std::make_shared<schema::URLAttachment>();

  struct Case {
    const char* name;
    // Optional because format_input_item and format_output_item may return nothing; the formatters
    // that always give a part convert into it.
    std::optional<Json> part;
    const char* expected;
  };
  // Blob content is base64, so "abcd" becomes "YWJjZA==". Modality comes from the MIME type up to
  // the slash, compared with case: "image/png" gives image, "video" without a slash gives video,
  // but "IMAGE/PNG" falls back to document. An empty MIME type also gives document, and its key is
  // left out. For tools, a missing description omits the key while an empty one is written as "".
  // The native tool's arguments, which hold a secret here, are not written at all.
  const std::vector<Case> cases{
      {"text", Setter::format_input_item(MessageContent(std::string("Hi \"you\"")), config),
       R"({"type":"text","content":"Hi \"you\""})"},
      {"tool call", Setter::format_input_item(MessageContent(call), config),
       R"({"type":"tool_call","id":"c1","name":"get_weather","arguments":{"city":"Zürich","days":2}})"},
      {"tool response", Setter::format_tool_result({.id = "c1", .output = "sunny"}),
       R"({"type":"tool_call_response","id":"c1","response":"sunny"})"},
      {"blob", Setter::format_attachment(*attachment("abcd", "image/png")),
       R"({"type":"blob","content":"YWJjZA==","modality":"image","mime_type":"image/png"})"},
      {"blob without mime type", Setter::format_attachment(*attachment("", "")),
       R"({"type":"blob","content":"","modality":"document"})"},
      {"file", Setter::format_attachment(*uploaded),
       R"({"type":"file","file_id":"file-1","modality":"document","mime_type":"application/pdf"})"},
      {"uri is redacted", Setter::format_attachment(*signed_url),
       R"({"type":"uri","uri":"https://***@bucket.example.com/a/b.png","modality":"image","mime_type":"image/png"})"},
      {"uri empty", Setter::format_attachment(*empty_url), R"({"type":"uri","uri":"","modality":"document"})"},
      {"video without slash", Setter::format_attachment(*attachment("a", "video")),
       R"({"type":"blob","content":"YQ==","modality":"video","mime_type":"video"})"},
      {"capitals are no modality", Setter::format_attachment(*attachment("ab", "IMAGE/PNG")),
       R"({"type":"blob","content":"YWI=","modality":"document","mime_type":"IMAGE/PNG"})"},
      {"reasoning", Setter::format_output_item({schema::LMOutputType::THINKING, schema::Thinking{.id = "t", .thinking = "hmm"}}, config),
       R"({"type":"reasoning","content":"hmm"})"},
      {"structured mapping", Setter::format_output_item({schema::LMOutputType::STRUCTURED, Json{{"b", 1}, {"a", nullptr}}}, config),
       R"({"type":"structured","content":{"b":1,"a":null}})"},
      {"code execution", Setter::format_code_exec_result(code),
       R"j({"type":"code_exec_result","id":"e1","code":"print(1)","output":["1","<attachment>","2"]})j"},
      {"mcp call", Setter::format_output_item({schema::LMOutputType::MCP_CALL, mcp}, config),
       R"({"id":"m1","server_name":"docs","tool_name":"search","args":{"q":"a"},"output":null,"type":"mcp_call"})"},
      {"generic part keeps its own type in place", Setter::format_generic_part("citation", Json{{"type", "x"}, {"id", 1}}),
       R"({"type":"citation","id":1})"},
      {"function tool", Setter::format_tool_definition(zintra_core::Tool("f", std::nullopt, Json{{"type", "object"}})),
       R"({"type":"function","name":"f","parameters":{"type":"object"}})"},
      {"function tool with empty description", Setter::format_tool_definition(zintra_core::Tool("f", "", Json::object())),
       R"({"type":"function","name":"f","parameters":{},"description":""})"},
      {"native tool", Setter::format_tool_definition(schema::NativeTool::web_search(zintra_core::Kwargs{{"secret", "s"}})),
       R"({"type":"web_search","name":"web_search"})"},
  };
  for (const auto& c : cases) {
    // ASSERT, not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(c.part.has_value()) << c.name;
    EXPECT_EQ(dumps(*c.part), c.expected) << c.name;
  }
}

// Each call returns nothing instead of throwing, so callers must test the result before using it.
TEST(TraceFormatTest, ItemsThatAreNotCaptured) {
  auto config = all_on();
  // Thinking in the input has no flag of its own and is left out even with everything on.
  EXPECT_FALSE(Setter::format_input_item(MessageContent(schema::Thinking{.thinking = "x"}), config));
  // Tool results go through format_tool_result instead, because set_input_content puts them in a
  // separate message with the role "tool".
  EXPECT_FALSE(Setter::format_input_item(MessageContent(schema::ToolResult{.id = "c"}), config));
  // The type tag alone is not enough. An item tagged THINKING that holds a plain string, or one
  // tagged CITATION that holds bare JSON, is not captured although its flag is on.
  EXPECT_FALSE(Setter::format_output_item({schema::LMOutputType::THINKING, std::string("not a Thinking")}, config));
  EXPECT_FALSE(Setter::format_output_item({schema::LMOutputType::CITATION, Json{{"a", 1}}}, config));
  // A default config has every flag off, so even plain text is dropped.
  LMTraceContentConfig off;
  EXPECT_FALSE(Setter::format_input_item(MessageContent(std::string("x")), off));
  EXPECT_FALSE(Setter::format_output_item({schema::LMOutputType::TEXT, std::string("x")}, off));
}

// The limit counts bytes, not characters. The text has 11 characters, but é takes two bytes in
// UTF-8, so its size is 12: a limit of 12 passes and 11 throws.
TEST(TraceFormatTest, SerializerLimitAndNonFiniteNumbers) {
  const Json content = Json::array({Json{{"k", "é"}}});
  const std::string text = Setter::serialize_json(content);
  EXPECT_EQ(text, R"([{"k":"é"}])");
  EXPECT_EQ(Setter::serialize_json(content, static_cast<std::int64_t>(text.size())), text);
  try {
    Setter::serialize_json(content, static_cast<std::int64_t>(text.size()) - 1);
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or "
              "raise the size limit, then retry.");
  }
  // Zero is a real limit and does not mean "unlimited": even the two bytes of "[]" exceed it.
  EXPECT_THROW(Setter::serialize_json(Json::array(), 0), exceptions::RidiziradValueError);
  // Bare NaN/Infinity would make the attribute invalid JSON.
  for (double bad : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_THROW(Setter::serialize_json(Json{{"x", bad}}), zintra_core::ValueError);
}

// finish_reason wins over the other two keys, whatever their order in the details. A value counts
// only if it is a non-empty string: "" is passed over in favor of reason "length", and the number
// 7 is ignored. With no usable value the output decides, giving "tool_call" if it holds a tool
// call and "stop" otherwise.
TEST(TraceFormatTest, FinishReasonPrecedence) {
  struct Case {
    Json details;
    bool tool_call;
    const char* expected;
  };
  const std::vector<Case> cases{
      {Json{{"stop_reason", "end_turn"}}, false, "end_turn"},
      {Json{{"finish_reason", ""}, {"reason", "length"}}, false, "length"},
      {Json{{"reason", "r"}, {"stop_reason", "s"}, {"finish_reason", "f"}}, false, "f"},
      {Json{{"finish_reason", 7}}, true, "tool_call"},
      {Json::object(), false, "stop"},
  };
  for (const auto& c : cases) {
    LMOutput output;
    output.finish_details = c.details;
    // The call is added only for the case with the number 7, where the result must come from the
    // output's content.
    if (c.tool_call) output.add_tool_call(schema::ToolCall{.id = "c", .name = "f"});
    EXPECT_EQ(Setter::resolve_finish_reason(output), c.expected) << c.details.dump();
  }
}

// --- the setter ----------------------------------------------------------------------------------

TEST_F(SetterTest, InputMessagesPutToolResultsFirstAndSkipBadParts) {
  LMTraceContext context{.trace_attributes = {}, .trace_config = all_on()};
  // NaN in the arguments makes this call impossible to encode; the valid call beside it in the
  // same message must survive.
  schema::ToolCall bad{.id = "c2", .name = "f", .args = Json{{"x", kNaN}}};
  std::vector<Message> messages{
      Message{MessageRole::USER, {std::string("question"), schema::ToolResult{.id = "c1", .output = "42"}}, Json::object()},
      Message{MessageRole::ASSISTANT, {bad, schema::ToolCall{.id = "c3", .name = "g"}}, Json::object()},
      Message{MessageRole::ASSISTANT, {schema::Thinking{.thinking = "never"}}, Json::object()},
  };
  setter_.set_input_content(span_, context, messages);
  // The first message is split in two: its tool result becomes a "tool" message placed before the
  // "user" message, although the text came first in the input. The assistant message keeps only
  // c3, and the message with nothing but thinking disappears instead of leaving an empty parts
  // array.
  EXPECT_EQ(text_attribute(SpanAttribute::INPUT_MESSAGES),
            R"([{"role":"tool","parts":[{"type":"tool_call_response","id":"c1","response":"42"}]},)"
            R"({"role":"user","parts":[{"type":"text","content":"question"}]},)"
            R"({"role":"assistant","parts":[{"type":"tool_call","id":"c3","name":"g","arguments":{}}]}])");
  auto warnings = capture_.texts(Level::warning);
  // Only the failed encoding warns. Dropping the thinking part is normal and stays silent.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Skipping input part 'ToolCall': Out of range float values are not JSON compliant");
}

// When the input is a single message whose text equals the system instruction, writing it would
// repeat that instruction as user input, so the attribute is left out. A different text, as in the
// second call, is written.
TEST_F(SetterTest, InputSkippedForTheLoneSystemTextMessage) {
  LMTraceContentConfig config;
  config.input_text = true;
  LMTraceContext context{.trace_attributes = {}, .trace_config = config, .system_instruction = "Be brief."};
  setter_.set_input_content(span_, context, {Message::user("Be brief.")});
  EXPECT_FALSE(text_attribute(SpanAttribute::INPUT_MESSAGES));
  setter_.set_input_content(span_, context, {Message::user("Other")});
  EXPECT_TRUE(text_attribute(SpanAttribute::INPUT_MESSAGES));
}

TEST_F(SetterTest, OnlyToolResultsEnabled) {
  LMTraceContentConfig config;
  config.input_tool_results = true;
  LMTraceContext context{.trace_attributes = {}, .trace_config = config};
  setter_.set_input_content(
      span_, context,
      {Message{MessageRole::USER, {std::string("q"), schema::ToolResult{.id = "c", .output = "o"}}, Json::object()}});
  // With input_text off, "q" is dropped, and no user message with empty parts is left behind.
  EXPECT_EQ(text_attribute(SpanAttribute::INPUT_MESSAGES),
            R"([{"role":"tool","parts":[{"type":"tool_call_response","id":"c","response":"o"}]}])");
}

// The attribute is written only when the messages do not already carry the instruction: the first
// call includes a system message and writes nothing, the second has just the user's question. The
// string is wrapped as an array with one text part.
TEST_F(SetterTest, SystemInstructions) {
  LMTraceContentConfig config;
  config.system_instructions = true;
  LMTraceContext context{.trace_attributes = {}, .trace_config = config, .system_instruction = "Be brief."};
  setter_.set_system_instructions(span_, context, {Message::system("Be brief."), Message::user("q")});
  EXPECT_FALSE(text_attribute(SpanAttribute::SYSTEM_INSTRUCTIONS));
  setter_.set_system_instructions(span_, context, {Message::user("q")});
  EXPECT_EQ(text_attribute(SpanAttribute::SYSTEM_INSTRUCTIONS), R"([{"type":"text","content":"Be brief."}])");
}

TEST_F(SetterTest, ToolDefinitionsSkipTheOneThatCannotBeEncoded) {
  LMTraceContentConfig config;
  config.tool_definitions = true;
  LMTraceContext context{.trace_attributes = {}, .trace_config = config};
  // No tools means no attribute at all, not "[]", and nothing is logged either.
  setter_.set_tool_definitions(span_, context, {});
  EXPECT_FALSE(text_attribute(SpanAttribute::TOOL_DEFINITIONS));
  EXPECT_TRUE(capture_.records().empty());

  std::vector<schema::LMTool> tools{zintra_core::Tool("a", std::nullopt, Json::object()),
                                    zintra_core::Tool("b", std::nullopt, Json{{"default", kNaN}}),
                                    zintra_core::Tool("c", std::nullopt, Json::object())};
  // The tool whose schema holds NaN is left out and named in the warning; its neighbors keep their
  // order.
  setter_.set_tool_definitions(span_, context, tools);
  EXPECT_EQ(text_attribute(SpanAttribute::TOOL_DEFINITIONS),
            R"([{"type":"function","name":"a","parameters":{}},{"type":"function","name":"c","parameters":{}}])");
  EXPECT_EQ(capture_.texts(Level::warning),
            std::vector<std::string>{"Skipping tool definition 'b': Out of range float values are not JSON compliant"});
}

TEST_F(SetterTest, OutputMessageWithFinishReason) {
  LMTraceContentConfig config;
  config.output_thinking = true;
  LMTraceContext context{.trace_attributes = {}, .trace_config = config};
  // Text is the only content here and output_text is off, so no part remains and no message is
  // written, not even one with just a finish reason.
  LMOutput text_only;
  text_only.add_text("hello");
  setter_.set_output_content(span_, context, text_only);
  EXPECT_FALSE(text_attribute(SpanAttribute::OUTPUT_MESSAGES));

  LMOutput output;
  // Of the two items only the thinking is enabled. The finish reason is still written, taken from
  // finish_details, since it needs no flag.
  output.add_thinking(schema::Thinking{.thinking = "t"}).add_text("x");
  output.finish_details = Json{{"stop_reason", "end_turn"}};
  setter_.set_output_content(span_, context, output);
  EXPECT_EQ(text_attribute(SpanAttribute::OUTPUT_MESSAGES),
            R"([{"role":"assistant","parts":[{"type":"reasoning","content":"t"}],"finish_reason":"end_turn"}])");
}

TEST_F(SetterTest, ByteLimitAtAndOneOverForAWholeDocument) {
  LMTraceContentConfig config;
  config.output_text = true;
  LMOutput output;
  output.add_text("aaaa").add_text("bbbb");
  const std::string expected =
      R"([{"role":"assistant","parts":[{"type":"text","content":"aaaa"},{"type":"text","content":"bbbb"}],"finish_reason":"stop"}])";
  // The document is 121 bytes long, and a limit of exactly that size still fits, so the limit is
  // inclusive.
  config.max_attribute_bytes = static_cast<std::int64_t>(expected.size());
  setter_.set_output_content(span_, {.trace_attributes = {}, .trace_config = config}, output);
  EXPECT_EQ(text_attribute(SpanAttribute::OUTPUT_MESSAGES), expected);
  EXPECT_TRUE(capture_.records().empty());

  // A second span is needed because the first already holds the attribute from the passing call.
  RecordingSpan other{SpanData{}, nullptr};
  // At 120 bytes each 32-byte part fits by itself, but the assembled document does not. It is
  // dropped whole, not cut short, because truncated JSON could not be parsed.
  config.max_attribute_bytes -= 1;
  setter_.set_output_content(other, {.trace_attributes = {}, .trace_config = config}, output);
  EXPECT_FALSE(other.data().has_attribute(SpanAttribute::OUTPUT_MESSAGES));
  auto errors = capture_.texts(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  // Only the first line is compared; whatever follows the line break in the message is left open.
  EXPECT_EQ(errors[0].substr(0, errors[0].find('\n')),
            "Failed to serialize optional LM trace content for gen_ai.output.messages.");
}

TEST_F(SetterTest, ByteLimitOnOnePart) {
  LMTraceContentConfig config;
  config.output_text = true;
  const std::string part = R"({"type":"text","content":"aaaa"})";
  // The part is 32 bytes, so the limit is 31 and the check on the single part fails before any
  // document is built. That is a warning about one part, unlike the error for a whole document,
  // and with no parts left the attribute is not set.
  config.max_attribute_bytes = static_cast<std::int64_t>(part.size()) - 1;
  LMOutput output;
  output.add_text("aaaa");
  setter_.set_output_content(span_, {.trace_attributes = {}, .trace_config = config}, output);
  EXPECT_FALSE(text_attribute(SpanAttribute::OUTPUT_MESSAGES));
  auto warnings = capture_.texts(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Skipping output part 'text': Serialized trace content exceeds the configured attribute size limit. "
            "Reduce the content size or raise the size limit, then retry.");
}

TEST_F(SetterTest, UsageAndResponseMetadata) {
  LMOutput output;
  // Zero input tokens is a real count and is written. The cache and reasoning counts were never
  // given, so they are left out instead of being reported as 0.
  output.token_usage = schema::TokenUsage(0, 5);
  // An empty provider and a string in place of a boolean are both ignored: is_byok must be a JSON
  // boolean, and "true" is not converted.
  output.metadata = Json{{"provider", ""}, {"is_byok", "true"}};
  setter_.set_usage(span_, output);
  setter_.set_response_metadata(span_, output);
  auto data = span_.data();
  EXPECT_EQ(data.attribute(SpanAttribute::USAGE_INPUT_TOKENS), AttributeValue(0));
  EXPECT_EQ(data.attribute(SpanAttribute::USAGE_OUTPUT_TOKENS), AttributeValue(5));
  EXPECT_FALSE(data.has_attribute(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS));
  EXPECT_FALSE(data.has_attribute(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS));
  EXPECT_FALSE(data.has_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME));
  EXPECT_FALSE(data.has_attribute(SpanAttribute::RESPONSE_IS_BYOK));

  RecordingSpan invalid{SpanData{}, nullptr};
  // The output still carries the counts 0 and 5, but the invalid status in the metadata suppresses
  // them: the span gets the status and its reason in place of numbers that cannot be relied on.
  output.metadata = Json{{"zintra.usage.status", "invalid"}, {"zintra.usage.invalid_reason", "negative"},
                         {"provider", "openai"}, {"is_byok", false}};
  setter_.set_usage(invalid, output);
  setter_.set_response_metadata(invalid, output);
  auto d = invalid.data();
  EXPECT_EQ(d.attribute(SpanAttribute::USAGE_STATUS), AttributeValue("invalid"));
  EXPECT_EQ(d.attribute(SpanAttribute::USAGE_INVALID_REASON), AttributeValue("negative"));
  EXPECT_FALSE(d.has_attribute(SpanAttribute::USAGE_INPUT_TOKENS));
  EXPECT_EQ(d.attribute(SpanAttribute::RESPONSE_PROVIDER_NAME), AttributeValue("openai"));
  // false is written as a value of its own, so it differs from an absent attribute.
  EXPECT_EQ(d.attribute(SpanAttribute::RESPONSE_IS_BYOK), AttributeValue(false));
}

// Calls all four content setters with something to write, so an empty attribute list shows that
// the flags alone hold it back.
TEST_F(SetterTest, NothingWrittenWithEveryFlagOff) {
  LMTraceContext context{.trace_attributes = {}, .trace_config = LMTraceContentConfig{}, .system_instruction = "s"};
  LMOutput output;
  output.add_text("x");
  setter_.set_system_instructions(span_, context, {Message::user("q")});
  setter_.set_tool_definitions(span_, context, {zintra_core::Tool("a", std::nullopt, Json::object())});
  setter_.set_input_content(span_, context, {Message::user("q")});
  setter_.set_output_content(span_, context, output);
  EXPECT_TRUE(span_.data().attributes.empty());
}

}  // namespace
}  // namespace zintra_ridizirad::observability
