// Input processing: attachment context, coercion, transformers, validation, content policy and
// the configuration merge.
#include <gtest/gtest.h>

#include "lm_invoker_test_kit.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using schema::Attachment;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using testing::ScriptedLMInvoker;
using zintra_core::Json;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');

std::shared_ptr<Attachment> image(const std::string& name, std::optional<std::string> placement) {
  auto attachment = std::make_shared<Attachment>(Attachment::from_bytes(kPng, name));
  if (placement)
    attachment->configure_context({.placement = *placement, .fields = std::vector<std::string>{"filename"}});
  return attachment;
}

// One letter per content: t text, c context text (naming the file), i attachment.
std::string shape(const Message& message) {
  std::string out;
  for (const auto& content : message.contents) {
    if (const auto* text = std::get_if<std::string>(&content))
      out += text->find(".png") != std::string::npos ? "c" : "t";
    else if (std::holds_alternative<std::shared_ptr<Attachment>>(content))
      out += "i";
    else
      out += "?";
  }
  return out;
}

TEST(AttachmentContext, PlacesEachContextTextNextToItsAttachment) {
  auto invoker = ScriptedLMInvoker::create({});
  struct Case {
    const char* name;
    Message message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"after", Message::user(std::vector<MessageContent>{"look", image("a.png", "after")}), "tic"},
      {"before", Message::user(std::vector<MessageContent>{"look", image("a.png", "before")}), "tci"},
      {"two attachments, each its own text",
       Message::user(std::vector<MessageContent>{image("a.png", "before"), "and", image("b.png", "after")}), "citic"},
      {"no context configuration", Message::user(std::vector<MessageContent>{"look", image("a.png", std::nullopt)}),
       "ti"},
      {"an assistant message is never expanded",
       Message::assistant(std::vector<MessageContent>{"here", image("a.png", "after")}), "ti"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message before = c.message;
    const auto result = invoker->apply_attachment_context({c.message});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(shape(result[0]), c.expected);
    EXPECT_EQ(result[0].role, c.message.role);
    // The attachment items are the caller's very objects; the caller's message is unchanged.
    for (const auto& content : result[0].contents)
      if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content)) {
        bool found = false;
        for (const auto& original : c.message.contents)
          if (const auto* same = std::get_if<std::shared_ptr<Attachment>>(&original))
            found = found || *same == *attachment;
        EXPECT_TRUE(found);
      }
    EXPECT_EQ(c.message, before);
  }
}

TEST(AttachmentContext, KeepsMessagesWithoutAttachmentsAndOtherFields) {
  auto invoker = ScriptedLMInvoker::create({});
  auto url = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://example.com/a.png", .mime_type = "image/png"});
  url->configure_context({.placement = "before", .fields = std::vector<std::string>{"url"}});
  Message with_url = Message::user(std::vector<MessageContent>{"see", url}, Json{{"k", "v"}});
  const std::vector<Message> conversation = {Message::system(MessageContent("sys")),
                                             Message::user(MessageContent("hi")), with_url};
  const auto result = invoker->apply_attachment_context(conversation);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], conversation[0]);
  EXPECT_EQ(result[1], conversation[1]);
  // A URL attachment is an attachment too: its context text is added; metadata is kept.
  ASSERT_EQ(result[2].contents.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::string>(result[2].contents[1]));
  EXPECT_EQ(result[2].metadata, Json({{"k", "v"}}));
  EXPECT_EQ(conversation[2].contents.size(), 2u);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
