// The messages of a tool round: the repeated assistant turn and the merge of result messages.
#include <gtest/gtest.h>

#include "lm_invoker_test_kit.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using schema::ToolCall;
using schema::ToolResult;
using testing::ScriptedLMInvoker;
using zintra_core::Json;

// Serializes each content so that one EXPECT_EQ can compare a whole message, kinds and order
// together. A text content becomes a bare JSON string, which is why "Calling." can stand beside
// serialized tool calls in the expected list.
std::vector<Json> contents_json(const Message& message) {
  std::vector<Json> out;
  for (const auto& content : message.contents) out.push_back(schema::content_to_json(content));
  return out;
}

TEST(ToolCallMessage, KeepsThinkingTextAndToolCallsInOutputOrder) {
  auto invoker = ScriptedLMInvoker::create({});
  const ToolCall first{.id = "c1", .name = "add", .args = {{"a", 1}}};
  const ToolCall second{.id = "c2", .name = "mul", .args = {{"b", 2}}};
  const schema::Thinking thought{.id = "t", .thinking = "plan", .type = "thinking"};

  schema::LMOutput plain;
  plain.add_thinking(thought).add_text("Calling.").add_tool_call(first).add_tool_call(second);
  // The same turn with kinds that are never repeated to the model, between and around the others.
  schema::LMOutput rich;
  rich.add_structured(Json{{"k", 1}}).add_thinking(thought).add_citation(zintra_core::schema::Chunk("cited"));
  rich.add_text("Calling.").add_tool_call(first).add_tool_call(second);

  // Both outputs must give the same four contents. In rich, the structured value and the citation
  // have to vanish without shifting the others, so the expected list is written once and serves
  // both.
  for (const auto* output : {&plain, &rich}) {
    Message message = invoker->build_tool_call_message(*output);
    EXPECT_EQ(message.role, MessageRole::ASSISTANT);
    EXPECT_EQ(contents_json(message),
              (std::vector<Json>{schema::content_to_json(thought), "Calling.", schema::content_to_json(first),
                                 schema::content_to_json(second)}));
  }

  // A turn that consists of a call alone gives exactly that call, with no empty text content put
  // in front of it.
  schema::LMOutput calls_only;
  calls_only.add_tool_call(first);
  EXPECT_EQ(contents_json(invoker->build_tool_call_message(calls_only)),
            (std::vector<Json>{schema::content_to_json(first)}));
}

// The id doubles as the output, so a result can be followed by its id alone through a merge.
Message result_message(const std::string& id) { return Message::user(MessageContent(ToolResult{.id = id, .output = id})); }

// A compact picture of a conversation: one letter per message (u user, a assistant, r results),
// the result ids of result messages.
std::string shape(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& message : messages) {
    if (!out.empty()) out += ' ';
    // Starts true for a message with contents and drops to false at the first content that is not
    // a ToolResult. The mixed message therefore prints as "u" although ids has already gathered
    // "m", and an empty message also falls back to the letter of its role.
    bool results = !message.contents.empty();
    std::string ids;
    for (const auto& content : message.contents) {
      if (const auto* result = std::get_if<ToolResult>(&content))
        ids += result->id;
      else
        results = false;
    }
    // Result messages carry the user role, so the results flag has to be tested before the role;
    // otherwise "r123" would print as "u".
    out += results ? "r" + ids : (message.role == MessageRole::ASSISTANT ? "a" : "u");
  }
  return out;
}

TEST(MergeToolResults, JoinsRunsOfResultMessagesOnly) {
  const Message user = Message::user(MessageContent("question"));
  const Message assistant = Message::assistant(MessageContent("calling"));
  Message mixed = Message::user(std::vector<MessageContent>{ToolResult{.id = "m", .output = "m"}, "and text"});
  Message empty;  // no contents: counts as a result message
  struct Case {
    const char* name;
    std::vector<Message> input;
    std::string expected;
  };
  // In the mixed case, result 1 is followed by a message that also holds text, so nothing joins
  // it. Result 2 then finds that mixed message before it and starts a new run, which result 3
  // joins: "r1 u r23".
  const std::vector<Case> cases = {
      {"a run of three", {user, assistant, result_message("1"), result_message("2"), result_message("3"), user},
       "u a r123 u"},
      {"separated by an assistant message", {result_message("1"), assistant, result_message("2")}, "r1 a r2"},
      {"a mixed message neither joins nor lets the next join",
       {result_message("1"), mixed, result_message("2"), result_message("3")},
       "r1 u r23"},
      {"an empty message after a result message is absorbed", {result_message("1"), empty, result_message("2")}, "r12"},
      {"nothing to merge", {user, assistant}, "u a"},
      {"empty conversation", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A snapshot taken before the merge, to compare the input with afterwards.
    const std::vector<Message> before = c.input;
    const auto merged = ScriptedLMInvoker::merge_adjacent_tool_result_messages(c.input);
    EXPECT_EQ(shape(merged), c.expected);
    // The input is untouched, so every formatting can start from the unmerged conversation, and
    // merging again gives the same result.
    EXPECT_EQ(c.input, before);
    EXPECT_EQ(ScriptedLMInvoker::merge_adjacent_tool_result_messages(c.input), merged);
  }
}

// A merged message is the run's first message with further contents added. The metadata of later
// messages is dropped, not combined, so round 1 survives here and round 2 does not.
TEST(MergeToolResults, KeepsTheRunsFirstMessageFields) {
  Message first = result_message("1");
  first.metadata = Json{{"round", 1}};
  Message second = result_message("2");
  second.metadata = Json{{"round", 2}};
  const auto merged = ScriptedLMInvoker::merge_adjacent_tool_result_messages({first, second});
  // Fatal on purpose: the lines below index merged[0], which needs the run to have become one
  // message.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].metadata, Json({{"round", 1}}));
  EXPECT_EQ(merged[0].role, MessageRole::USER);
  EXPECT_EQ(shape(merged), "r12");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
