#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"

#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using exceptions::RidiziradAttributeError;

zintra_core::Task<void> EventInputStreamer::stream_input() { co_return; }

void EventInputStreamer::push(RealtimeEvent event) {
  // One read of the reference: a concurrent close either comes after it (the event lands) or
  // before it (the push is refused).
  auto queue = input_queue();
  if (!queue || !state())
    throw RidiziradAttributeError("The streamer is not initialized. Initialize the streamer before use and retry.");
  queue->put_nowait(std::move(event));
}

std::string EventInputStreamer::additional_message() const { return "Awaiting pushed input events."; }

}  // namespace zintra_ridizirad::realtime_session::input_streamer
