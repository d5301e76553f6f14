#pragma once
// [BETA] Defines the Windows microphone input streamer.
//
// The default microphone is read through a PortAudio input stream (float32, 16000 Hz, one
// channel). PortAudio calls the streamer back on its own thread for every block; each block is
// converted to 16-bit PCM there and handed to the conversation's event loop as one input audio
// event. Needs the build option ZINTRA_WITH_PORTAUDIO.
#include <cstddef>
#include <memory>
#include <string>

#include "zintra_ridizirad/realtime_session/audio_backend.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

// The factor from a float sample of nominal range -1.0..1.0 to a 16-bit one (32767, not 32768).
inline constexpr int PCM_16_MAX = 32767;

// [BETA] Streams the default microphone of a Windows machine as input audio events.
class WindowsMicInputStreamer : public BaseInputStreamer {
 public:
  // RidiziradOSError on a system other than Windows; opens nothing.
  WindowsMicInputStreamer();
  ~WindowsMicInputStreamer() override;

  // Opens and starts the input stream, then watches it every 0.1 s until it is no longer active
  // (returns normally) or the conversation ends (cancellation). The stream is stopped and closed
  // on every way out. ImportError without PortAudio; a device error propagates.
  zintra_core::Task<void> stream_input() override;
  // Ends a running `stream_input` and waits for it, stops the stream if it is still active
  // (errors ignored), closes it (its error is raised after the rest), forgets the loop, then the
  // base close.
  zintra_core::Task<void> close() override;

  // The stream `stream_input` opened; kept (closed) after `close`.
  const std::shared_ptr<audio::AudioInputStream>& stream() const noexcept { return stream_; }

 protected:
  // PortAudio's thread: converts `frames` × `channels` interleaved samples to little-endian int16
  // (clipped to ±32767; NaN gives 0) and, while a loop is recorded, posts the event's put to it.
  // Blocks that come before `stream_input` or after `close` are dropped.
  void audio_callback(const float* samples, std::size_t frames, int channels);

  std::string additional_message() const override;

 private:
  struct Handoff;
  struct Loop;
  std::shared_ptr<Handoff> handoff_;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<audio::AudioInputStream> stream_;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer

namespace zintra_ridizirad::realtime_session {
using input_streamer::WindowsMicInputStreamer;
}  // namespace zintra_ridizirad::realtime_session
