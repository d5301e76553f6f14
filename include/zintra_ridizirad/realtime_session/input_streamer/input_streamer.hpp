#pragma once
// [BETA] Defines the base class for input streamers.
//
// An input streamer captures input from one source and puts it, as `RealtimeEvent`s, on the input
// queue of a realtime conversation. A session's run drives every streamer the same way:
// `initialize` (inputs first, then outputs), `stream_input` as a task of its own, and `close` once
// the send loop has ended, before the remaining streamer tasks are cancelled. So `close` may come
// while `stream_input` still runs: a loop that meets `check_termination` after the base `close`
// ends by cancellation, as it would on a terminated state.
//
// The streamer holds the state and the queue (shared) from `initialize` to the base `close`, so a
// task that outlives `close` still refers to valid objects. The references are guarded by a mutex:
// a subclass may read them from another thread (`EventInputStreamer::push`).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

// [BETA] A base class for input streamers.
//
// Attributes:
//   state: The state of the input streamer.
//   input_queue: The queue to put the input events.
class BaseInputStreamer {
 public:
  BaseInputStreamer() = default;
  virtual ~BaseInputStreamer();
  BaseInputStreamer(const BaseInputStreamer&) = delete;
  BaseInputStreamer& operator=(const BaseInputStreamer&) = delete;

  // Initializes the input streamer: yields once, stores both references (untested), then logs
  // "Starting '<class name>'. <additional message>" at info.
  virtual zintra_core::Task<void> initialize(std::shared_ptr<RealtimeState> state,
                                             std::shared_ptr<RealtimeEventQueue> input_queue);
  // Streams the input from a certain source. The base body raises RidiziradNotImplementedError.
  virtual zintra_core::Task<void> stream_input() = 0;
  // Closes the input streamer: yields once, then drops both references.
  virtual zintra_core::Task<void> close();

  // Null before `initialize` and after the base `close`.
  std::shared_ptr<RealtimeState> state() const;
  std::shared_ptr<RealtimeEventQueue> input_queue() const;

  // The unqualified name of the dynamic class ("KeyboardInputStreamer").
  virtual std::string class_name() const;

 protected:
  // The sentence appended to the start line ("" in the base).
  virtual std::string additional_message() const;
  // RidiziradAttributeError "The streamer is not initialized. Initialize the streamer before use
  // and retry." when the queue, then the state, is missing.
  void validate_initialization() const;
  // Yields once, then raises CancelledError when the conversation is terminated, or when the
  // streamer holds no state any more (closed while its loop runs on: a normal end, not a failure).
  zintra_core::Task<void> check_termination();
  // "zintra_ridizirad.realtime_session.input_streamer.input_streamer", shared by every subclass.
  static const zintra_core::Logger& logger();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RealtimeState> state_;
  std::shared_ptr<RealtimeEventQueue> input_queue_;
};

using InputStreamers = std::vector<std::shared_ptr<BaseInputStreamer>>;

}  // namespace zintra_ridizirad::realtime_session::input_streamer

namespace zintra_ridizirad::realtime_session {
using input_streamer::BaseInputStreamer;
using input_streamer::InputStreamers;
}  // namespace zintra_ridizirad::realtime_session
