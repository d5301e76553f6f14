/*
 * Checks the events that carry streamed text blocks and activities, and the buffer that gathers
 * stream state. Block events come from start, content and end factories whose type strings are
 * built on one base word per class, and their constructors reject types of another class. Activity
 * events carry a JSON object copied from an activity. The buffer, by contrast, takes any type
 * string.
 */
#include "zintra_ridizirad/schema/events.hpp"

#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;
using zintra_core::schema::EventLevel;

TEST(BlockEventsTest, FactoriesGiveTypesByClass) {
  struct Case {
    // Holding the results as plain Event lets one table carry the output of four different
    // classes; only the Event part of each is kept.
    zintra_core::schema::Event start, content, end;
    std::string base;
  };
  const Case cases[] = {
      {ResponseEvent::start("b1"), ResponseEvent::content("b1", "Hel"), ResponseEvent::end("b1"), "response"},
      {ThinkingEvent::start("b1"), ThinkingEvent::content("b1", "Hel"), ThinkingEvent::end("b1"), "thinking"},
      {CodeEvent::start("b1"), CodeEvent::content("b1", "Hel"), CodeEvent::end("b1"), "code"},
      {events::BlockBasedEvent::start("b1"), events::BlockBasedEvent::content("b1", "Hel"),
       events::BlockBasedEvent::end("b1"), ""},
  };
  // With base "response" the expected types are "response_start", "response" and "response_end".
  // BlockBasedEvent has an empty base, so its types are "_start", "" and "_end". Only the content
  // event carries text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.start.type, c.base + "_start");
    EXPECT_EQ(c.content.type, c.base);
    EXPECT_EQ(c.end.type, c.base + "_end");
    EXPECT_EQ(c.start.value, "");
    EXPECT_EQ(c.content.value, "Hel");
    EXPECT_EQ(c.end.value, "");
    EXPECT_EQ(c.start.id, "b1");
    EXPECT_EQ(c.end.level, EventLevel::INFO);
  }
  auto piece = ThinkingEvent::content();
  EXPECT_FALSE(piece.id);
  EXPECT_EQ(piece.value, "");
  EXPECT_EQ(piece.type, "thinking");
  EXPECT_EQ(ResponseEvent::start().class_name(), "ResponseEvent");
}

TEST(BlockEventsTest, ConstructorsAcceptOnlyTheirClassTypes) {
  // An unset id and an empty value are accepted, so in the two throwing cases it is the foreign
  // type string that is refused.
  EXPECT_NO_THROW(CodeEvent(std::nullopt, "", "code_end"));
  EXPECT_THROW(CodeEvent(std::nullopt, "", "response_start"), ValidationError);
  EXPECT_THROW(ResponseEvent(std::nullopt, "", "thinking"), ValidationError);
  // `type` stays assignable after construction.
  ResponseEvent e;
  e.type = "response_end";
  EXPECT_EQ(e.type, "response_end");
}

TEST(ActivityEventTest, FromActivityCopiesTheMappingFormTypeFirst) {
  auto empty_a = ActivityEvent::from_activity();
  auto empty_b = ActivityEvent::from_activity();
  EXPECT_FALSE(empty_a.id);
  EXPECT_EQ(empty_a.value, Json::object());
  EXPECT_EQ(empty_a.type, "activity");
  // Writing into one default event must not show in the other, so each call has to make its own
  // empty object.
  empty_a.value["x"] = 1;
  EXPECT_TRUE(empty_b.value.empty());

  Activity activity("search", Json{{"query", nullptr}});
  auto event = ActivityEvent::from_activity("a1", activity);
  // The exact string matters: the type comes before the activity's own fields, which alphabetical
  // key order would reverse, and a null field is written out, not dropped.
  EXPECT_EQ(event.value.dump(), R"({"type":"search","query":null})");
  // The event took its copy when it was made, so this later change leaves its query null.
  activity.set("query", "later");
  EXPECT_EQ(event.value["query"], nullptr);
  EXPECT_EQ(event.id, "a1");

  EXPECT_NO_THROW(ActivityEvent("a2", Json::object()));
  // The value has to be a JSON object: an empty one passes above, a plain string does not.
  EXPECT_THROW(ActivityEvent("a2", Json("text")), ValidationError);
  EXPECT_THROW(ActivityEvent("a2", Json::object(), "response"), ValidationError);
}

TEST(StreamBufferTest, DefaultsAreEmptyAndNotShared) {
  StreamBuffer a, b;
  EXPECT_EQ(a.id, "");
  EXPECT_EQ(a.type, "");
  EXPECT_TRUE(a.tool_call.empty());
  EXPECT_TRUE(a.citations.empty());
  a.tool_call["name"] = "f";
  a.citations.emplace_back(Json("cited"));
  EXPECT_TRUE(b.tool_call.empty());
  EXPECT_TRUE(b.citations.empty());
  StreamBuffer c{.type = "thinking"};
  EXPECT_EQ(c.type, StreamBufferType::THINKING);
  // Unlike the event constructors, the buffer does not hold its type to a known set.
  c.type = "anything";
  EXPECT_EQ(c.type, "anything");
}

}  // namespace
}  // namespace zintra_ridizirad::schema
