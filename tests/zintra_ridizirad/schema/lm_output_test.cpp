/*
 * Exercises the record that gathers everything a model call produced as one ordered list of typed
 * items, plus usage, duration, finish details and metadata. Builders append items and return the
 * same record for chaining, and readers pick items out by kind into new lists. The tests also fix
 * the all-or-nothing handling of bad payloads, the exact debug text, the JSON round trip, and the
 * sharing of validated model instances.
 */
#include "zintra_ridizirad/schema/lm_output.hpp"

#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;

TEST(LMOutputTest, EmptyOutput) {
  LMOutput out;
  EXPECT_EQ(out.text(), "");
  // An empty record gives "" for its text but an unset optional for its structured output, so only
  // the latter tells "nothing there" from "empty value".
  EXPECT_FALSE(out.structured_output());
  EXPECT_TRUE(out.texts().empty());
  EXPECT_TRUE(out.tool_calls().empty());
  EXPECT_TRUE(out.attachments().empty());
  EXPECT_TRUE(out.mcp_calls().empty());
  EXPECT_EQ(out.repr(), "LMOutput()");
  EXPECT_EQ(out.str(), "LMOutput()");
  // A zero duration and an empty finish_details object count as nothing to show, so the debug text
  // stays the same as for an untouched record.
  out.duration = 0.0;
  out.finish_details = Json::object();
  EXPECT_EQ(out.repr(), "LMOutput()");
}

TEST(LMOutputTest, BuildersAppendInOrderAndChain) {
  LMOutput out;
  LMOutput& same = out.add_text("a").add_text(std::vector<std::string>{"b", "c"});
  // Comparing addresses proves that the builders return the record itself; a returned copy would
  // lose whatever is chained onto it.
  EXPECT_EQ(&same, &out);
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out.text(), "a");
  // An empty list appends nothing yet still returns the record, so the count below stays at three.
  EXPECT_EQ(&out.add_text(std::vector<std::string>{}), &out);
  EXPECT_EQ(out.outputs.size(), 3u);

  LMOutput mixed;
  ToolCall call{.id = "c1", .name = "f", .args = {{"x", 1}}};
  // Kinds are mixed on purpose: the items keep call order at indexes 0 to 3, while texts() skips
  // the others and gives "first", "second".
  mixed.add_thinking(Thinking{.thinking = "hmm"}).add_text("first").add_tool_call(call).add_text("second");
  ASSERT_EQ(mixed.outputs.size(), 4u);
  EXPECT_EQ(mixed.outputs[0].type, "thinking");
  EXPECT_EQ(mixed.outputs[2].type, "tool_call");
  EXPECT_EQ(mixed.texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(mixed.tool_calls(), std::vector<ToolCall>{call});

  // Returned lists are new: changing them leaves the record alone.
  auto texts = mixed.texts();
  texts.push_back("x");
  EXPECT_EQ(mixed.texts().size(), 2u);
}

TEST(LMOutputTest, FirstValueAccessorsLookAtTheFirstItemOnly) {
  LMOutput out;
  out.add_text("").add_text("later");
  // The first text wins even when it is empty; text() does not move on to "later".
  EXPECT_EQ(out.text(), "");
  out.add_structured(Json::object()).add_structured(Json{{"a", 1}});
  ASSERT_TRUE(out.structured_output());
  EXPECT_EQ(std::get<Json>(*out.structured_output()), Json::object());
  // A JSON array adds each element.
  out.add_structured(Json::array({Json{{"b", 2}}, Json{{"c", 3}}}));
  // Two single objects plus the two elements of the array make four items.
  EXPECT_EQ(out.structured_outputs().size(), 4u);
}

TEST(LMOutputTest, InvalidPayloadAppendsNothing) {
  LMOutput out;
  out.add_text("kept");
  // The first element is valid and the second, 5, is not. The good one must not be left behind,
  // which the final count of one item confirms.
  EXPECT_THROW(out.add_structured(Json::array({Json{{"ok", 1}}, 5})), ValidationError);
  EXPECT_THROW(out.add_structured(Json(5)), ValidationError);
  EXPECT_THROW(out.add_attachment(std::shared_ptr<Attachment>()), ValidationError);
  EXPECT_EQ(out.outputs.size(), 1u);
}

TEST(LMOutputTest, KindsAreNotMatchedAgainstPayloads) {
  LMOutput out;
  ToolCall call{.id = "c1", .name = "f"};
  // The kind given here is stored as it is, though the payload is a tool call. Readers select by
  // that kind: tool_calls() finds nothing, while outputs_of(TEXT) returns the item with its
  // ToolCall payload intact.
  out.add_output(LMOutputType::TEXT, call);
  EXPECT_EQ(out.outputs[0].type, "text");
  EXPECT_TRUE(out.tool_calls().empty());
  ASSERT_EQ(out.outputs_of(LMOutputType::TEXT).size(), 1u);
  EXPECT_EQ(std::get<ToolCall>(out.outputs_of(LMOutputType::TEXT)[0]), call);

  // An item's kind may be a string outside LMOutputType. The texts() reader passes over such an
  // item even though its payload is a string.
  LMOutputItem custom("custom", std::string("x"));
  LMOutputItem text(LMOutputType::TEXT, std::string("Hi"));
  out.outputs = {custom, text};
  EXPECT_EQ(out.texts(), std::vector<std::string>{"Hi"});
  EXPECT_EQ(text.repr(), "LMOutputItem(type='text', output='Hi')");
  EXPECT_EQ(custom.str(), "LMOutputItem(type='custom', output='x')");
}

TEST(LMOutputTest, DebugFormLayout) {
  LMOutput one;
  one.add_text("Hi");
  EXPECT_EQ(one.repr(),
            "LMOutput(\n"
            "    outputs=[\n"
            "        LMOutputItem(type='text', output='Hi')\n"
            "    ]\n"
            ")");

  LMOutput full;
  full.add_text("Hi").add_tool_call(ToolCall{.id = "c1", .name = "f"});
  full.token_usage = TokenUsage(3, 2);
  full.duration = 1.5;
  full.finish_details = Json{{"reason", "stop"}};
  full.metadata = Json{{"k", "v"}};
  // Sections that are set are joined by commas with none after the last, and each item gets its
  // own deeper-indented line. Values follow Python style: single quotes, and None for unset
  // fields.
  EXPECT_EQ(full.repr(),
            "LMOutput(\n"
            "    outputs=[\n"
            "        LMOutputItem(type='text', output='Hi'),\n"
            "        LMOutputItem(type='tool_call', output=ToolCall(id='c1', name='f', args={}, data=None))\n"
            "    ],\n"
            "    token_usage=TokenUsage(input_tokens=3, output_tokens=2, input_token_details=None, "
            "output_token_details=None),\n"
            "    duration=1.5,\n"
            "    finish_details={'reason': 'stop'},\n"
            "    metadata={'k': 'v'}\n"
            ")");

  LMOutput only_metadata;
  only_metadata.metadata = Json{{"k", 1}};
  EXPECT_EQ(only_metadata.repr(), "LMOutput(\n    metadata={'k': 1}\n)");

  LMOutput zero_usage;
  // Usage is shown once it is set, even if default-built, unlike the zero duration that is left
  // out.
  zero_usage.token_usage = TokenUsage();
  EXPECT_NE(zero_usage.repr(), "LMOutput()");
}

TEST(LMOutputTest, JsonFormRoundTrip) {
  LMOutput out;
  out.add_text("Hi")
      .add_structured(Json{{"a", 1}})
      .add_tool_call(ToolCall{.id = "c1", .name = "f"})
      .add_thinking(Thinking{.thinking = "t"})
      .add_mcp_call(MCPCall{.id = "m"})
      .add_code_exec_result(CodeExecResult{.id = "x", .code = "print(1)", .output = {std::string("1")}})
      .add_citation(zintra_core::schema::Chunk(Json("cited")));
  out.token_usage = TokenUsage::from_token_details(1, 1);
  auto back = LMOutput::from_json(out.to_json());
  // The two records are compared through their JSON forms, so a field lost on either the way out
  // or the way back shows up as a difference.
  EXPECT_EQ(back.to_json(), out.to_json());
  EXPECT_EQ(back.tool_calls().size(), 1u);
  EXPECT_EQ(back.citations().size(), 1u);
  // An item with a type but no output is refused, not read as an empty payload.
  EXPECT_THROW(LMOutput::from_json(Json{{"outputs", Json::array({Json{{"type", "text"}}})}}), ValidationError);
}

// A minimal model type to hand to ModelClass::of, with one required text field and its own
// parsing, JSON and debug forms.
struct Answer {
  std::string answer;
  static Answer from_json(const Json& j) {
    zintra_core::RecordReader r(j, "Answer");
    Answer a{r.required<std::string>("answer")};
    // Called last, after the field has been read from the reader.
    r.finish();
    return a;
  }
  Json to_json() const { return Json{{"answer", answer}}; }
  std::string repr() const { return "Answer(answer='" + answer + "')"; }
};

TEST(LMOutputTest, ModelInstancesAreHeldAsTheSameInstance) {
  auto model = ModelClass::of<Answer>("Answer", Json{{"type", "object"}});
  auto instance = model.model_validate(Json{{"answer", "42"}});
  // The required answer is missing here, so validation throws and yields no instance.
  EXPECT_THROW(model.model_validate(Json{{"other", 1}}), ValidationError);
  LMOutput out;
  out.add_structured(instance);
  auto held = std::get<std::shared_ptr<const ModelInstance>>(*out.structured_output());
  // Equality of shared pointers compares addresses, so this proves that the record holds the very
  // instance it was given, not an equal copy.
  EXPECT_EQ(held, instance);
  EXPECT_EQ(held->model_dump(), Json({{"answer", "42"}}));
  // The item's debug text embeds what Answer::repr() returns for the instance.
  EXPECT_EQ(out.outputs[0].repr(), "LMOutputItem(type='structured', output=Answer(answer='42'))");
}

}  // namespace
}  // namespace zintra_ridizirad::schema
