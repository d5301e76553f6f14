#pragma once
// [BETA] Defines the Linux microphone input streamer.
//
// The ALSA recorder `arecord` runs as a child process and writes raw PCM to a pipe; every read of
// at most 100 ms of audio becomes one input audio event.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "zintra_core/concurrency/process.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

// The recorder's command line: arecord -f S16_LE -c 1 -r 16000 -t raw -
extern const std::array<std::string, 10> RECORD_CMD;
// Bytes asked for by each read: 100 ms of audio (3200).
inline constexpr int CHUNK_SIZE = static_cast<int>(InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHANNELS *
                                                   InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE);

// [BETA] Streams the microphone of a Linux machine as input audio events.
class LinuxMicInputStreamer : public BaseInputStreamer {
 public:
  // RidiziradOSError on a system other than Linux; starts nothing.
  LinuxMicInputStreamer();
  ~LinuxMicInputStreamer() override;

  // Starts the recorder and streams its audio. Never returns normally: ends by cancellation on
  // termination or after `close`; RidiziradRuntimeError when the recorder stops by itself.
  zintra_core::Task<void> stream_input() override;
  // Stops the recorder and every process it started (the recorder leads its own process group:
  // SIGTERM to the group; SIGKILL to it after `kill_after()` seconds, 2 by default, and to what is
  // left of it once the recorder has exited), closes the recorder's pipes on our side and waits
  // for the loop to end, then the base close. No step waits without bound, also when a process
  // that left the group keeps the pipes open. An ended recorder is no error. A cancellation that
  // reaches the close meanwhile kills the group at once; the recorder is reaped, the loop joined
  // and the base close run all the same, and CancelledError is raised after that (before an
  // error of the stop).
  zintra_core::Task<void> close() override;

  // Seconds the recorder has after SIGTERM before SIGKILL; a seam for tests.
  double kill_after() const noexcept { return kill_after_; }
  void set_kill_after(double seconds) noexcept { kill_after_ = seconds; }

  // The recorder, once `stream_input` started it; kept (ended) after `close`.
  const std::shared_ptr<zintra_core::AsyncProcess>& record_process() const noexcept { return record_process_; }

 protected:
  std::string additional_message() const override;

 private:
  struct Loop;
  std::shared_ptr<zintra_core::AsyncProcess> record_process_;
  std::shared_ptr<Loop> loop_;
  double kill_after_ = 2.0;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer

namespace zintra_ridizirad::realtime_session {
using input_streamer::LinuxMicInputStreamer;
}  // namespace zintra_ridizirad::realtime_session
