#pragma once
// Stream events. `Event` is the polymorphic base of every streaming event of the data model;
// subclasses keep its fields and narrow `value` and `type` through their own factories and checks.
#include <optional>
#include <string>

#include "zintra_core/constants/event_type.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"
#include "zintra_core/utils/clocks.hpp"

namespace zintra_core::schema {

#define ZINTRA_EVENT_LEVEL_MEMBERS(X) \
  X(DEBUG, "DEBUG")                   \
  X(INFO, "INFO")                     \
  X(WARNING, "WARNING")               \
  X(ERROR, "ERROR")
ZINTRA_STR_ENUM(EventLevel, ZINTRA_EVENT_LEVEL_MEMBERS)

// Base of every streaming event. `value` is JSON: text for most events, a mapping for activity
// events, binary (Json::binary) for audio. `type` may be reassigned after construction (block
// start/end events are built as content events and then retyped). `timestamp` defaults to the
// moment of construction.
struct Event {
  std::optional<std::string> id;
  Json value;  // "" unless given
  EventLevel level = EventLevel::INFO;
  std::string type = constants::EventType::RESPONSE;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  Json metadata;  // an empty mapping unless given
  // What `value` holds, when a producer says so (the realtime streamers mark audio this way).
  // Written by to_json only when set.
  std::optional<std::string> value_type;

  // Out of line (the JSON defaults are set by the constructor): a unit that includes this header
  // instantiates none of Json's construction, copy or destruction for it.
  Event();
  Event(const Event&);
  Event(Event&&) noexcept;
  Event& operator=(const Event&);
  Event& operator=(Event&&) noexcept;
  virtual ~Event();

  // The record's class name in its printed form ("Event", "ResponseEvent").
  virtual std::string class_name() const { return "Event"; }
  // JSON-mode dump, fields in order id, value, level, type, timestamp, metadata[, value_type].
  // The timestamp is ISO 8601 UTC with microseconds ("2026-01-02T03:04:05.123456Z"); a binary
  // value is written as text when it is valid UTF-8, else as standard base64.
  virtual Json to_json() const;
  // "Event(id=None, value='x', level=<EventLevel.INFO: 'INFO'>, type='response', ...)".
  virtual std::string repr() const;
};

// ISO 8601 UTC text of a time point, microsecond precision, "Z" suffix.
std::string iso8601_utc(std::chrono::system_clock::time_point time);

}  // namespace zintra_core::schema

namespace zintra_core {
using schema::Event;
using schema::EventLevel;
}  // namespace zintra_core

// The emitter lives in its own package; most users of events need it too.
#include "zintra_core/event/event_emitter.hpp"
