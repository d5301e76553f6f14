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
  // Closes the player's input and gives it the time to play out what it was given and exit by
  // itself: the duration of the audio still unplayed by the clock plus DRAIN_MARGIN, at most
  // `drain_cap()` seconds. Then stops it and every process it started (the player leads its own
  // process group: SIGTERM to the group; SIGKILL to it after `kill_after()` seconds, and to what
  // is left of it once the player has exited). No step waits without bound. An ended player is
  // no error. Then the base close. A cancellation that reaches the close meanwhile kills the
  // group at once; the player is reaped and the base close run all the same, and CancelledError
  // is raised after that (before an error of the stop).
  zintra_core::Task<void> close() override;

  const std::shared_ptr<zintra_core::AsyncProcess>& play_process() const noexcept { return play_process_; }

  // Added to the unplayed duration for the device's own latency, in seconds.
  static constexpr double DRAIN_MARGIN = 0.25;
  // The longest wait for the player to play out its audio (5 s) and the time it has after
  // SIGTERM before SIGKILL (2 s); seams for tests.
  double drain_cap() const noexcept { return drain_cap_; }
  double kill_after() const noexcept { return kill_after_; }
  void set_drain_cap(double seconds) noexcept { drain_cap_ = seconds; }
  void set_kill_after(double seconds) noexcept { kill_after_ = seconds; }

 protected:
  std::string additional_message() const override;

 private:
  static double now_seconds();
  double drain_time() const;

  std::shared_ptr<zintra_core::AsyncProcess> play_process_;
  double played_until_ = 0;  // on the steady clock, in seconds
  double drain_cap_ = 5.0;
  double kill_after_ = 2.0;
};

}  // namespace zintra_ridizirad::realtime_session::output_streamer

namespace zintra_ridizirad::realtime_session {
using output_streamer::LinuxSpeakerOutputStreamer;
}  // namespace zintra_ridizirad::realtime_session
