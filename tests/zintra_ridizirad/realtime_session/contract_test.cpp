// What the realtime streamers and provider sessions are promised of the core and of zintra_core:
// names, signatures and defaults they are written against.
#include <gtest/gtest.h>

#include <type_traits>

#include "realtime_test_kit.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/constants/package.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/package.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/package.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/schema/package.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace zintra_ridizirad::exceptions;

using zintra_core::Json;
using zintra_core::Task;

// Events: the factories and their parameters.
static_assert(std::is_same_v<decltype(&RealtimeEvent::input_text), RealtimeEvent (*)(std::string, Json)>);
// The pointer type fixes the exact parameters and result. Default arguments are not part of it, so
// a changed default would go unnoticed here.
static_assert(std::is_same_v<decltype(&RealtimeEvent::output_text), RealtimeEvent (*)(std::string, Json)>);
static_assert(std::is_same_v<decltype(&RealtimeEvent::input_audio), RealtimeEvent (*)(Bytes, Json)>);
static_assert(std::is_same_v<decltype(&RealtimeEvent::output_audio), RealtimeEvent (*)(Bytes, Json)>);
static_assert(std::is_same_v<decltype(&RealtimeEvent::input_image), RealtimeEvent (*)(Bytes, Json)>);
static_assert(std::is_same_v<decltype(&RealtimeEvent::output_image), RealtimeEvent (*)(Bytes, Json)>);
// Checked through calls and not through its address, because it must accept an enum member alone
// as well as a text with metadata. Nothing runs: decltype only looks at the type.
static_assert(std::is_same_v<decltype(RealtimeEvent::activity(RealtimeActivityType::TERMINATION)), RealtimeEvent>);
static_assert(std::is_same_v<decltype(RealtimeEvent::activity("x", Json::object())), RealtimeEvent>);
static_assert(std::is_same_v<decltype(RealtimeEvent::type), RealtimeEventType>);
static_assert(std::is_same_v<decltype(RealtimeEvent::data), RealtimeData>);
static_assert(std::is_same_v<decltype(RealtimeEvent::data_type), RealtimeDataType>);
static_assert(std::is_same_v<decltype(RealtimeEvent::metadata), Json>);

// State: locked accessors are coroutines; termination is plain.
static_assert(std::is_same_v<decltype(std::declval<RealtimeState&>().get_interruption()), Task<bool>>);
// The declval calls are never evaluated, so no state has to be created to check its methods.
static_assert(std::is_same_v<decltype(std::declval<RealtimeState&>().set_interruption(true)), Task<void>>);
static_assert(std::is_same_v<decltype(std::declval<RealtimeState&>().get_console_mode()), Task<RealtimeEventType>>);
static_assert(std::is_same_v<decltype(std::declval<RealtimeState&>().get_session_handler()), Task<Json>>);
// Asked through a const reference and answered with a plain bool, so code that is not a coroutine
// can check for termination without awaiting.
static_assert(std::is_same_v<decltype(std::declval<const RealtimeState&>().get_terminated()), bool>);
static_assert(std::is_same_v<decltype(std::declval<RealtimeState&>().set_terminated()), void>);
// The streamers share one state through a shared_ptr. A copy would have flags of its own, and a
// termination set on one would not be seen in the other.
static_assert(!std::is_copy_constructible_v<RealtimeState>);

// Queue.
static_assert(std::is_same_v<decltype(std::declval<RealtimeEventQueue&>().put(std::declval<RealtimeEvent>())), Task<void>>);
static_assert(std::is_same_v<decltype(std::declval<RealtimeEventQueue&>().get()), Task<RealtimeEvent>>);

// Streamer bases and the session.
static_assert(std::is_abstract_v<BaseInputStreamer> && std::is_abstract_v<BaseOutputStreamer> &&
              std::is_abstract_v<BaseRealtimeSession>);
// Input streamers receive the state and the queue they put events on. Output streamers, checked
// next, receive the state alone and are given their events through handle.
static_assert(std::is_same_v<decltype(&BaseInputStreamer::initialize),
                             Task<void> (BaseInputStreamer::*)(std::shared_ptr<RealtimeState>, std::shared_ptr<RealtimeEventQueue>)>);
static_assert(std::is_same_v<decltype(&BaseOutputStreamer::initialize),
                             Task<void> (BaseOutputStreamer::*)(std::shared_ptr<RealtimeState>)>);
// The event is taken by value, so the coroutine's frame owns it and it stays valid while handle is
// suspended.
static_assert(std::is_same_v<decltype(&BaseOutputStreamer::handle), Task<void> (BaseOutputStreamer::*)(RealtimeEvent)>);
static_assert(std::is_base_of_v<BaseInputStreamer, input_streamer::KeyboardInputStreamer>);
static_assert(std::is_base_of_v<BaseInputStreamer, input_streamer::EventInputStreamer>);
static_assert(std::is_base_of_v<output_streamer::EventOutputStreamer, output_streamer::ConsoleOutputStreamer>);
static_assert(std::is_default_constructible_v<input_streamer::KeyboardInputStreamer>);
static_assert(std::is_default_constructible_v<output_streamer::ConsoleOutputStreamer>);
static_assert(std::is_constructible_v<output_streamer::EventOutputStreamer, std::shared_ptr<zintra_core::EventEmitter>>);
// Together with the line above this demands an explicit constructor: an emitter can be made into a
// streamer on purpose, but is never turned into one silently as an argument.
static_assert(!std::is_convertible_v<std::shared_ptr<zintra_core::EventEmitter>, output_streamer::EventOutputStreamer>);
// Both lists are optional, so an overriding session has to cope with nullopt for either of them.
static_assert(std::is_same_v<decltype(&BaseRealtimeSession::start),
                             Task<void> (BaseRealtimeSession::*)(std::optional<InputStreamers>, std::optional<OutputStreamers>)>);
static_assert(std::is_same_v<decltype(BaseRealtimeSession::retry_config), zintra_core::RetryConfig>);
// In seconds, one hour; the test below expects the same figure in a new session's retry_config.
static_assert(constants::REALTIME_SESSION_DEFAULT_TIMEOUT == 3600);

// zintra_core as the core uses it.
static_assert(std::is_same_v<decltype(zintra_core::EventEmitter::with_print_handler()), zintra_core::EventEmitter>);
static_assert(std::is_same_v<decltype(std::declval<zintra_core::EventEmitter&>().emit(std::declval<const zintra_core::Event&>())),
                             Task<void>>);
// Optional, so code that reads an event's value type must allow for there being none.
static_assert(std::is_same_v<decltype(zintra_core::Event::value_type), std::optional<std::string>>);

TEST(RealtimeContractTest, DefaultsAndTexts) {
  test_kit::EchoRealtimeSession session;
  // The timeout is dereferenced on the next line, which is undefined for an empty optional, so the
  // test stops here if it is unset.
  ASSERT_TRUE(session.retry_config.timeout.has_value());
  EXPECT_EQ(*session.retry_config.timeout, 3600.0);
  EXPECT_EQ(session.retry_config.max_retries, 0);
  EXPECT_EQ(input_streamer::DEFAULT_QUIT_CMD, "/quit");
  // Checked besides the constant itself, since a default-constructed streamer could still be given
  // another command.
  EXPECT_EQ(input_streamer::KeyboardInputStreamer().quit_cmd(), "/quit");
  EXPECT_EQ(output_streamer::ROLE_MAP.at(RealtimeEventType::INPUT), "user");
  EXPECT_EQ(output_streamer::ROLE_MAP.at(RealtimeEventType::OUTPUT), "assistant");
  // Activity events have no role. count is used because at would throw for a missing key, and code
  // looking up a role must allow for the same.
  EXPECT_EQ(output_streamer::ROLE_MAP.count(RealtimeEventType::ACTIVITY), 0u);
  // what() returns a C string, so EXPECT_STREQ compares the characters where EXPECT_EQ would
  // compare two addresses.
  EXPECT_STREQ(RidiziradNotImplementedError().what(), "This functionality is not implemented. Override it in a subclass.");
  EXPECT_EQ(RidiziradAttributeError("x").code(), "ZINTRA-INF-ATTRIBUTE");
  // Members compare equal to their values and print as them.
  EXPECT_TRUE(RealtimeActivityType::TERMINATION == "termination");
  EXPECT_EQ(to_string(RealtimeDataType::AUDIO), "audio");
  std::vector<std::string> activities;
  // The whole list is compared, so adding, removing, renaming or reordering an activity type fails
  // here until the expected list is changed with it.
  for (auto m : zintra_core::enums::members<RealtimeActivityType>()) activities.push_back(to_string(m));
  EXPECT_EQ(activities, (std::vector<std::string>{"interruption", "termination", "text_complete", "tool_call",
                                                  "tool_call_complete"}));
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
