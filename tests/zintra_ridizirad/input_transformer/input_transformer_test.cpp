/*
 * Passes message lists through transformer chains, the blank-content filter and the configuration
 * builder, and checks the lists, records and errors that come out. Two small transformers defined
 * here, one logging what it receives and one deferring to the base class, make call order and
 * early exit visible. The filter tests start at the blank-text predicate, move to whole messages,
 * and end with the refusal of a message that has nothing left. The configuration tests start from
 * several spellings of one type and follow them through record and build to a new instance or an
 * error.
 */
#include <gtest/gtest.h>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/input_transformer/input_transformer_chain.hpp"
#include "zintra_ridizirad/input_transformer/input_transformer_config.hpp"

namespace zintra_ridizirad::input_transformer {
namespace {

using schema::MessageContent;
using schema::MessageRole;
using zintra_core::Json;
using zintra_core::Kwargs;

Message message(MessageRole role, std::vector<MessageContent> contents, Json metadata = Json::object()) {
  return Message{role, std::move(contents), std::move(metadata)};
}

// Records the calls it sees and appends a text to each message list it is given.
class Tagging : public BaseInputTransformer {
 public:
  // Instances built with the same vector share one log, which shows the order across transformers.
  // The vector is held by reference and must outlive them.
  Tagging(std::string tag, std::vector<std::string>& calls)
      : BaseInputTransformer("Tagging"), tag_(std::move(tag)), calls_(calls) {}
  std::vector<Message> transform(std::vector<Message> messages) override {
    // The size is logged before the append, so the entry shows what the previous step handed over:
    // for one input message "a" logs "a:1", and "b", which also sees the message added by "a",
    // logs "b:2".
    calls_.push_back(tag_ + ":" + std::to_string(messages.size()));
    messages.push_back(message(MessageRole::USER, {tag_}));
    return messages;
  }

 private:
  std::string tag_;
  std::vector<std::string>& calls_;
};

class Failing : public BaseInputTransformer {
 public:
  Failing() : BaseInputTransformer("Failing") {}
  // Defers to the base implementation, whose not-implemented error is what stops the chain in the
  // test below.
  std::vector<Message> transform(std::vector<Message> messages) override {
    return BaseInputTransformer::transform(std::move(messages));
  }
};

TEST(InputTransformerChainTest, AppliesTransformersInOrderAndStopsAtTheFirstError) {
  std::vector<std::string> calls;
  InputTransformerChain chain({std::make_shared<Tagging>("a", calls), std::make_shared<Tagging>("b", calls)});
  auto out = chain.transform({message(MessageRole::USER, {"hi"})});
  EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:2"}));
  // One input message plus one appended by each of the two transformers.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<std::string>(out[2].contents[0]), "b");

  calls.clear();
  InputTransformerChain failing({std::make_shared<Failing>(), std::make_shared<Tagging>("c", calls)});
  try {
    // An empty list still reaches the first transformer; a chain that returned early on empty
    // input would not throw here.
    failing.transform({});
    FAIL() << "expected an error";
  } catch (const exceptions::RidiziradNotImplementedError& e) {
    EXPECT_EQ(e.message(), "This functionality is not implemented. Override it in a subclass.");
    EXPECT_EQ(e.code(), "ZINTRA-INF-NOT-IMPLEMENTED");
  }
  EXPECT_TRUE(calls.empty());
}

TEST(InputTransformerChainTest, EmptyChainAndIdentityReturnTheMessagesUnchanged) {
  // The padded text would expose any trimming on the way through.
  std::vector<Message> messages{message(MessageRole::USER, {"  x  "})};
  EXPECT_EQ(InputTransformerChain({}).transform(messages), messages);
  EXPECT_EQ(IdentityInputTransformer().transform(messages), messages);
}

TEST(InputTransformerChainTest, FromConfigsBuildsNewTransformersInOrder) {
  auto chain = InputTransformerChain::from_configs(
      {InputTransformerConfig::identity(), InputTransformerConfig::identity(), InputTransformerConfig::filter_empty()});
  ASSERT_EQ(chain.transformers.size(), 3u);
  // Compares pointers, not contents: two equal configurations must give two separate objects.
  EXPECT_NE(chain.transformers[0], chain.transformers[1]);
  EXPECT_EQ(chain.transformers[0]->class_name(), "IdentityInputTransformer");
  EXPECT_EQ(chain.transformers[2]->class_name(), "FilterEmptyInputTransformer");
  EXPECT_TRUE(InputTransformerChain::from_configs({}).transformers.empty());
}

TEST(InputTransformerTest, LoggerIsNamedAfterTheConcreteClass) {
  EXPECT_EQ(FilterEmptyInputTransformer().logger().name(), "FilterEmptyInputTransformer");
  EXPECT_EQ(IdentityInputTransformer().logger().name(), "IdentityInputTransformer");
}

// --- empty-content filter --------------------------------------------------------------------

struct BlankCase {
  const char* name;
  std::string text;
  bool blank;
};

TEST(FilterEmptyTest, WhitespaceTable) {
  // Text is blank when it consists wholly of whitespace, and the empty string counts as blank.
  // Many of these characters take several bytes in UTF-8, so a byte-wise isspace is not enough; in
  // the default C locale it also rejects 1c to 1f. Zero width space and byte order mark are
  // invisible but are not whitespace, so they count as content.
  const std::vector<BlankCase> cases{
      {"empty", "", true},
      {"blanks", "   ", true},
      {"tab newline cr vt ff", "\t\n\r\x0b\x0c", true},
      {"separators 1c-1f", "\x1c\x1d\x1e\x1f", true},
      {"next line", "\u0085", true},
      {"no-break space", "\u00a0\u00a0", true},
      {"ogham space", "\u1680", true},
      {"en quad to hair space", "\u2000\u2005\u200a", true},
      {"line and paragraph separators", "\u2028\u2029", true},
      {"narrow nbsp, math space, ideographic", "\u202f\u205f\u3000", true},
      {"zero width space", "\u200b", false},
      {"byte order mark", "\ufeff", false},
      {"letter", "a", false},
      {"letter between blanks", " a\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilterEmptyInputTransformer::is_blank(MessageContent(c.text)), c.blank) << c.name;
}

TEST(FilterEmptyTest, KeepsNonBlankContentsUnchangedAndRebuildsEveryMessage) {
  schema::ToolCall call{.id = "c1", .name = "f"};
  // The empty output here and the empty thinking below show that the blank test applies to plain
  // text contents; other kinds are kept even when their own text is empty.
  schema::ToolResult result{.id = "c1", .output = ""};
  schema::Thinking thinking{.thinking = ""};
  std::vector<Message> input{
      message(MessageRole::SYSTEM, {"", "   ", " a\n"}, Json{{"k", 1}}),
      message(MessageRole::ASSISTANT, {call}),
      message(MessageRole::USER, {result}),
      message(MessageRole::ASSISTANT, {thinking, "\u200b"}),
  };
  // Snapshot that lets the test prove the caller's list is left as it was.
  const auto original = input;
  auto out = FilterEmptyInputTransformer().transform(input);
  EXPECT_EQ(input, original);
  ASSERT_EQ(out.size(), 4u);
  // Of "", "   " and " a\n" the last survives, with its outer whitespace intact, and the metadata
  // is carried over.
  EXPECT_EQ(out[0], message(MessageRole::SYSTEM, {" a\n"}, Json{{"k", 1}}));
  EXPECT_EQ(out[1], input[1]);
  EXPECT_EQ(out[2], input[2]);
  EXPECT_EQ(out[3], input[3]);
  // A list without messages is fine; the refusal tested below concerns a message without contents.
  EXPECT_TRUE(FilterEmptyInputTransformer().transform({}).empty());
}

TEST(FilterEmptyTest, BlankMessageIsRefusedWithItsTextForm) {
  // The blank message sits between two valid ones, so a single bad message fails the whole call.
  // The error text shows the contents as given, before filtering.
  std::vector<Message> input{message(MessageRole::USER, {"ok"}), message(MessageRole::USER, {"  "}),
                             message(MessageRole::USER, {"later"})};
  try {
    FilterEmptyInputTransformer().transform(input);
    FAIL() << "expected an error";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Message must have at least one non-empty content. Invalid message: "
              "role=<MessageRole.USER: 'user'> contents=['  '] metadata={}. Add content to the message and retry.");
    EXPECT_EQ(e.code(), "ZINTRA-INF-VALIDATION");
  }
  // A message that starts with no contents is refused like one emptied by the filter, for these
  // roles too.
  for (MessageRole role : {MessageRole::SYSTEM, MessageRole::ASSISTANT})
    EXPECT_THROW(FilterEmptyInputTransformer().transform({message(role, {})}), zintra_core::ValueError);
}

// --- configuration and builder -----------------------------------------------------------------

TEST(InputTransformerConfigTest, EveryFormGivesTheSameRecord) {
  Json mapping{{"type", "identity"}};
  for (const InputTransformer& spec :
       {InputTransformer("identity"), InputTransformer(InputTransformerType::IDENTITY), InputTransformer(mapping)}) {
    auto config = InputTransformerConfig::from_config(spec);
    EXPECT_EQ(config.type, InputTransformerType::IDENTITY);
    EXPECT_TRUE(config.kwargs.empty());
  }
  EXPECT_EQ(mapping, (Json{{"type", "identity"}}));  // the caller's mapping keeps its "type"

  // Keys other than "type" become keywords as they stand. A nested "kwargs" object is therefore
  // not unpacked but becomes a keyword of that name, which the constructor rejects at build time,
  // not when the record is made.
  auto wrapped = InputTransformerConfig::from_config(Json{{"type", "identity"}, {"kwargs", Json::object()}});
  EXPECT_EQ(wrapped.kwargs.keys(), std::vector<std::string>{"kwargs"});
  EXPECT_THROW(wrapped.build(), zintra_core::TypeError);
}

TEST(InputTransformerConfigTest, Errors) {
  try {
    InputTransformerConfig::from_config(Json{{"kwargs", Json::object()}});
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Missing the 'type' key in the input transformer configuration. Add the 'type' key and retry.");
  }
  EXPECT_THROW(InputTransformerConfig::from_config("bogus"), zintra_core::ValueError);

  try {
    build_input_transformer("bogus");
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid input transformer type: 'bogus'. Valid options: {<InputTransformerType.FILTER_EMPTY: "
              "'filter_empty'>, <InputTransformerType.IDENTITY: 'identity'>}. Use one of the valid options and retry.");
  }
  try {
    // Unknown keywords are refused, not ignored, and the message names the concrete class.
    build_input_transformer(InputTransformerType::IDENTITY, Kwargs{{"x", 1}});
    FAIL();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "IdentityInputTransformer() got an unexpected keyword argument 'x'");
  }
}

TEST(InputTransformerConfigTest, BuildMakesNewInstances) {
  auto config = InputTransformerConfig::filter_empty();
  auto a = config.build();
  // The first instance is still held by `a`, so its address cannot be reused and different
  // pointers do prove different objects.
  EXPECT_NE(a, config.build());
  EXPECT_NE(dynamic_cast<FilterEmptyInputTransformer*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<FilterEmptyInputTransformer*>(build_input_transformer("filter_empty").get()), nullptr);
}

}  // namespace
}  // namespace zintra_ridizirad::input_transformer
