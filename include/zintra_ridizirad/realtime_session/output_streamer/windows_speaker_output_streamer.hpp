#pragma once
// [BETA] Defines the Windows speaker output streamer.
//
// Output audio is played through a PortAudio output stream (int16, 24000 Hz, one channel) on the
// default output device; each audio event is written with a blocking write on a worker thread.
// Needs the build option ZINTRA_WITH_PORTAUDIO.
#include <memory>
#include <string>

#include "zintra_ridizirad/realtime_session/audio_backend.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

// [BETA] Plays output audio on the speakers of a Windows machine.
class WindowsSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  WindowsSpeakerOutputStreamer();
  ~WindowsSpeakerOutputStreamer() override;

  // RidiziradOSError on a system other than Windows (before anything else), ImportError without
  // PortAudio, the base initialize, then opens and starts the stream; a device error propagates
  // with the state already set.
  zintra_core::Task<void> initialize(std::shared_ptr<RealtimeState> state) override;
  // Audio: the bytes as native-order int16 samples (ValueError for an odd length), written on a
  // worker thread, then a 0.01 s pause; RidiziradRuntimeError with the device's OSError as cause
  // when the write fails. Other events: nothing.
  zintra_core::Task<void> handle(RealtimeEvent event) override;
  // Waits for a write in flight, stops the stream if active, closes it (ordinary errors ignored),
  // then the base close.
  zintra_core::Task<void> close() override;

  // The stream `initialize` opened; kept (closed) after `close`.
  const std::shared_ptr<audio::AudioOutputStream>& stream() const noexcept { return stream_; }

 protected:
  // Plays `channels` interleaved channels instead of OutputAudioConfig::CHANNELS.
  explicit WindowsSpeakerOutputStreamer(int channels);

  std::string additional_message() const override;

 private:
  struct Writes;
  int channels_;
  std::shared_ptr<Writes> writes_;
  std::shared_ptr<audio::AudioOutputStream> stream_;
};

}  // namespace zintra_ridizirad::realtime_session::output_streamer

namespace zintra_ridizirad::realtime_session {
using output_streamer::WindowsSpeakerOutputStreamer;
}  // namespace zintra_ridizirad::realtime_session
