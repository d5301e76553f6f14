#pragma once
// [BETA] Defines an output streamer that prints the output to the console.
//
// The default output streamer of a session: transcripts and activities are printed through an
// emitter with the print handler of zintra_core (standard output); audio and images are dropped.
#include "zintra_ridizirad/realtime_session/output_streamer/event_output_streamer.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

// [BETA] An output streamer that prints the transcriptions to the console.
class ConsoleOutputStreamer : public EventOutputStreamer {
 public:
  // Initializes the ConsoleOutputStreamer with a new emitter of its own that prints every event.
  ConsoleOutputStreamer();

  // Validates the initialization, then passes TEXT events to the text path; nothing else.
  zintra_core::Task<void> handle(RealtimeEvent event) override;

 protected:
  std::string additional_message() const override;
};

}  // namespace zintra_ridizirad::realtime_session::output_streamer
