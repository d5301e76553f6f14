/*
 * Follows a builder from its templates to the finished message list: construction collects the
 * placeholder names of the system and user templates, and format combines the defaults with the
 * call's values, then places the system message, the history and the user message in that order.
 * The tests cover which keys are missing or surplus, which histories are accepted, and how the
 * optional history formatter and the Jinja switch change the result. Errors are compared by their
 * full message.
 */
#include <gtest/gtest.h>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/prompt_builder/package.hpp"

namespace zintra_ridizirad::prompt_builder {
namespace {

using schema::Message;
using schema::MessageContent;
using zintra_core::Json;
using exceptions::RidiziradValueError;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RidiziradValueError& e) {
    return e.message();
  }
  return "<no error>";
}

std::string text(const Message& m, std::size_t i = 0) { return std::get<std::string>(m.contents.at(i)); }

TEST(PromptBuilder, NeedsATemplate) {
  EXPECT_EQ(error_of([] { PromptBuilder(); }),
            "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.");
  // A template of blanks counts as provided; the check does not trim it.
  EXPECT_NO_THROW(PromptBuilder("  "));
}

TEST(PromptBuilder, RendersSystemHistoryAndUser) {
  PromptBuilder b("You are {role}.", "Q: {question}", std::make_shared<Json>(Json{{"role", "a tutor"}}));
  EXPECT_EQ(b.prompt_key_set, std::set<std::string>({"role", "question"}));
  EXPECT_EQ(b.system_prompt_key_set, std::set<std::string>({"role"}));
  EXPECT_EQ(b.user_prompt_key_set, std::set<std::string>({"question"}));
  std::vector<Message> history{Message::user("hi"), Message::assistant("hello")};
  std::vector<MessageContent> extra{std::string("more"), schema::ToolCall{"1", "f"}};
  // The call gives role again, so "a coach" replaces the default "a tutor" in the system message.
  auto messages = b.format(history, extra, {{"question", "2+2?"}, {"role", "a coach"}});
  // One system message, two from the history and one user message make 4.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, schema::MessageRole::SYSTEM);
  EXPECT_EQ(messages[0].contents.size(), 1u);
  EXPECT_EQ(text(messages[0]), "You are a coach.");
  EXPECT_EQ(text(messages[1]), "hi");
  EXPECT_EQ(messages[2].role, schema::MessageRole::ASSISTANT);
  EXPECT_EQ(messages[3].role, schema::MessageRole::USER);
  // The extra contents join the user message after its rendered text, 1 + 2 = 3, while the system
  // message keeps its single content.
  ASSERT_EQ(messages[3].contents.size(), 3u);
  EXPECT_EQ(text(messages[3]), "Q: 2+2?");
  EXPECT_EQ(text(messages[3], 1), "more");

  // Only a system template: the extra contents are dropped.
  auto system_only = PromptBuilder("S").format(std::nullopt, extra);
  ASSERT_EQ(system_only.size(), 1u);
  EXPECT_EQ(system_only[0].contents.size(), 1u);
}

TEST(PromptBuilder, MissingAndExtraKeys) {
  // The empty system template produces no message, so the user message is at index 0. The default
  // covers c, which leaves a and b to the caller.
  PromptBuilder b("", "{a} {b} {c}", std::make_shared<Json>(Json{{"c", "C"}, {"unused", "U"}}));
  EXPECT_EQ(error_of([&] { b.format({{"x", 1}}); }),
            "Missing required keys: {'a', 'b'}. Provide values for the missing keys and retry.");
  // The capture has to exist before format runs, or the warning would not be recorded.
  zintra_core::logging::LogCapture capture;
  auto messages = b.format({{"a", 1}, {"b", 2}, {"extra", 3}});
  EXPECT_EQ(text(messages[0]), "1 2 C");
  auto warnings = capture.texts(zintra_core::logging::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  // Surplus names from the call ("extra") and from the defaults ("unused") are merged into one
  // sorted warning, and rendering still goes ahead.
  EXPECT_EQ(warnings[0], "Ignoring extra keys: {'extra', 'unused'}");
}

TEST(PromptBuilder, HistoryIsChecked) {
  PromptBuilder b("", "u");
  auto odd = std::vector<Message>{Message::user("a")};
  EXPECT_EQ(error_of([&] { b.format(odd, std::nullopt); }),
            "History must contain an even number of messages. Invalid history: [" + odd[0].repr() +
                "]. Provide user and assistant messages in pairs and retry.");
  // Each pair has an even count, so it passes the length check and fails on roles alone: wrong
  // order, the same role twice, and a system message in place of the user's.
  for (auto pair : {std::vector<Message>{Message::assistant("a"), Message::user("b")},
                    std::vector<Message>{Message::user("a"), Message::user("b")},
                    std::vector<Message>{Message::system("a"), Message::assistant("b")}}) {
    EXPECT_EQ(error_of([&] { b.format(pair, std::nullopt); }),
              "History roles must alternate between user and assistant messages. Invalid history: [" + pair[0].repr() +
                  ", " + pair[1].repr() + "]. Alternate user and assistant messages and retry.");
  }
  // Zero messages count as even, so an empty history is accepted and just the user message
  // remains.
  EXPECT_EQ(b.format(std::vector<Message>{}, std::nullopt).size(), 1u);
}

TEST(PromptBuilder, HistoryFormatterFromFields) {
  // The history formatter is given here as JSON fields rather than as an object.
  PromptBuilder b("", "u", nullptr, Json{{"prefix_user_message", "U: "}});
  // The prefix goes before the user's text, "U: " + "hi", while the tool call beside it and the
  // assistant's message stay as they were.
  auto messages = b.format(std::vector<Message>{Message::user({std::string("hi"), schema::ToolCall{"1", "f"}}), Message::assistant("ok")},
                           std::nullopt);
  EXPECT_EQ(text(messages[0]), "U: hi");
  EXPECT_TRUE(std::holds_alternative<schema::ToolCall>(messages[0].contents[1]));
  EXPECT_EQ(text(messages[1]), "ok");
}

TEST(PromptBuilder, JinjaTemplates) {
  PromptBuilder b("", "{% for d in docs %}[{d}]{% endfor %} {q}", nullptr, std::nullopt, true);
  // The loop variable d is bound inside the template, so it is not a required key.
  EXPECT_EQ(b.prompt_key_set, std::set<std::string>({"docs", "q"}));
  EXPECT_TRUE(b.system_prompt_key_set.empty());  // an empty template has no keys
  EXPECT_EQ(b.user_prompt_key_set, b.prompt_key_set);
  // b occurs in both templates: it is listed in each template's own set and once in the combined
  // set.
  PromptBuilder shared("{a} {b}", "{b} {c}");
  EXPECT_EQ(shared.system_prompt_key_set, std::set<std::string>({"a", "b"}));
  EXPECT_EQ(shared.user_prompt_key_set, std::set<std::string>({"b", "c"}));
  EXPECT_EQ(shared.prompt_key_set, std::set<std::string>({"a", "b", "c"}));
  // The square brackets are literal text around {d}, so two docs give "[a][b]", followed by the
  // blank and q.
  EXPECT_EQ(text(b.format({{"docs", {"a", "b"}}, {"q", "?"}})[0]), "[a][b] ?");
  PromptBuilder d("", "{{ x }}", nullptr, std::nullopt, true, schema::JinjaEnvType::JINJA_DEFAULT);
  EXPECT_EQ(text(d.format({{"x", 1}})[0]), "1");
}

}  // namespace
}  // namespace zintra_ridizirad::prompt_builder
