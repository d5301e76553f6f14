// The small records: context window, tool calls and results, thinking, MCP calls, activities, skills.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/activity.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "zintra_ridizirad/schema/context_window.hpp"
#include "zintra_ridizirad/schema/mcp_call.hpp"
#include "zintra_ridizirad/schema/skill.hpp"
#include "zintra_ridizirad/schema/thinking.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"
#include "zintra_ridizirad/schema/tool_result.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;

TEST(ContextWindowTest, LimitsAreOptionalAndNonNegative) {
  ContextWindow none;
  EXPECT_FALSE(none.max_input_tokens);
  EXPECT_FALSE(none.max_output_tokens);
  // Zero is a real limit and differs from no limit: the optional holds 0 here and is empty in the
  // default window.
  EXPECT_EQ(ContextWindow(0).max_input_tokens, 0);
  EXPECT_FALSE(ContextWindow(5).max_output_tokens);
  EXPECT_THROW(ContextWindow(-1), ValidationError);
  try {
    ContextWindow::from_json(Json{{"max_input_tokens", 1}, {"max_output_tokens", -1}, {"other", 2}});
    FAIL();
  } catch (const ValidationError& e) {
    // One error only: the unknown key "other" is ignored and the valid input limit adds nothing,
    // which leaves the -1.
    ASSERT_EQ(e.error_count(), 1u);
    EXPECT_EQ(e.errors()[0].loc, Json::array({"max_output_tokens"}));
    EXPECT_EQ(e.errors()[0].type, "greater_than_equal");
  }
  auto w = ContextWindow::from_json(Json{{"max_input_tokens", 10}, {"unknown", true}});
  // An absent limit is written as null rather than left out, and the unknown key is gone after
  // reading.
  EXPECT_EQ(w.to_json().dump(), R"({"max_input_tokens":10,"max_output_tokens":null})");
  EXPECT_EQ(w.repr(), "ContextWindow(max_input_tokens=10, max_output_tokens=None)");
  EXPECT_EQ(w.str(), "max_input_tokens=10 max_output_tokens=None");
}

// A record's empty-object JSON member (zintra_core::ObjectJson) reads, writes, compares and
// converts as a Json would; a Json built from it is its value, not a list of its entries.
TEST(ToolCallTest, ArgsBehaveAsJson) {
  ToolCall defaulted{.id = "c", .name = "f"};
  EXPECT_EQ(defaulted.args, Json::object());
  // Braces follow the JSON library's rule for initializer lists: a list of pairs that start with a
  // string becomes an object, any other list an array. So {{"a", 1}, ...} is an object and {1, 2}
  // is an array.
  ToolCall braced{.id = "c", .name = "f", .args = {{"a", 1}, {"b", {1, 2}}}};
  EXPECT_EQ(braced.args.dump(), R"({"a":1,"b":[1,2]})");
  Json parsed = Json::parse("[1,2]");
  // A given value replaces the empty-object default whatever its JSON type. An explicit null stays
  // null and is not turned back into {}.
  const std::vector<std::pair<ToolCall, std::string>> given{
      {ToolCall{.args = nullptr}, "null"},
      {ToolCall{.args = parsed}, "[1,2]"},
      {ToolCall{.args = Json::parse(R"({"k":"v"})")}, R"({"k":"v"})"},
      {ToolCall{.args = "text"}, R"("text")"},
  };
  for (const auto& [call, dump] : given) EXPECT_EQ(call.args.dump(), dump);

  Json copied = braced.args;
  EXPECT_EQ(copied, Json::parse(R"({"a":1,"b":[1,2]})"));
  Json nested{{"args", braced.args}, {"n", 1}};
  EXPECT_EQ(nested.dump(), R"({"args":{"a":1,"b":[1,2]},"n":1})");
  Json slot;
  slot["x"] = defaulted.args;
  EXPECT_EQ(slot.dump(), R"({"x":{}})");
  // The move is made from a copy, as braced is still needed below.
  ToolCall moved_from = braced;
  Json moved = std::move(moved_from.args);
  EXPECT_EQ(moved, copied);

  braced.args["c"] = 3;
  EXPECT_EQ(braced.args.at("c").get<int>(), 3);
  EXPECT_EQ(braced.args.value("a", 0), 1);
  braced.args = Json{{"z", true}};
  EXPECT_EQ(braced.args.dump(), R"({"z":true})");
  // Assignment from bare braces needs its own check besides the Json assignment above: the result
  // has to be the object {"y":2}, not an array around it.
  braced.args = {{"y", 2}};
  EXPECT_EQ(braced.args.dump(), R"({"y":2})");
  ToolCall same = braced;
  EXPECT_EQ(same, braced);
  // Changes the copy alone; if copies shared their arguments, the two calls would still be equal.
  same.args["y"] = 3;
  EXPECT_NE(same, braced);
}

TEST(ToolCallTest, RequiredFieldsAndBytesData) {
  auto call = ToolCall::from_json(Json{{"id", "c1"}, {"name", "add"}, {"args", Json::object()}, {"extra", 1}});
  EXPECT_FALSE(call.data);
  EXPECT_EQ(call.repr(), "ToolCall(id='c1', name='add', args={}, data=None)");
  // Reading demands args, although a ToolCall built in C++ gets an empty object when they are left
  // out.
  EXPECT_THROW(ToolCall::from_json(Json{{"id", "c1"}, {"name", "add"}}), ValidationError);
  EXPECT_THROW(ToolCall::from_json(Json{{"id", 1}, {"name", "add"}, {"args", Json::object()}}), ValidationError);

  // Opaque bytes survive the JSON form, also when they are not UTF-8.
  ToolCall with_data{.id = "c2", .name = "f", .args = {{"x", 1}}, .data = std::string("\xff\x00sig", 5)};
  Json dumped = with_data.to_json();
  // The data is base64 in JSON: the five bytes ff 00 73 69 67 become "/wBzaWc=". The string above
  // is built with its length of 5, since the zero byte would otherwise end it after one character.
  EXPECT_EQ(dumped["data"], "/wBzaWc=");
  EXPECT_EQ(ToolCall::from_json(dumped), with_data);
  // Printed as a bytes literal: bytes without a printable form become \x escapes, and "sig" stays
  // readable.
  EXPECT_EQ(with_data.repr(), "ToolCall(id='c2', name='f', args={'x': 1}, data=b'\\xff\\x00sig')");
}

TEST(ToolResultTest, IdAndOutputAreRequiredText) {
  ToolResult r{.id = "c1", .output = "3"};
  EXPECT_EQ(r.repr(), "ToolResult(id='c1', output='3')");
  EXPECT_EQ(r.str(), "id='c1' output='3'");
  EXPECT_EQ(ToolResult::from_json(r.to_json()), r);
  EXPECT_THROW(ToolResult::from_json(Json{{"id", "c1"}}), ValidationError);
  // A number is refused rather than converted, so an output of 3 has to arrive as the text "3".
  EXPECT_THROW(ToolResult::from_json(Json{{"id", "c1"}, {"output", 3}}), ValidationError);
}

TEST(ThinkingTest, DefaultsAndForms) {
  Thinking t;
  EXPECT_EQ(t.repr(), "Thinking(id='', thinking='', type='', data='')");
  // No field is required when reading; those that are absent become empty text, not null.
  auto only_text = Thinking::from_json(Json{{"thinking", "hmm"}});
  EXPECT_EQ(only_text.thinking, "hmm");
  EXPECT_EQ(only_text.id, "");
  EXPECT_THROW(Thinking::from_json(Json{{"thinking", 5}}), ValidationError);
}

TEST(MCPCallTest, DefaultsAreFreshAndExtraKeysDropped) {
  MCPCall a, b;
  // Written through a to show that the two default objects are separate.
  a.args["k"] = 1;
  EXPECT_TRUE(b.args.empty());
  EXPECT_FALSE(b.output);
  auto c = MCPCall::from_json(Json{{"id", "m"}, {"bogus", 1}});
  EXPECT_FALSE(c.to_json().contains("bogus"));
  EXPECT_EQ(c.repr(), "MCPCall(id='m', server_name='', tool_name='', args={}, output=None)");
  // The arguments of an MCP call have to be an object when read; even an empty array is refused.
  EXPECT_THROW(MCPCall::from_json(Json{{"args", Json::array()}}), ValidationError);
  EXPECT_THROW(MCPCall::from_json(Json{{"output", 3}}), ValidationError);
}

TEST(ActivityTest, ExtraFieldsAreKeptInOrderAfterType) {
  Activity empty;
  // "type" is written even when it is empty, so the key can be relied on in the JSON.
  EXPECT_EQ(empty.to_json().dump(), R"({"type":""})");

  Activity call(ActivityType::MCP_CALL,
                Json{{"server_name", "srv"}, {"tool_name", "t"}, {"args", {{"q", "x"}}}});
  // The enumeration value is stored as its text, so an activity built from it and one read from
  // JSON hold the same kind of value.
  EXPECT_EQ(call.type, "mcp_call");
  EXPECT_EQ(call.to_json().dump(), R"({"type":"mcp_call","server_name":"srv","tool_name":"t","args":{"q":"x"}})");
  EXPECT_EQ(call.get("server_name"), "srv");
  EXPECT_FALSE(call.has("missing"));
  EXPECT_EQ(call.repr(), "Activity(type='mcp_call', server_name='srv', tool_name='t', args={'q': 'x'})");

  auto read = Activity::from_json(Json{{"type", "search"}, {"items", Json::array({1, "a"})}, {"none", nullptr}});
  EXPECT_EQ(read.get("items"), Json::array({1, "a"}));
  // has() tests for the key and not for a value: "none" is present with null, whereas "missing"
  // above is absent.
  EXPECT_TRUE(read.has("none"));
  EXPECT_THROW(Activity::from_json(Json{{"type", 3}}), ValidationError);
}

TEST(SkillTest, RequiredFieldsAndFreshMetadata) {
  // An empty skill_type satisfies the requirement, which asks for the key to be present and not
  // for text in it.
  auto a = Skill::from_json(Json{{"id", "s"}, {"provider", "anthropic"}, {"skill_type", ""}, {"x", 1}});
  auto b = Skill::from_json(Json{{"id", "s"}, {"provider", "anthropic"}, {"skill_type", "custom"}});
  EXPECT_FALSE(a.name);
  EXPECT_FALSE(a.version);
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  EXPECT_FALSE(a.to_json().contains("x"));
  try {
    // Both missing fields are reported in one error, so reading goes on after the first problem.
    Skill::from_json(Json{{"id", "s"}});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.error_count(), 2u);  // provider and skill_type
  }
  EXPECT_EQ(b.repr(),
            "Skill(id='s', name=None, provider='anthropic', skill_type='custom', version=None, metadata={})");
}

// Tool arguments are written by the model and attachments' metadata by the provider: a reply that
// nests them beyond the bound is refused with a typed error instead of overflowing the stack.
TEST(RecordNestingTest, ReadersRefuseValuesNestedBeyondTheBound) {
  // Builds from the inside out in a loop, moving the value at each step, so a great depth needs
  // neither recursion nor copies here. nested(0) is {} and nested(2) is {"k":{"k":{}}}, which
  // makes the JSON depth one more than the argument.
  auto nested = [](std::size_t depth) {
    Json value = Json::object();
    for (std::size_t i = 0; i < depth; ++i) value = Json{{"k", std::move(value)}};
    return value;
  };
  auto tool_call = [&](std::size_t depth) { return Json{{"id", "c1"}, {"name", "f"}, {"args", nested(depth)}}; };
  // The other fields are valid, so a refusal can come only from the nested metadata.
  auto attachment = [&](std::size_t depth) {
    return Json{{"data", "aGk="}, {"filename", "a.txt"}, {"mime_type", "text/plain"}, {"extension", "txt"},
                {"metadata", nested(depth)}};
  };
  // Has to stay above MAX_JSON_DEPTH, or the readers below would accept the value.
  const std::size_t deep = 30000;
  // Each entry reaches the deep value through a different entry point, because a bound kept in one
  // reader alone would leave the others open. Wrapping the calls in functions delays the throw
  // until EXPECT_THROW runs them.
  const std::vector<std::pair<std::string, std::function<void()>>> readers{
      {"ToolCall", [&] { ToolCall::from_json(tool_call(deep)); }},
      {"Attachment", [&] { Attachment::from_json(attachment(deep)); }},
      {"content", [&] { content_from_json(tool_call(deep)); }},
      {"Message", [&] { Message::from_json(Json{{"role", "user"}, {"contents", {tool_call(deep)}}}); }},
      {"LMOutput", [&] { LMOutput::from_json(Json{{"outputs", {{{"type", "tool_call"}, {"output", tool_call(deep)}}}}}); }},
      {"LMOutput metadata", [&] { LMOutput::from_json(Json{{"metadata", nested(deep)}}); }},
  };
  for (const auto& [name, read] : readers) EXPECT_THROW(read(), zintra_core::RecursionError) << name;

  // What passes is read and written back as usual: the whole call as deep as the bound allows.
  ToolCall call = ToolCall::from_json(tool_call(zintra_core::MAX_JSON_DEPTH - 2));
  // nested(MAX_JSON_DEPTH - 2) adds one level for its innermost {}, giving MAX_JSON_DEPTH - 1 for
  // the arguments. The call's own object is the last level, so the whole value sits exactly at the
  // bound.
  EXPECT_EQ(zintra_core::json_depth(call.args), zintra_core::MAX_JSON_DEPTH - 1);
  EXPECT_TRUE(call.repr().starts_with("ToolCall(id='c1', name='f', args={'k': {'k': "));
  EXPECT_EQ(ToolCall::from_json(call.to_json()).args, call.args);
}

}  // namespace
}  // namespace zintra_ridizirad::schema
