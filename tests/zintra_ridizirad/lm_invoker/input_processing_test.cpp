// Input processing: attachment context, coercion, transformers, validation, content policy and
// the configuration merge.
#include <gtest/gtest.h>

#include "lm_invoker_test_kit.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using schema::Attachment;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using testing::ScriptedLMInvoker;
using zintra_core::Json;

// The eight-byte PNG signature followed by sixteen zero bytes. It is not a complete picture, but
// these tests look at where an attachment is placed and not at its pixels.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');

// Without a placement the context is left unconfigured, which is the case where no text may be
// added. With one, the context text is made from the file name, and shape() relies on that to
// recognise it.
std::shared_ptr<Attachment> image(const std::string& name, std::optional<std::string> placement) {
  auto attachment = std::make_shared<Attachment>(Attachment::from_bytes(kPng, name));
  if (placement)
    attachment->configure_context({.placement = *placement, .fields = std::vector<std::string>{"filename"}});
  return attachment;
}

// One letter per content: t text, c context text (naming the file), i attachment.
std::string shape(const Message& message) {
  // A text containing ".png" counts as context, so the ordinary texts in the cases must not
  // contain it. For example a text "look", then a context text naming a.png, then the image gives
  // "tci".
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
  // The fourth letter pattern is worth tracing: a.png has its text before it (ci), then comes
  // "and" (t), then b.png with its text after it (ic), which gives "citic". Each attachment
  // follows its own placement.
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
    // The copy shares its attachments with the original through the pointers. Comparing the two at
    // the end therefore protects the message's list of contents, not the data inside an
    // attachment.
    const Message before = c.message;
    const auto result = invoker->apply_attachment_context({c.message});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(shape(result[0]), c.expected);
    EXPECT_EQ(result[0].role, c.message.role);
    // The attachment items are the caller's very objects; the caller's message is unchanged.
    for (const auto& content : result[0].contents)
      if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content)) {
        // Compares pointers and not values, so a copied attachment with equal data would fail the
        // test.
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
  // The metadata is there to show that rebuilding a message with an added text does not drop its
  // other fields.
  Message with_url = Message::user(std::vector<MessageContent>{"see", url}, Json{{"k", "v"}});
  const std::vector<Message> conversation = {Message::system(MessageContent("sys")),
                                             Message::user(MessageContent("hi")), with_url};
  const auto result = invoker->apply_attachment_context(conversation);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], conversation[0]);
  EXPECT_EQ(result[1], conversation[1]);
  // A URL attachment is an attachment too: its context text is added; metadata is kept.
  ASSERT_EQ(result[2].contents.size(), 3u);
  // With placement "before", the new text lands between "see" at index 0 and the attachment, which
  // moves from index 1 to 2.
  EXPECT_TRUE(std::holds_alternative<std::string>(result[2].contents[1]));
  EXPECT_EQ(result[2].metadata, Json({{"k", "v"}}));
  EXPECT_EQ(conversation[2].contents.size(), 2u);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker

namespace zintra_ridizirad::lm_invoker {
namespace {

using exceptions::RidiziradValueError;
using zintra_core::Kwargs;

TEST(ProcessInput, CoercesEachInputForm) {
  auto invoker = ScriptedLMInvoker::create({});
  // An assistant message is included so that a coercion which turned everything into user messages
  // would be noticed.
  const std::vector<Message> caller = {Message::user(MessageContent("a")), Message::assistant(MessageContent("b"))};
  struct Case {
    const char* name;
    schema::LMInput input;
    std::vector<Message> expected;
  };
  // A plain text and a list of contents each become one user message, while a list of messages
  // passes through unchanged.
  const std::vector<Case> cases = {
      {"text", std::string("hi"), {Message::user(MessageContent("hi"))}},
      {"contents", std::vector<MessageContent>{"one", "two"}, {Message::user(std::vector<MessageContent>{"one", "two"})}},
      {"messages", caller, caller},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [messages, config] = invoker->process_input(c.input, std::nullopt);
    EXPECT_EQ(messages, c.expected);
  }
  // An empty list, of messages or of contents, is refused as no messages at all.
  for (const schema::LMInput& empty : {schema::LMInput(std::vector<Message>{}),
                                       schema::LMInput(std::vector<MessageContent>{})}) {
    // Both empty forms must give the same message. An empty list of contents is thus not wrapped
    // into a user message that has nothing in it.
    try {
      invoker->process_input(empty, std::nullopt);
      FAIL() << "no error";
    } catch (const RidiziradValueError& error) {
      EXPECT_EQ(error.message(), "Messages cannot be empty. Invalid messages: []. Provide at least one message and retry.");
    }
  }
}

TEST(ProcessInput, TransformsValidatesThenAppliesThePolicy) {
  // The filter drops the empty text before validation would refuse it.
  LMInvokerOptions common;
  // The transformer is given by name, as a string.
  common.input_transformers.emplace_back(std::string("filter_empty"));
  auto invoker = ScriptedLMInvoker::create({.common = std::move(common)});
  auto [messages, config] = invoker->process_input(
      std::vector<Message>{Message::user(std::vector<MessageContent>{"", "kept"})}, std::nullopt);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].contents, (std::vector<MessageContent>{"kept"}));

  // A system message of two texts is refused by validation, before any policy runs.
  auto strict = ScriptedLMInvoker::create({});
  // This invoker has no transformers, so the message reaches validation exactly as it was written.
  EXPECT_THROW(strict->process_input(std::vector<Message>{Message::system(std::vector<MessageContent>{"a", "b"})},
                                     std::nullopt),
               RidiziradValueError);
}

TEST(ProcessInput, MergesTheFourConfigurationSources) {
  // The info is a local copy, so the required configuration added here stays with the invoker
  // built from it.
  LMInvokerClassInfo info = ScriptedLMInvoker::scripted_info();
  // "shared" is also given in the builtin configuration with another value, which makes the winner
  // between the two sources visible.
  info.required_config = Kwargs{{"required", "r"}, {"shared", "required"}};
  LMInvokerOptions common;
  common.default_hyperparameters = Kwargs{{"temperature", 0.5}};
  auto invoker = ScriptedLMInvoker::create({.info = info,
                                            .common = std::move(common),
                                            .builtin_config = Kwargs{{"shared", "builtin"}, {"tools", "t"}},
                                            .system_config_key = "system"});
  // With system_config_key set, the text of the system message becomes the value under "system",
  // and the message itself leaves the list.
  const std::vector<Message> input = {Message::system(MessageContent("be brief")), Message::user(MessageContent("q"))};
  struct Case {
    const char* name;
    std::optional<Kwargs> hyperparameters;
    Json expected;
    std::string warned_keys;
  };
  // The order of strength is builtin, then required, then the caller. "shared" ends as "required"
  // because the caller does not set it, while the caller's "required" replaces "r". The third case
  // has no temperature, because a caller's set replaces the defaults as a whole instead of being
  // merged with them.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt,
       Json{{"system", "be brief"}, {"shared", "required"}, {"tools", "t"}, {"required", "r"}, {"temperature", 0.5}},
       "{'shared'}"},
      {"an empty set replaces the defaults", Kwargs(),
       Json{{"system", "be brief"}, {"shared", "required"}, {"tools", "t"}, {"required", "r"}}, "{'shared'}"},
      {"the caller wins over every other source", Kwargs{{"system", "mine"}, {"tools", "mine"}, {"required", "mine"}},
       Json{{"system", "mine"}, {"shared", "required"}, {"tools", "mine"}, {"required", "mine"}},
       "{'system', 'shared', 'tools'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the count of warnings from adding up over the loop.
    zintra_core::logging::LogCapture logs;
    auto [messages, config] = invoker->process_input(input, c.hyperparameters);
    EXPECT_EQ(config.values(), c.expected);
    ASSERT_EQ(messages.size(), 1u);  // the system text went into the configuration
    const auto warnings = logs.texts(zintra_core::logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // One warning names every builtin key that gets overwritten. "system" counts as builtin here
    // because it came from the message, whereas "required" is not listed although the caller
    // replaced it, since it came from another source.
    EXPECT_EQ(warnings[0], "The following config keys will overwrite the builtin config: " + c.warned_keys +
                               ". Please note that this may alter the behavior defined during init time.");
  }
  // Without overlapping keys nothing is logged.
  auto plain = ScriptedLMInvoker::create({});
  zintra_core::logging::LogCapture logs;
  // This invoker has no builtin configuration, so the caller's key "a" has nothing to overwrite.
  plain->process_input("q", Kwargs{{"a", 1}});
  EXPECT_TRUE(logs.texts(zintra_core::logging::Level::warning).empty());
}

TEST(ProcessInput, ContentPolicyCopiesEveryMessageAndLeavesTheCallersAlone) {
  // The policy limits a text to a size of 3, so "abcdef" is cut to "abc", while "xy" with its two
  // characters stays as it is.
  auto policy = std::make_shared<schema::content_policy::ContentPolicy>(
      schema::content_policy::ContentPolicy::from_json(Json{{"text", Json::array({{{"max_size", 3}}})}}));
  LMInvokerOptions common;
  common.content_policy = policy;
  auto constrained = ScriptedLMInvoker::create({.common = std::move(common)});
  const std::vector<Message> caller = {Message::user(MessageContent("abcdef")), Message::assistant(MessageContent("xy"))};
  // Calls the policy step directly, so a difference in the result cannot come from transformers or
  // validation.
  const auto result = constrained->apply_content_policy(caller);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].contents, (std::vector<MessageContent>{"abc"}));
  EXPECT_EQ(result[1], caller[1]);
  // The truncation must happen on a copy: the caller may use the same conversation again, and
  // would otherwise find its text shortened.
  EXPECT_EQ(caller[0].contents, (std::vector<MessageContent>{"abcdef"}));

  auto unconstrained = ScriptedLMInvoker::create({});
  // Without a policy even the long text comes back whole.
  EXPECT_EQ(unconstrained->apply_content_policy(caller), caller);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
