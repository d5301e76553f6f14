#pragma once
// Streaming events of a model call. A block of response text, thinking or code is reported as
// one start event, any number of content events and one end event sharing one `id`; their types
// are the block's base type, and the base type followed by "_start" or "_end".
//
//   emit(ResponseEvent::start(id));            // type "response_start", value ""
//   emit(ResponseEvent::content(id, "Hel"));   // type "response"
//   emit(ResponseEvent::end(id));              // type "response_end"
//   emit(ActivityEvent::from_activity(id, activity));  // type "activity", value {"type": ...}
//
// The constructors check what the event's class allows (a ValidationError otherwise); later
// assignments to the public fields are not checked.
#include <optional>
#include <string>

#include "zintra_core/constants/event_type.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/schema/event.hpp"
#include "zintra_ridizirad/schema/activity.hpp"

namespace zintra_ridizirad::schema {

// A model-triggered activity (web search, MCP call, ...); `value` is the activity's mapping form.
class ActivityEvent : public zintra_core::schema::Event {
 public:
  // `value` is required and must be a mapping.
  ActivityEvent(std::optional<std::string> id, zintra_core::Json value,
                std::string type = zintra_core::constants::EventType::ACTIVITY);

  // The activity's fields, `type` first; an empty mapping without an activity.
  static ActivityEvent from_activity(std::optional<std::string> id = std::nullopt,
                                     const std::optional<Activity>& activity = std::nullopt);

  std::string class_name() const override { return "ActivityEvent"; }
};

namespace events {

// The event of a block bounded by a start and an end event; `value` is text.
class BlockBasedEvent : public zintra_core::schema::Event {
 public:
  explicit BlockBasedEvent(std::optional<std::string> id = std::nullopt, std::string value = "",
                           std::string type = "");

  static BlockBasedEvent start(std::optional<std::string> id = std::nullopt);
  static BlockBasedEvent content(std::optional<std::string> id = std::nullopt, std::string value = "");
  static BlockBasedEvent end(std::optional<std::string> id = std::nullopt);

  std::string class_name() const override { return "BlockBasedEvent"; }

 protected:
  // Builds the class's content event, then retypes it to its start or end form.
  template <class E>
  static E make_start(std::optional<std::string> id) {
    E event(std::move(id));
    event.type += zintra_core::constants::EventTypeSuffix::START;
    return event;
  }
  template <class E>
  static E make_end(std::optional<std::string> id) {
    E event(std::move(id));
    event.type += zintra_core::constants::EventTypeSuffix::END;
    return event;
  }
  // Refuses a type outside base, base + "_start", base + "_end".
  static void check_block_type(const char* class_name, const std::string& base, const std::string& type);
};

}  // namespace events

#define ZINTRA_BLOCK_EVENT_CLASS(Name, BaseType)                                                    \
  class Name : public events::BlockBasedEvent {                                                     \
   public:                                                                                          \
    explicit Name(std::optional<std::string> id = std::nullopt, std::string value = "",             \
                  std::string type = BaseType);                                                     \
    static Name start(std::optional<std::string> id = std::nullopt) {                               \
      return make_start<Name>(std::move(id));                                                       \
    }                                                                                               \
    static Name content(std::optional<std::string> id = std::nullopt, std::string value = "") {     \
      return Name(std::move(id), std::move(value));                                                 \
    }                                                                                               \
    static Name end(std::optional<std::string> id = std::nullopt) { return make_end<Name>(std::move(id)); } \
    std::string class_name() const override { return #Name; }                                       \
  };

// Model-generated code to be executed: "code", "code_start", "code_end".
ZINTRA_BLOCK_EVENT_CLASS(CodeEvent, zintra_core::constants::EventType::CODE)
// Model-generated response text: "response", "response_start", "response_end".
ZINTRA_BLOCK_EVENT_CLASS(ResponseEvent, zintra_core::constants::EventType::RESPONSE)
// Model-generated thinking: "thinking", "thinking_start", "thinking_end".
ZINTRA_BLOCK_EVENT_CLASS(ThinkingEvent, zintra_core::constants::EventType::THINKING)

#undef ZINTRA_BLOCK_EVENT_CLASS

}  // namespace zintra_ridizirad::schema
