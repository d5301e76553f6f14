/*
 * Builds the streamed event records and refuses any whose fields break their rules, by raising a
 * validation error from the constructor. An activity event carries a JSON object, while the block
 * events carry text and may mark the start, the content or the end of a block. The block events
 * share one base constructor that only stores the fields; each derived constructor then checks the
 * stored type against its own base name.
 */
#include "zintra_ridizirad/schema/events.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::constants::EventType;
using zintra_core::constants::EventTypeSuffix;

namespace {

[[noreturn]] void refuse(const char* class_name, const char* field, std::string type, std::string msg,
                         Json input) {
  zintra_core::types::raise_validation_error(class_name, field, std::move(type), std::move(msg),
                                             std::move(input));
}

}  // namespace

// Both checks run before any member is assigned, and the first failure wins: if value and type are
// both wrong, only value is reported.
ActivityEvent::ActivityEvent(std::optional<std::string> id_, Json value_, std::string type_) {
  if (!value_.is_object())
    refuse("ActivityEvent", "value", "dict_type", "Input should be a valid dictionary", value_);
  if (type_ != EventType::ACTIVITY)
    refuse("ActivityEvent", "type", "literal_error", "Input should be 'activity'", type_);
  id = std::move(id_);
  value = std::move(value_);
  type = std::move(type_);
}

// Without an activity the event gets an empty object, not null, because the constructor refuses a
// null value.
ActivityEvent ActivityEvent::from_activity(std::optional<std::string> id_, const std::optional<Activity>& activity) {
  // A new mapping each time: later changes to the activity never reach the event.
  return ActivityEvent(std::move(id_), activity ? activity->to_json() : Json::object());
}

namespace events {

// Does not check the type: the base has no single valid name, so that is left to the derived
// constructors. The inherited value must already hold a string here, since get_ref throws on any
// other JSON kind.
BlockBasedEvent::BlockBasedEvent(std::optional<std::string> id_, std::string value_, std::string type_) {
  id = std::move(id_);
  // Into the text the default value already holds: one event per streamed token, so no second
  // JSON value is made only to replace the first.
  value.get_ref<std::string&>() = std::move(value_);
  type = std::move(type_);
}

BlockBasedEvent BlockBasedEvent::start(std::optional<std::string> id_) {
  return make_start<BlockBasedEvent>(std::move(id_));
}

BlockBasedEvent BlockBasedEvent::content(std::optional<std::string> id_, std::string value_) {
  return BlockBasedEvent(std::move(id_), std::move(value_));
}

BlockBasedEvent BlockBasedEvent::end(std::optional<std::string> id_) {
  return make_end<BlockBasedEvent>(std::move(id_));
}

void BlockBasedEvent::check_block_type(const char* class_name, const std::string& base, const std::string& type) {
  // Every event passes here: compared in place, without building the two longer names.
  if (std::string_view(type).starts_with(base)) {
    // With the base removed, what is left must be nothing, the start suffix or the end suffix
    // exactly; the base followed by other text is refused.
    const std::string_view rest = std::string_view(type).substr(base.size());
    if (rest.empty() || rest == EventTypeSuffix::START || rest == EventTypeSuffix::END) return;
  }
  // Reached only for a refused type, so the cost of building these names falls on the error
  // message alone.
  const std::string start = base + EventTypeSuffix::START;
  const std::string end = base + EventTypeSuffix::END;
  refuse(class_name, "type", "literal_error",
         "Input should be " + zintra_core::pyfmt::repr(base) + ", " + zintra_core::pyfmt::repr(start) +
             " or " + zintra_core::pyfmt::repr(end),
         type);
}

}  // namespace events

// The check reads the member `type`, not the parameter `type_`, which has already been moved from
// by the time the body runs. #Name puts the class's own name in the error.
#define ZINTRA_BLOCK_EVENT_CONSTRUCTOR(Name, BaseType)                                     \
  Name::Name(std::optional<std::string> id_, std::string value_, std::string type_)        \
      : BlockBasedEvent(std::move(id_), std::move(value_), std::move(type_)) {             \
    check_block_type(#Name, BaseType, type);                                               \
  }

ZINTRA_BLOCK_EVENT_CONSTRUCTOR(CodeEvent, EventType::CODE)
ZINTRA_BLOCK_EVENT_CONSTRUCTOR(ResponseEvent, EventType::RESPONSE)
ZINTRA_BLOCK_EVENT_CONSTRUCTOR(ThinkingEvent, EventType::THINKING)

#undef ZINTRA_BLOCK_EVENT_CONSTRUCTOR

}  // namespace zintra_ridizirad::schema
