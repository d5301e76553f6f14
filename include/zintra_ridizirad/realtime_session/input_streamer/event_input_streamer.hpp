#pragma once
// [BETA] Defines an input streamer that takes input events pushed by the host application.
//
// The host holds the streamer, hands it to the session's `start` and calls `push` whenever it has
// an input event; to end the conversation it pushes `RealtimeEvent::activity(TERMINATION)`.
//
// Threads: `push` may be called from any thread (C++ hosts often have their own). The queue
// reference is read under the base's mutex and the queue itself is thread-safe, so a push racing
// `close` either lands on the queue (before the reference was dropped) or is refused with the
// not-initialized error; it is never lost silently.
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

// [BETA] An input streamer that puts events pushed by the host on the input queue.
class EventInputStreamer : public BaseInputStreamer {
 public:
  EventInputStreamer() = default;

  // Returns at once: the events come through `push`. Checks nothing.
  zintra_core::Task<void> stream_input() override;
  // Validates the initialization, then puts `event` on the input queue without waiting, unchanged.
  void push(RealtimeEvent event);

 protected:
  std::string additional_message() const override;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer
