#pragma once
// [BETA] Defines the base class for output streamers.
//
// An output streamer receives the events that come from the model, one at a time: a session's
// output loop awaits `handle` of every output streamer in list order for each event it does not
// drop. The streamer holds the conversation's state (shared) from `initialize` to `close`.
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

// [BETA] A base class for output streamers.
//
// Attributes:
//   state: The state of the output streamer.
class BaseOutputStreamer {
 public:
  BaseOutputStreamer() = default;
  virtual ~BaseOutputStreamer();
  BaseOutputStreamer(const BaseOutputStreamer&) = delete;
  BaseOutputStreamer& operator=(const BaseOutputStreamer&) = delete;

  // Yields once, stores the state (untested), then logs "Starting '<class name>'. <additional
  // message>" at info.
  virtual zintra_core::Task<void> initialize(std::shared_ptr<RealtimeState> state);
  // Handles output events streamed from the model. The task owns its event, so it may be stored
  // and awaited later. The base body raises RidiziradNotImplementedError.
  virtual zintra_core::Task<void> handle(RealtimeEvent event) = 0;
  // Closes the output streamer: yields once, then drops the state.
  virtual zintra_core::Task<void> close();

  // Null before `initialize` and after `close`.
  const std::shared_ptr<RealtimeState>& state() const noexcept { return state_; }

  // The unqualified name of the dynamic class ("ConsoleOutputStreamer").
  virtual std::string class_name() const;

 protected:
  virtual std::string additional_message() const;
  // RidiziradAttributeError "The streamer is not initialized. Initialize the streamer before use
  // and retry." when the streamer holds no state.
  void validate_initialization() const;
  // "zintra_ridizirad.realtime_session.output_streamer.output_streamer", shared by every subclass.
  static const zintra_core::Logger& logger();

 private:
  std::shared_ptr<RealtimeState> state_;
};

using OutputStreamers = std::vector<std::shared_ptr<BaseOutputStreamer>>;

}  // namespace zintra_ridizirad::realtime_session::output_streamer

namespace zintra_ridizirad::realtime_session {
using output_streamer::BaseOutputStreamer;
using output_streamer::OutputStreamers;
}  // namespace zintra_ridizirad::realtime_session
