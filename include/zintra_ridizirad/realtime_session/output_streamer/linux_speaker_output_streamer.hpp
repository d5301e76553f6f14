#pragma once
// [BETA] Defines the Linux speaker output streamer.
//
// The ALSA player `aplay` runs as a child process reading raw PCM from a pipe; each output audio
// event is written to it unchanged.
#include <array>
#include <memory>
#include <string>

#include "zintra_core/concurrency/process.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

// The player's command line: aplay -f S16_LE -c 1 -r 24000 -t raw -
extern const std::array<std::string, 10> PLAY_CMD;

// [BETA] Plays output audio on the speakers of a Linux machine.
class LinuxSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  LinuxSpeakerOutputStreamer() = default;
  ~LinuxSpeakerOutputStreamer() override;

  // RidiziradOSError on a system other than Linux (before anything else), the base initialize,
  // then starts the player; a spawn error propagates with the state already set.
  zintra_core::Task<void> initialize(std::shared_ptr<RealtimeState> state) override;
  // Audio: written unchanged, then a 0.01 s pause. Other events: nothing. RidiziradRuntimeError
  // when the player has gone away.
  zintra_core::Task<void> handle(RealtimeEvent event) override;
  // Closes the player's input, SIGTERM, waits; an ended player is no error. Then the base close.
  // A cancellation that reaches the close meanwhile kills the player at once; the player is
  // reaped and the base close run all the same, and CancelledError is raised after that (before
  // an error of the stop).
  zintra_core::Task<void> close() override;

  const std::shared_ptr<zintra_core::AsyncProcess>& play_process() const noexcept { return play_process_; }

 protected:
  std::string additional_message() const override;

 private:
  std::shared_ptr<zintra_core::AsyncProcess> play_process_;
};

}  // namespace zintra_ridizirad::realtime_session::output_streamer

namespace zintra_ridizirad::realtime_session {
using output_streamer::LinuxSpeakerOutputStreamer;
}  // namespace zintra_ridizirad::realtime_session
