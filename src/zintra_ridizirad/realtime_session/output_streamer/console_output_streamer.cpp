/*
 * Prints the text of a realtime conversation to the console. The constructor hands the base
 * streamer an emitter built with a print handler, and handle lets only text events through to the
 * base's text path.
 */
#include "zintra_ridizirad/realtime_session/output_streamer/console_output_streamer.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

ConsoleOutputStreamer::ConsoleOutputStreamer()
    : EventOutputStreamer(std::make_shared<zintra_core::EventEmitter>(zintra_core::EventEmitter::with_print_handler())) {}

std::string ConsoleOutputStreamer::additional_message() const {
  return "Transcriptions will be printed to the console.";
}

zintra_core::Task<void> ConsoleOutputStreamer::handle(RealtimeEvent event) {
  validate_initialization();
  if (event.data_type != RealtimeDataType::TEXT) co_return;
  auto handling = handle_text_event(std::move(event));
  co_await std::move(handling);
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
