#pragma once
// The caller's sink for stream events.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/schema/event.hpp"

namespace zintra_core::event {

// Emits each event to its handlers: `emit` awaits every handler in the order they were added,
// one event at a time; a handler's failure stops the emission and reaches the awaiting caller.
//
// A handler that never needs to wait (it counts, prints or queues the event) can be added as a
// synchronous handler. It behaves as a coroutine handler would; in addition, while every handler
// of an emitter is synchronous, a streamed call hands each event over in a plain call
// (`emit_now`), with no coroutine per event.
class EventEmitter {
 public:
  using Handler = std::function<Task<void>(const schema::Event&)>;
  using SyncHandler = std::function<void(const schema::Event&)>;

  EventEmitter() = default;
  explicit EventEmitter(std::vector<Handler> handlers);
  EventEmitter(const EventEmitter&) = default;
  EventEmitter(EventEmitter&&) = default;
  EventEmitter& operator=(const EventEmitter&) = default;
  EventEmitter& operator=(EventEmitter&&) = default;
  virtual ~EventEmitter() = default;

  virtual Task<void> emit(const schema::Event& event);
  void add_handler(Handler handler);
  // Listed by `handlers()` as a coroutine handler that calls it.
  void add_sync_handler(SyncHandler handler);
  const std::vector<Handler>& handlers() const noexcept { return handlers_; }

  // Whether `emit_now` may stand for `emit`: every handler is synchronous and `emit` is this
  // class's own (a subclass may change what emitting means, so its events are always awaited).
  bool synchronous() const noexcept;
  // Runs the handlers in order before returning; the first failure propagates. Only while
  // `synchronous()`.
  void emit_now(const schema::Event& event) const;

  // A handler that writes each event to `out` (standard output by default): text values as they
  // come, so streamed pieces join up; a line break before each block start and after each block
  // end; other values as one line of JSON; binary values as "<N bytes>".
  static Handler print_handler();
  static Handler print_handler(std::ostream& out);

  // A new emitter whose one handler is the print handler (added as a synchronous handler).
  static EventEmitter with_print_handler();

 private:
  std::vector<Handler> handlers_;
  // Beside each handler, its synchronous form when it was added as one (else empty).
  std::vector<SyncHandler> sync_handlers_;
  std::size_t coroutine_handlers_ = 0;
};

}  // namespace zintra_core::event

namespace zintra_core {
using event::EventEmitter;
}
