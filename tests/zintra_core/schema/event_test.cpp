/*
 * Covers the event record and the emitter that delivers it. An event is filled in field by field
 * and then dumped as JSON or shown in Python's repr style. The emitter passes it to its handlers
 * in the order they were added, and a handler that throws stops the ones after it. With only
 * synchronous handlers, emit_now can deliver without a coroutine; one coroutine handler, or a
 * subclass, makes the emitter non-synchronous.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/schema/event.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::constants::EventType;
using zintra_core::constants::EventTypeSuffix;
using zintra_core::event::EventEmitter;
using zintra_core::schema::Event;
using zintra_core::schema::EventLevel;

// The shape every streaming event of the data model derives from.
struct ResponseEvent : Event {
  // Assigned in the body because a constructor's initializer list cannot name a member of the
  // base.
  ResponseEvent() { type = EventType::RESPONSE; }
  std::string class_name() const override { return "ResponseEvent"; }
};

TEST(Event, DefaultsAndDumpOrder) {
  const auto before = std::chrono::system_clock::now();
  Event event;
  EXPECT_FALSE(event.id.has_value());
  EXPECT_EQ(event.value, "");
  EXPECT_EQ(event.level, EventLevel::INFO);
  EXPECT_GE(event.timestamp, before);
  EXPECT_TRUE(event.metadata.is_object() && event.metadata.empty());

  event.id = "b1";
  // A fixed count of microseconds since the epoch makes the dumped text predictable down to its
  // six decimal places.
  event.timestamp = std::chrono::system_clock::time_point(std::chrono::microseconds(1767322245123456));
  const Json dump = event.to_json();
  std::vector<std::string> keys;
  for (const auto& item : dump.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "value", "level", "type", "timestamp", "metadata"}));
  EXPECT_EQ(dump["level"], "INFO");
  EXPECT_EQ(dump["timestamp"], "2026-01-02T02:50:45.123456Z");
}

TEST(Event, TypeIsAssignableAfterConstructionAndSuffixesJoinAsText) {
  ResponseEvent event;
  event.type += EventTypeSuffix::START;
  EXPECT_EQ(event.type, "response_start");
  EXPECT_EQ(std::string(EventType::THINKING) + EventTypeSuffix::END, "thinking_end");
  // A subclass keeps the base's dump and is usable through a base reference.
  const Event& base = event;
  EXPECT_EQ(base.to_json()["type"], "response_start");
  // rfind with position 0 tests for a prefix; the comparison stops before the timestamp's digits,
  // which differ on each run.
  EXPECT_EQ(base.repr().rfind("ResponseEvent(id=None, value='', level=<EventLevel.INFO: 'INFO'>, type='response_start', timestamp=datetime.datetime(", 0), 0u);
}

TEST(Event, BinaryValueDumpsAsTextOrBase64AndValueTypeOnlyWhenSet) {
  Event audio;
  // The byte 0xff cannot occur in UTF-8, so the dump falls back to base64, while the bytes of "hi"
  // below come out as plain text.
  audio.value = Json::binary({0xff, 0x00, 0x10});
  audio.value_type = "audio";
  const Json dump = audio.to_json();
  EXPECT_EQ(dump["value"], "/wAQ");
  EXPECT_EQ(dump["value_type"], "audio");
  EXPECT_NE(audio.repr().find("value=b'\\xff\\x00\\x10'"), std::string::npos);

  Event text_bytes;
  text_bytes.value = Json::binary({'h', 'i'});
  EXPECT_EQ(text_bytes.to_json()["value"], "hi");
  EXPECT_FALSE(text_bytes.to_json().contains("value_type"));
}

TEST(EventEmitter, AwaitsHandlersInOrderForEachEvent) {
  std::vector<std::string> seen;
  EventEmitter emitter;
  emitter.add_handler([&](const Event& e) -> Task<void> {
    seen.push_back("a:" + e.value.get<std::string>());
    co_return;
  });
  emitter.add_handler([&](const Event& e) -> Task<void> {
    seen.push_back("b:" + e.value.get<std::string>());
    co_return;
  });
  // The closure is a temporary, but syncify finishes the task within the same full expression, so
  // its captures remain valid.
  syncify([&]() -> Task<void> {
    Event first;
    first.value = "1";
    co_await emitter.emit(first);
    Event second;
    second.value = "2";
    co_await emitter.emit(second);
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2"}));
}

TEST(EventEmitter, HandlerFailureReachesTheCallerAndStopsLaterHandlers) {
  bool later_ran = false;
  EventEmitter emitter({
      [](const Event&) -> Task<void> {
        throw zintra_core::ValueError("sink broke");
        // Never reached, but it makes the lambda a coroutine, so the error travels in the returned
        // Task and appears when that is awaited.
        co_return;
      },
      [&](const Event&) -> Task<void> {
        later_ran = true;
        co_return;
      },
  });
  // The temporary Event lives until the end of the full expression, which is long enough for every
  // handler to run.
  EXPECT_THROW(syncify(emitter.emit(Event{})), zintra_core::ValueError);
  EXPECT_FALSE(later_ran);
}

TEST(EventEmitter, SynchronousHandlersRunInOrderAmongCoroutineHandlers) {
  std::vector<std::string> seen;
  EventEmitter emitter;
  EXPECT_TRUE(emitter.synchronous());  // no handler: nothing to wait for
  emitter.add_sync_handler([&](const Event& e) { seen.push_back("a:" + e.value.get<std::string>()); });
  emitter.add_sync_handler([&](const Event& e) { seen.push_back("b:" + e.value.get<std::string>()); });
  EXPECT_TRUE(emitter.synchronous());
  EXPECT_EQ(emitter.handlers().size(), 2u);
  Event event;
  event.value = "1";
  emitter.emit_now(event);
  // Delivers the same event a second time, now through the coroutine path, which explains the
  // repeated a:1 and b:1 in the expected list.
  syncify(emitter.emit(event));
  emitter.add_handler([&](const Event& e) -> Task<void> {
    seen.push_back("c:" + e.value.get<std::string>());
    co_return;
  });
  emitter.add_sync_handler([&](const Event& e) { seen.push_back("d:" + e.value.get<std::string>()); });
  EXPECT_FALSE(emitter.synchronous());
  event.value = "2";
  syncify(emitter.emit(event));
  // Each listed handler runs its synchronous handler too.
  for (const auto& handler : emitter.handlers()) syncify(handler(event));
  // Two entries come from emit_now, two from the first emit, four from the second emit, and four
  // from calling the listed handlers one by one.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:1", "a:1", "b:1", "a:2", "b:2", "c:2", "d:2", "a:2", "b:2",
                                            "c:2", "d:2"}));
}

TEST(EventEmitter, SynchronousHandlerFailureStopsLaterHandlers) {
  bool later_ran = false;
  EventEmitter emitter;
  // A plain lambda throws straight out of the call, so the error must leave both emit_now and the
  // awaited emit.
  emitter.add_sync_handler([](const Event&) { throw zintra_core::ValueError("sink broke"); });
  emitter.add_sync_handler([&](const Event&) { later_ran = true; });
  EXPECT_THROW(emitter.emit_now(Event{}), zintra_core::ValueError);
  EXPECT_THROW(syncify(emitter.emit(Event{})), zintra_core::ValueError);
  EXPECT_FALSE(later_ran);
}

// An emitter whose emit means something else: its events are always awaited.
class EventTestRelayEmitter : public EventEmitter {
 public:
  Task<void> emit(const Event&) override {
    ++relayed;
    co_return;
  }
  int relayed = 0;
};

TEST(EventEmitter, SubclassIsNeverSynchronous) {
  EventTestRelayEmitter emitter;
  emitter.add_sync_handler([](const Event&) {});
  // The same single synchronous handler would make a plain EventEmitter synchronous; here emit_now
  // would bypass the overridden emit.
  EXPECT_FALSE(emitter.synchronous());
}

TEST(EventEmitter, PrintHandlerJoinsPiecesAndBreaksLinesAroundBlocks) {
  std::ostringstream out;
  EventEmitter emitter({EventEmitter::print_handler(out)});
  auto make = [](std::string type, Json value) {
    Event e;
    e.type = std::move(type);
    e.value = std::move(value);
    return e;
  };
  const std::vector<Event> events{make("response_start", ""), make("response", "Hel"), make("response", "lo"),
                                  make("response_end", ""), make("activity", Json{{"type", "search"}}),
                                  make("response", Json::binary({1, 2, 3}))};
  syncify([&]() -> Task<void> {
    for (const auto& e : events) co_await emitter.emit(e);
  }());
  // The start event gives the first newline, "Hel" and "lo" are joined, and the end event closes
  // that line. The activity prints its JSON on a line of its own, and binary content is shown only
  // by its size.
  EXPECT_EQ(out.str(), "\nHello\n{\"type\": \"search\"}\n<3 bytes>\n");
  EXPECT_EQ(EventEmitter::with_print_handler().handlers().size(), 1u);
  EXPECT_TRUE(EventEmitter::with_print_handler().synchronous());
}

}  // namespace
