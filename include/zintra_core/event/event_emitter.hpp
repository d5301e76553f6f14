#pragma once
// The caller's sink for stream events.
#include <functional>
#include <iosfwd>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/schema/event.hpp"

namespace zintra_core::event {

// Emits each event to its handlers: `emit` awaits every handler in the order they were added,
// one event at a time; a handler's failure stops the emission and reaches the awaiting caller.
class EventEmitter {
 public:
  using Handler = std::function<Task<void>(const schema::Event&)>;

  EventEmitter() = default;
  explicit EventEmitter(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {}
  EventEmitter(const EventEmitter&) = default;
  EventEmitter(EventEmitter&&) = default;
  EventEmitter& operator=(const EventEmitter&) = default;
  EventEmitter& operator=(EventEmitter&&) = default;
  virtual ~EventEmitter() = default;

  virtual Task<void> emit(const schema::Event& event);
  void add_handler(Handler handler) { handlers_.push_back(std::move(handler)); }
  const std::vector<Handler>& handlers() const noexcept { return handlers_; }

  // A handler that writes each event to `out` (standard output by default): text values as they
  // come, so streamed pieces join up; a line break before each block start and after each block
  // end; other values as one line of JSON; binary values as "<N bytes>".
  static Handler print_handler();
  static Handler print_handler(std::ostream& out);

  // A new emitter whose one handler is the print handler.
  static EventEmitter with_print_handler();

 private:
  std::vector<Handler> handlers_;
};

}  // namespace zintra_core::event

namespace zintra_core {
using event::EventEmitter;
}
