/*
 * Checks that chat messages are built, copied to JSON and read back without losing what they hold,
 * and that bad input fails with an error naming its place. Factory calls give a message whose
 * contents are a list of variants: text, tool calls, tool results, thinking or shared attachments.
 * The round trips go through to_json and from_json, where reading has to work out the kind of an
 * item again from its mapping. The later tests put the same contents into model output, model
 * input and a formatter that rewrites a history into a new list.
 */
#include "zintra_ridizirad/schema/message.hpp"

#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/history_formatter.hpp"
#include "zintra_ridizirad/schema/lm_input.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;

TEST(MessageTest, SingleItemsBecomeOneItemLists) {
  struct Case {
    Message message;
    MessageRole role;
  };
  ToolCall call{.id = "c1", .name = "f"};
  const Case cases[] = {
      {Message::user("Hi"), MessageRole::USER},
      {Message::system(""), MessageRole::SYSTEM},
      {Message::assistant(call), MessageRole::ASSISTANT},
      {Message::user(ToolResult{.id = "c1", .output = "3"}), MessageRole::USER},
      {Message::assistant(Thinking{.thinking = "t"}), MessageRole::ASSISTANT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.role, c.role);
    EXPECT_EQ(c.message.contents.size(), 1u);
    EXPECT_TRUE(c.message.metadata.is_object());
  }
  // An empty text still counts as an item; dropping it would leave contents[0] without anything to
  // read.
  EXPECT_EQ(std::get<std::string>(cases[1].message.contents[0]), "");
  EXPECT_EQ(std::get<ToolCall>(cases[2].message.contents[0]), call);

  auto two = Message::user({"a", call});
  EXPECT_EQ(two.contents.size(), 2u);
  // An empty list is legal and gives a message with no contents, unlike the empty text above,
  // which gives one item.
  EXPECT_TRUE(Message::user(std::vector<MessageContent>{}).contents.empty());
}

TEST(MessageTest, MetadataIsNeverShared) {
  auto a = Message::user("x");
  auto b = Message::user("x", Json::object());
  auto c = Message::user("x", nullptr);
  // Written only after b and c exist, so a default object shared between messages would show "k"
  // in them as well.
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  EXPECT_TRUE(c.metadata.empty());
  auto d = Message::user("x", Json{{"source", "test"}});
  EXPECT_EQ(d.metadata["source"], "test");
  // Metadata has to be a JSON object; an array is refused when the message is built, not later
  // when it is written.
  EXPECT_THROW(Message::user("x", Json::array({1})), ValidationError);
  // A null attachment pointer is stopped at construction, so code that walks the contents can
  // dereference the pointers.
  EXPECT_THROW(Message::user(std::shared_ptr<Attachment>()), ValidationError);
}

TEST(MessageTest, JsonFormAndContentDiscrimination) {
  auto m = Message::assistant({"text", ToolCall{.id = "c1", .name = "f", .args = {{"a", 1}}},
                               ToolResult{.id = "c1", .output = "o"}, Thinking{.thinking = "t"}});
  Json dumped = m.to_json();
  EXPECT_EQ(dumped["role"], "assistant");
  auto back = Message::from_json(dumped);
  EXPECT_EQ(back, m);
  EXPECT_EQ(Message::from_json(Json{{"role", "user"}, {"contents", Json::array()}}).role, MessageRole::USER);

  // Each input has a single defect, and loc is the path to it. A bad item adds its index, so
  // contents [5] gives ["contents", 0], while contents that are no list at all give just
  // ["contents"].
  struct Bad {
    Json input;
    Json loc;
  };
  const Bad cases[] = {
      {Json{{"contents", Json::array()}}, Json::array({"role"})},
      {Json{{"role", "robot"}, {"contents", Json::array()}}, Json::array({"role"})},
      {Json{{"role", "user"}}, Json::array({"contents"})},
      {Json{{"role", "user"}, {"contents", Json::array({5})}}, Json::array({"contents", 0})},
      {Json{{"role", "user"}, {"contents", Json{{"a", 1}}}}, Json::array({"contents"})},
      {Json{{"role", "user"}, {"contents", Json::array()}, {"metadata", 3}}, Json::array({"metadata"})},
  };
  for (const auto& c : cases) {
    try {
      Message::from_json(c.input);
      // ADD_FAILURE records the problem and lets the loop go on; FAIL would return and hide the
      // remaining cases.
      ADD_FAILURE() << c.input.dump();
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.errors()[0].loc, c.loc) << c.input.dump();
    }
  }
}

TEST(MessageTest, AttachmentsOfEveryKindReadBackAsTheirOwnKind) {
  auto url = std::make_shared<URLAttachment>(URLAttachmentArgs{.url = "https://cdn.example.com/a.png", .mime_type = "image/png"});
  auto uploaded = std::make_shared<UploadedAttachment>("file-1", "openai", Json{{"k", "v"}});
  auto plain = std::make_shared<Attachment>(Attachment::from_bytes("plain text", "a.txt"));
  plain->url = "https://example.com/a.txt";  // a downloaded file keeps its URL and its data
  auto m = Message::user({url, uploaded, plain});
  const Json dumped = m.to_json();
  auto back = Message::from_json(dumped);
  // The JSON forms are compared because equality of shared_ptr compares addresses, and reading
  // back creates new attachment objects.
  EXPECT_EQ(back.to_json(), dumped);
  // Fatal on a mismatch, as the lookups below index up to 2.
  ASSERT_EQ(back.contents.size(), 3u);
  // Returns a reference to an object owned by back, so the results are valid only while back
  // lives. std::get throws if the item is not an attachment.
  auto kind = [&](std::size_t i) -> const Attachment& { return *std::get<std::shared_ptr<Attachment>>(back.contents[i]); };
  EXPECT_NE(dynamic_cast<const URLAttachment*>(&kind(0)), nullptr);
  EXPECT_EQ(kind(0).repr(), url->repr());
  EXPECT_NE(dynamic_cast<const UploadedAttachment*>(&kind(1)), nullptr);
  EXPECT_EQ(kind(1).repr(), uploaded->repr());
  const Attachment& third = kind(2);  // named: typeid of a call's result warns under clang
  // A dynamic_cast to Attachment would also accept the derived kinds, so the exact type is
  // compared. This item has both a URL and data, and the URL must not turn it into a
  // URLAttachment.
  EXPECT_EQ(typeid(third), typeid(Attachment));
  EXPECT_EQ(kind(2).data, "plain text");

  // The same in the output of a model call and in a code execution result.
  LMOutput output;
  output.add_attachment(url).add_attachment(uploaded);
  output.add_code_exec_result(CodeExecResult{.id = "x", .code = "plot()", .output = {std::string("done"), url}});
  auto output_back = LMOutput::from_json(output.to_json());
  EXPECT_EQ(output_back.to_json(), output.to_json());
  auto attachments = output_back.attachments();
  // The output holds three attachments in all, but the one inside the code execution result is not
  // counted here: attachments() gives just the two added directly.
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_NE(std::dynamic_pointer_cast<URLAttachment>(attachments[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<UploadedAttachment>(attachments[1]), nullptr);
  // code_output below refers into this list, so the list needs a name that keeps it alive.
  auto code_results = output_back.code_exec_results();
  const auto& code_output = code_results.at(0).output;
  EXPECT_NE(std::dynamic_pointer_cast<URLAttachment>(std::get<std::shared_ptr<Attachment>>(code_output.at(1))), nullptr);

  // A mapping that is none of the three still fails as an attachment.
  EXPECT_THROW(Message::from_json(Json{{"role", "user"}, {"contents", {Json{{"id", "file-2"}}}}}), ValidationError);
  // A url alone is not enough to be read as a URLAttachment; the one that reads back above was
  // also given a MIME type.
  EXPECT_THROW(Message::from_json(Json{{"role", "user"}, {"contents", {Json{{"url", "https://x.example"}}}}}),
               ValidationError);
}

TEST(MessageTest, DebugForm) {
  EXPECT_EQ(Message::user("Hi").repr(), "Message(role=<MessageRole.USER: 'user'>, contents=['Hi'], metadata={})");
}

TEST(LMInputTest, HoldsMessagesContentsOrText) {
  LMInput text = std::string("hello");
  LMInput contents = std::vector<MessageContent>{"a", ToolCall{}};
  LMInput messages = std::vector<Message>{Message::user("a")};
  // The index shows which alternative was chosen: 0 for messages, 1 for contents, 2 for text.
  // Reordering the variant breaks these checks.
  EXPECT_EQ(text.index(), 2u);
  EXPECT_EQ(contents.index(), 1u);
  EXPECT_EQ(messages.index(), 0u);
}

TEST(HistoryFormatterTest, WrapsTextsOfUserAndAssistantMessages) {
  HistoryFormatter f{.prefix_user_message = "<u>",
                     .suffix_user_message = "</u>",
                     .prefix_assistant_message = "<a>",
                     .suffix_assistant_message = "</a>"};
  ToolCall call{.id = "c1", .name = "f"};
  std::vector<Message> history = {
      Message::system("rules", Json{{"keep", true}}),
      Message::user({"one", call, "", "two"}, Json{{"drop", true}}),
      Message::assistant(std::vector<MessageContent>{call}),
      Message::assistant(std::vector<MessageContent>{}),
  };
  // A copy taken before formatting, to show at the end that format_history leaves its argument
  // untouched.
  const auto before = history;
  auto out = f.format_history(history);
  ASSERT_EQ(out.size(), 4u);
  // System messages pass through whole, so the "keep" metadata survives, in contrast to the user
  // message below.
  EXPECT_EQ(out[0], history[0]);
  EXPECT_EQ(out[1].role, MessageRole::USER);
  // Every text is wrapped on its own rather than the message as a whole: "one" becomes
  // "<u>one</u>", the empty text becomes "<u></u>", and the tool call between them keeps its
  // position and value.
  EXPECT_EQ(out[1].contents, (std::vector<MessageContent>{"<u>one</u>", call, "<u></u>", "<u>two</u>"}));
  EXPECT_TRUE(out[1].metadata.empty());
  EXPECT_EQ(out[2].contents, std::vector<MessageContent>{call});
  EXPECT_TRUE(out[3].contents.empty());
  EXPECT_EQ(out[3].role, MessageRole::ASSISTANT);
  EXPECT_EQ(history, before);

  EXPECT_TRUE(HistoryFormatter{}.format_history({}).empty());
  // Formatting with no prefixes or suffixes is still not a plain copy: the texts stay the same,
  // but the user message loses its metadata.
  auto plain = HistoryFormatter{}.format_history(history);
  EXPECT_EQ(plain[1].contents, history[1].contents);
  EXPECT_TRUE(plain[1].metadata.empty());
  EXPECT_EQ(HistoryFormatter::from_json(f.to_json()), f);
}

}  // namespace
}  // namespace zintra_ridizirad::schema
