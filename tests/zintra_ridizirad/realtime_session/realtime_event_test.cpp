/*
 * Checks how realtime events are built, compared and read from JSON. The factory tests build
 * events directly and look at the type, data type, payload form and metadata each one ends up
 * with. The JSON tests feed objects to from_json and compare either the resulting event or the
 * list of validation errors. Each test makes its own events, so no test depends on another having
 * run.
 */
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/realtime_session/schema/package.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;

TEST(RealtimeEventTest, FactoriesSetTypeDataTypePayloadAndMetadata) {
  struct Case {
    const char* name;
    RealtimeEvent event;
    RealtimeEventType type;
    RealtimeDataType data_type;
    // True where the payload must be held as Bytes: audio and image events use bytes, activity and
    // text events a string.
    bool bytes;
    Json metadata;
  };
  const Json meta = {{"mime_type", "audio/pcm"}};
  // Metadata left out, given as an empty object or given as nullptr must end as an empty object in
  // each case, so readers can look up keys without a null check.
  const Case cases[] = {
      {"activity", RealtimeEvent::activity("interruption"), RealtimeEventType::ACTIVITY, RealtimeDataType::TEXT, false,
       Json::object()},
      {"input_text", RealtimeEvent::input_text("hi", Json::object()), RealtimeEventType::INPUT,
       RealtimeDataType::TEXT, false, Json::object()},
      {"output_text", RealtimeEvent::output_text("yo", {{"role", "assistant"}}), RealtimeEventType::OUTPUT,
       RealtimeDataType::TEXT, false, {{"role", "assistant"}}},
      {"input_audio", RealtimeEvent::input_audio(Bytes{"\x01\x02"}, meta), RealtimeEventType::INPUT,
       RealtimeDataType::AUDIO, true, meta},
      {"output_audio", RealtimeEvent::output_audio(Bytes{""}), RealtimeEventType::OUTPUT, RealtimeDataType::AUDIO,
       true, Json::object()},
      {"input_image", RealtimeEvent::input_image(Bytes{"\xff\xd8"}, nullptr), RealtimeEventType::INPUT,
       RealtimeDataType::IMAGE, true, Json::object()},
      {"output_image", RealtimeEvent::output_image(Bytes{"img"}, {{"k", 1}}), RealtimeEventType::OUTPUT,
       RealtimeDataType::IMAGE, true, {{"k", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.type, c.type);
    EXPECT_EQ(c.event.data_type, c.data_type);
    EXPECT_EQ(c.event.data_is_bytes(), c.bytes);
    EXPECT_EQ(c.event.metadata, c.metadata);
    // Both sides of the comparison above come from brace lists, which can also stand for arrays,
    // so the object kind is checked on its own.
    EXPECT_TRUE(c.event.metadata.is_object());
  }
  // Empty audio is allowed.
  EXPECT_EQ(cases[4].event.payload(), "");
}

TEST(RealtimeEventTest, ActivityMemberIsStoredAsItsPlainValue) {
  auto event = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
  // Stops the test here if bytes are held, because std::get for the string alternative would
  // throw.
  ASSERT_FALSE(event.data_is_bytes());
  EXPECT_EQ(std::get<std::string>(event.data), "termination");
  EXPECT_TRUE(RealtimeActivityType::TERMINATION == std::get<std::string>(event.data));
  EXPECT_EQ(event.type, RealtimeEventType::ACTIVITY);
  EXPECT_EQ(event.data_type, RealtimeDataType::TEXT);
  EXPECT_EQ(event.metadata, Json::object());
  EXPECT_TRUE(RealtimeEventType::INPUT == "input");
  EXPECT_EQ(to_string(RealtimeEventType::INPUT), "input");
}

TEST(RealtimeEventTest, EventsWithoutMetadataNeverShareAMapping) {
  auto a = RealtimeEvent::input_text("a");
  auto b = RealtimeEvent::input_text("b");
  a.metadata["x"] = 1;
  // Shared default metadata would show the key written through a.
  EXPECT_TRUE(b.metadata.empty());
}

TEST(RealtimeEventTest, NonMappingMetadataIsRefused) {
  // An array, a string and a number are refused, while null is accepted and becomes an empty
  // object, as the input_image row of the factory table shows.
  for (const Json& bad : {Json::array({1}), Json("text"), Json(3)}) {
    try {
      (void)RealtimeEvent::input_audio(Bytes{"x"}, bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.title(), "RealtimeEvent");
      // The checks below index the first error, so the count has to hold before they run.
      ASSERT_EQ(e.error_count(), 1u);
      EXPECT_EQ(e.errors()[0].type, "dict_type");
      EXPECT_EQ(e.errors()[0].msg, "Input should be a valid dictionary");
      EXPECT_EQ(e.errors()[0].loc, Json::array({"metadata"}));
    }
  }
}

TEST(RealtimeEventTest, FactoriesMoveThePayload) {
  // 4800 characters are far more than a std::string keeps inside itself, so the text sits on the
  // heap and a move hands over the same buffer. A copy on the way into the event would give
  // another address.
  std::string audio(4800, 'a');
  const char* buffer = audio.data();
  auto event = RealtimeEvent::output_audio(Bytes{std::move(audio)});
  EXPECT_EQ(event.payload().data(), buffer);
}

TEST(RealtimeEventTest, FromJsonReadsAndRefuses) {
  // The missing data_type falls back to TEXT, and the unknown key is ignored rather than refused.
  auto output = RealtimeEvent::from_json({{"type", "output"}, {"data", "x"}, {"unknown", 1}});
  EXPECT_EQ(output.type, RealtimeEventType::OUTPUT);
  EXPECT_EQ(output.data_type, RealtimeDataType::TEXT);
  EXPECT_EQ(output.data, RealtimeData(std::string("x")));

  // Binary data becomes Bytes, yet the data type is still TEXT: the default does not follow the
  // kind of payload.
  auto bytes = RealtimeEvent::from_json({{"type", "input"}, {"data", Json::binary({1, 2, 3})}});
  EXPECT_EQ(bytes.type, RealtimeEventType::INPUT);
  EXPECT_EQ(bytes.data_type, RealtimeDataType::TEXT);
  EXPECT_EQ(bytes.data, RealtimeData(Bytes{"\x01\x02\x03"}));

  // The explicit length of 2 keeps the leading zero byte, which would otherwise end the string at
  // once.
  auto round_trip = RealtimeEvent::input_audio(Bytes{std::string("\x00\xff", 2)}, {{"mime_type", "audio/pcm"}});
  EXPECT_EQ(RealtimeEvent::from_json(round_trip.to_json()), round_trip);

  struct Case {
    const char* name;
    Json input;
    std::vector<std::pair<Json, std::string>> errors;  // location, message
  };
  // One field can give more than one error: data of a wrong kind is reported once for each
  // alternative, with the alternative's name as the second step of the location.
  const Case cases[] = {
      {"unknown type", {{"type", "video"}, {"data", "x"}}, {{Json::array({"type"}), "Input should be 'activity', 'input' or 'output'"}}},
      {"metadata list", {{"type", "input"}, {"data", "x"}, {"metadata", Json::array({1})}},
       {{Json::array({"metadata"}), "Input should be a valid dictionary"}}},
      {"data neither text nor bytes", {{"type", "input"}, {"data", 5}},
       {{Json::array({"data", "str"}), "Input should be a valid string"},
        {Json::array({"data", "bytes"}), "Input should be a valid bytes"}}},
      {"bad data type", {{"type", "input"}, {"data", "x"}, {"data_type", "video"}},
       {{Json::array({"data_type"}), "Input should be 'audio', 'image' or 'text'"}}},
      {"missing", Json::object(), {{Json::array({"type"}), "Field required"}, {Json::array({"data"}), "Field required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)RealtimeEvent::from_json(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.title(), "RealtimeEvent");
      ASSERT_EQ(e.error_count(), c.errors.size()) << e.what();
      // Errors are matched by position, so their order counts: a missing type is reported before
      // missing data.
      for (std::size_t i = 0; i < c.errors.size(); ++i) {
        EXPECT_EQ(e.errors()[i].loc, c.errors[i].first);
        EXPECT_EQ(e.errors()[i].msg, c.errors[i].second);
      }
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
