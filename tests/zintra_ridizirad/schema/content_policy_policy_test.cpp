// ContentPolicy: routing by kind, RAISE before TRANSFORM, chained transforms, tuples, and
// provider-held attachments passed through.
#include <gtest/gtest.h>

#include <string>

#include "content_policy_fixtures.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/package.hpp"
#include "zintra_ridizirad/schema/schema.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace {

using namespace zintra_ridizirad::schema::content_policy;
using namespace content_policy_fixtures;
using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_core::logging::LoggerManager;
using zintra_ridizirad::exceptions::RidiziradValueError;
using zintra_ridizirad::schema::EMContent;
using zintra_ridizirad::schema::EMContentItem;
using zintra_ridizirad::schema::MessageContent;
using zintra_ridizirad::schema::ToolCall;
using zintra_ridizirad::schema::URLAttachment;
using zintra_ridizirad::schema::enums::TruncateSide;

// Character i is 'a' + i % 26, so a cut taken at another offset reads differently unless the two
// offsets lie a multiple of 26 apart.
std::string letters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// Scope guard for the level that LoggerManager holds for the whole process. The old level is saved
// before the change and put back in the destructor, so it is restored even when a failing ASSERT
// leaves the test early.
class DebugLevel {
 public:
  DebugLevel() : previous_(LoggerManager::level()) { LoggerManager::set_level(Level::debug); }
  ~DebugLevel() { LoggerManager::set_level(previous_); }

 private:
  Level previous_;
};

// Both list orders must behave alike. 80 letters fit the RAISE bound of 100 and are then cut to
// 50. 120 letters exceed it and throw; in the swapped order, judging the already cut 50 letters
// would let them through.
TEST(ContentPolicy, RaiseJudgesTheIncomingItemBeforeAnyTransform) {
  for (bool swapped : {false, true}) {
    TextConstraint raise({.max_size = 100, .on_violation = OnViolation::RAISE});
    TextConstraint cut({.max_size = 50});
    ContentPolicy policy;
    policy.text = swapped ? std::vector<TextConstraint>{cut, raise} : std::vector<TextConstraint>{raise, cut};
    const std::string eighty = letters(80);
    EXPECT_EQ(policy.enforce(eighty), eighty.substr(0, 50));
    EXPECT_THROW(policy.enforce(letters(120)), RidiziradValueError);
  }
}

// Each transform works on the result of the one before. 200 letters become the first 100, then the
// last 10 of those, which are offsets 90 to 99. Run the other way round, the chain would give
// offsets 190 to 199.
TEST(ContentPolicy, TransformsChainInListOrder) {
  ContentPolicy policy;
  policy.text = std::vector<TextConstraint>{TextConstraint({.max_size = 100}),
                                            TextConstraint({.max_size = 10, .truncate_side = TruncateSide::LEFT})};
  const std::string text = letters(200);
  EXPECT_EQ(policy.enforce(text), text.substr(90, 10));
}

TEST(ContentPolicy, RoutesItemsByKind) {
  // The "video" entry is not even a list of constraints, yet the mapping loads, so a key the
  // policy does not know must not be validated.
  auto policy = ContentPolicy::from_json({{"text", {{{"max_size", 3}}}},
                                          {"image", {{{"unit", "pixels"}, {"max_size", 8}}}},
                                          {"audio", {{{"unit", "seconds"}, {"max_size", 1}}}},
                                          {"video", "ignored"}});
  EXPECT_EQ(policy.enforce(std::string("abcdef")), "abc");

  auto png = attachment(image_bytes(16, 16, "PNG"), "image/png", "png");
  // Pointers are compared, not bytes: a transformed attachment comes back as another object, while
  // an untouched one is the very object passed in.
  EXPECT_NE(policy.enforce(png).get(), png.get());
  auto clip = attachment(marked_audio(2'000).to_wav(), "audio/wav", "wav");
  // The clip lasts 2,000 ms against a bound of 1 second. The returned data is decoded again, so it
  // must still be a readable WAV as well as have the right length.
  EXPECT_EQ(AudioSegment::from_wav(policy.enforce(clip)->data).duration_ms(), 1'000);

  // A plain-text file is an attachment, not a text; documents and other kinds pass as they are.
  auto notes = attachment("a long text file", "text/plain", "txt");
  // The text is longer than the text bound of 3, so it would be cut if attachments with a text
  // MIME type were routed to the text constraints.
  EXPECT_EQ(policy.enforce(notes).get(), notes.get());
  auto pdf = attachment("%PDF-1.4", "application/pdf", "pdf");
  EXPECT_EQ(policy.enforce(pdf).get(), pdf.get());

  // The capture starts only here, after the transforms above, so the check for an empty log covers
  // the tool call alone.
  LogCapture capture;
  MessageContent call = ToolCall{.id = "1", .name = "f", .args = Json::object()};
  EXPECT_EQ(policy.enforce(call), call);
  EXPECT_TRUE(capture.texts().empty());

  // No constraints at all: every item as it is.
  ContentPolicy empty;
  // An empty list and a kind that was never set, as image is here, both mean no constraint.
  empty.text = std::vector<TextConstraint>{};
  EXPECT_EQ(empty.enforce(std::string("abcdef")), "abcdef");
  EXPECT_EQ(empty.enforce(png).get(), png.get());
}

TEST(ContentPolicy, ProviderHeldAttachmentsAreSkipped) {
  // The skip messages are read back at debug level, so the level has to be lowered before any
  // enforce call.
  DebugLevel debug;
  // The remote attachment below is typed image/png and so matches this constraint's kind; it
  // passes because it is a URLAttachment, not for want of a rule.
  auto policy = ContentPolicy::from_json({{"image", {{{"unit", "pixels"}, {"max_size", 8}}}}});
  auto remote = std::make_shared<URLAttachment>();
  remote->url = "https://example.com/cat.png";
  remote->mime_type = "image/png";
  LogCapture capture;
  EXPECT_EQ(policy.enforce(remote).get(), remote.get());
  // The name contains a single quote, so the logged form switches to double quotes, in the way of
  // a Python repr. The earlier call had no filename and logs ''.
  remote->filename = "it's.png";
  EMContent tuple = std::vector<EMContentItem>{std::string("x"), std::static_pointer_cast<Attachment>(remote)};
  auto out = std::get<std::vector<EMContentItem>>(policy.enforce(tuple));
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(out[1]).get(), remote.get());
  const auto lines = capture.texts(Level::debug);
  // One line for each of the two enforce calls; the text "x" in the tuple adds none. The ASSERT
  // stops the test before the indexing if a line is missing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Skipping constraint enforcement for URLAttachment ''.");
  EXPECT_EQ(lines[1], "Skipping constraint enforcement for URLAttachment \"it's.png\".");
}

// Items are handled one by one and keep their places: "abcd" becomes "ab" while "x" already fits.
// An empty tuple stays an empty tuple. When one item raises, the whole call throws and the caller
// gets no partial result, even though "ok" would have passed.
TEST(ContentPolicy, TuplesAreRebuiltAndFailWhole) {
  auto policy = ContentPolicy::from_json(
      {{"text", {{{"max_size", 2}}}}, {"image", {{{"unit", "pixels"}, {"max_size", 8}, {"on_violation", "raise"}}}}});
  EMContent tuple = std::vector<EMContentItem>{std::string("abcd"), std::string("x")};
  auto out = std::get<std::vector<EMContentItem>>(policy.enforce(tuple));
  EXPECT_EQ(std::get<std::string>(out[0]), "ab");
  EXPECT_EQ(std::get<std::string>(out[1]), "x");
  EXPECT_TRUE(std::get<std::vector<EMContentItem>>(policy.enforce(EMContent(std::vector<EMContentItem>{}))).empty());

  auto big = attachment(image_bytes(16, 16, "PNG"), "image/png", "png");
  EMContent bad = std::vector<EMContentItem>{std::string("ok"), big};
  EXPECT_THROW(policy.enforce(bad), RidiziradValueError);
}

TEST(ContentPolicy, MappingValidation) {
  // A bound must be at least 1, so 0 is refused. The image entry after it has a valid bound but no
  // unit, which an image constraint needs.
  EXPECT_THROW(ContentPolicy::from_json({{"text", {{{"max_size", 0}}}}}), zintra_core::ValidationError);
  EXPECT_THROW(ContentPolicy::from_json({{"image", {{{"max_size", 5}}}}}), zintra_core::ValidationError);
  auto policy = ContentPolicy::from_json({{"audio", {{{"unit", "bytes"}, {"max_size", 5}}}}});
  EXPECT_EQ(policy.to_json()["audio"][0]["unit"], "bytes");
  // A kind that was not given is written as null, not as an empty list.
  EXPECT_TRUE(policy.to_json()["text"].is_null());
}

// The schema package hands out the eight names of the content-policy package.
static_assert(std::is_same_v<zintra_ridizirad::schema::AudioConstraint, AudioConstraint>);
// is_same_v holds only for an alias of the same type, so a second declaration under the schema
// namespace would stop the build.
static_assert(std::is_same_v<zintra_ridizirad::schema::AudioUnit, AudioUnit>);
static_assert(std::is_same_v<zintra_ridizirad::schema::ContentPolicy, ContentPolicy>);
static_assert(std::is_same_v<zintra_ridizirad::schema::ImageConstraint, ImageConstraint>);
static_assert(std::is_same_v<zintra_ridizirad::schema::ImageUnit, ImageUnit>);
static_assert(std::is_same_v<zintra_ridizirad::schema::OnViolation, OnViolation>);
static_assert(std::is_same_v<zintra_ridizirad::schema::TextConstraint, TextConstraint>);
static_assert(std::is_same_v<zintra_ridizirad::schema::TextUnit, TextUnit>);

}  // namespace
