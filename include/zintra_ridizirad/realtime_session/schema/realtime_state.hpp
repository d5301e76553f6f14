#pragma once
// The shared state of one realtime conversation: what its concurrent loops and streamers use in
// common. Three values, each behind a lock of its own, and a one-way termination signal.
//
// Fields (the serialised form, `to_json`):
//   interruption: Whether an interruption is active, causing non-activity events to be filtered.
//   console_mode: The currently active console mode.
//   session_handler: The session handler of the realtime session.
//
// `BaseRealtimeSession::start` makes one state per call, before the first attempt; every retry
// attempt and reconnection of that conversation shares it. Streamers hold it from `initialize` to
// `close`.
//
// Each locked accessor holds its lock for one read or one write, with no suspension inside, and
// stores values unchanged. A change of a value wakes nobody: only termination can be waited for.
// Termination goes one way: once set it stays set for the state's life. `set_terminated` and
// `get_terminated` take no lock and never suspend, so plain code on the loop may call them.
// Cancelling a task that waits for a lock or for termination ends only that task's wait.
#include <memory>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

namespace zintra_ridizirad::realtime_session {

class RealtimeState {
 public:
  RealtimeState();
  ~RealtimeState();
  RealtimeState(const RealtimeState&) = delete;
  RealtimeState& operator=(const RealtimeState&) = delete;

  // A state with initial values (title "RealtimeState"; unknown keys ignored): `interruption`
  // (bool, false), `console_mode` (RealtimeEventType, ACTIVITY), `session_handler` (any JSON,
  // null). Raises ValidationError for a value that does not fit its field.
  static std::shared_ptr<RealtimeState> from_json(const zintra_core::Json& value);

  zintra_core::Task<void> set_interruption(bool value);
  zintra_core::Task<bool> get_interruption();
  zintra_core::Task<void> set_console_mode(RealtimeEventType value);
  zintra_core::Task<RealtimeEventType> get_console_mode();
  // Any JSON value, opaque to the state; null means none (only the Google session stores one).
  zintra_core::Task<void> set_session_handler(zintra_core::Json value);
  zintra_core::Task<zintra_core::Json> get_session_handler();

  void set_terminated();
  bool get_terminated() const;
  // Returns once the state is terminated (at once when it already is).
  zintra_core::Task<void> wait_terminated();

  // The three fields, read as they stand.
  zintra_core::Json to_json() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_ridizirad::realtime_session
