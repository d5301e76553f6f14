#pragma once
// Stream events and the caller's event sink.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_core::schema {

#define ZINTRA_EVENT_LEVEL_MEMBERS(X) \
  X(DEBUG, "DEBUG")                   \
  X(INFO, "INFO")                     \
  X(WARNING, "WARNING")               \
  X(ERROR, "ERROR")
ZINTRA_STR_ENUM(EventLevel, ZINTRA_EVENT_LEVEL_MEMBERS)

// Base of every streaming event. `value` is JSON (text for most events; subclasses of the data
// model redeclare it). `timestamp` defaults to the moment of construction.
struct Event {
  std::optional<std::string> id;
  Json value = "";
  EventLevel level = EventLevel::INFO;
  std::string type = "response";
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  Json metadata = Json::object();

  virtual ~Event() = default;
  Json to_json() const;  // timestamp as ISO 8601 text
  std::string repr() const;
};

}  // namespace zintra_core::schema

namespace zintra_core::event {

// The caller's sink for stream events: awaited once per event, in order; a handler's failure
// reaches the awaiting caller.
class EventEmitter {
 public:
  using Handler = std::function<Task<void>(const schema::Event&)>;

  EventEmitter() = default;
  explicit EventEmitter(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {}
  virtual ~EventEmitter() = default;

  virtual Task<void> emit(const schema::Event& event);
  void add_handler(Handler handler) { handlers_.push_back(std::move(handler)); }

  // A handler that prints each event's value to standard output.
  static Handler print_handler();

 private:
  std::vector<Handler> handlers_;
};

}  // namespace zintra_core::event

namespace zintra_core::constants {

// Event type texts.
struct EventType {
  static constexpr const char* ACTIVITY = "activity";
  static constexpr const char* CODE = "code";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* DATA = "data";
  static constexpr const char* STATUS = "status";
};

struct EventTypeSuffix {
  static constexpr const char* START = "_start";
  static constexpr const char* END = "_end";
};

}  // namespace zintra_core::constants
