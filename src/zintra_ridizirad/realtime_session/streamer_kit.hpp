#pragma once
// What the streamers share beside their cancellation-proof clean-up (cleanup.hpp): the mark of a
// loop's end that a close awaits, the ends of a Windows audio stream, and the hand-over of output
// events by their data type.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

namespace zintra_ridizirad::realtime_session::detail {

// Sets `event` when the scope that holds it is left, however: the end of a streamer's loop, which
// its close awaits before the loop's state goes away.
class SetOnExit {
 public:
  explicit SetOnExit(zintra_core::concurrency::AsyncEvent& event) noexcept : event_(event) {}
  ~SetOnExit() { event_.set(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  zintra_core::concurrency::AsyncEvent& event_;
};

// Stops `stream` (an audio_backend.hpp stream) when it is active, then closes it, each step on its
// own: a stream that refuses to stop is still closed. A cancellation of either step is noted in
// `cancelled`; the stop's other errors are ignored; the close's error is handed back.
template <class Stream>
std::exception_ptr stop_and_close(Stream& stream, bool& cancelled) {
  try {
    if (stream.active()) stream.stop();
  } catch (...) {
    if (zintra_core::exceptions::is_cancellation(std::current_exception())) cancelled = true;
  }
  try {
    stream.close();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A stream's close where nothing could report its failure (a destructor); errors ignored.
template <class Stream>
void close_quietly(const std::shared_ptr<Stream>& stream) noexcept {
  if (!stream) return;
  try {
    stream->close();
  } catch (...) {
  }
}

// The task that handles an output event by its data type: `text()` for TEXT, `audio()` for AUDIO,
// none for the rest (dropped). A plain function: the streamer's own frame awaits the task.
template <class Text, class Audio>
std::optional<zintra_core::Task<void>> by_data_type(RealtimeDataType type, Text text, Audio audio) {
  if (type == RealtimeDataType::TEXT) return text();
  if (type == RealtimeDataType::AUDIO) return audio();
  return std::nullopt;
}

}  // namespace zintra_ridizirad::realtime_session::detail
