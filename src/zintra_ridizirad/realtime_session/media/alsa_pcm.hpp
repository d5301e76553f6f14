#pragma once
// The ALSA utilities (arecord, aplay) as the Linux audio streamers run them: raw 16-bit
// little-endian PCM through the child's standard streams.
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/concurrency/process.hpp"

namespace zintra_ridizirad::realtime_session::media {

// tool -f S16_LE -c CHANNELS -r SAMPLE_RATE -t raw -
std::array<std::string, 10> alsa_raw_pcm_command(const char* tool, int channels, int sample_rate);

// Starts `command` with the standard streams given, as the leader of a new process group.
zintra_core::Task<std::shared_ptr<zintra_core::AsyncProcess>> spawn_alsa_process(
    const std::array<std::string, 10>& command, zintra_core::AsyncProcess::Stdio in, zintra_core::AsyncProcess::Stdio out,
    zintra_core::AsyncProcess::Stdio err);

// Waits up to `seconds` for `process` to exit by itself: true when it has (it is reaped then).
// A cancellation meanwhile is noted in `cancelled` (and cleared): false. To be entered with a
// clear cancellation state.
zintra_core::Task<bool> wait_for_exit(std::shared_ptr<zintra_core::AsyncProcess> process, double seconds,
                                      bool& cancelled);

// Stops `process` and its process group, however the child behaves: SIGTERM to the group, up to
// `kill_after` seconds for the child to exit, then SIGKILL to the group; the child is reaped,
// and what is left of its group once it has exited is killed (a process it started could hold
// its pipes open). A cancellation meanwhile (noted in `cancelled`, see cleanup.hpp) skips the
// wait: the group is killed at once and the child still reaped. An ended child is no error.
zintra_core::Task<void> stop_process_group(std::shared_ptr<zintra_core::AsyncProcess> process, double kill_after,
                                           bool& cancelled);

// The device child's end in its streamer's close. With `drain` (a player): its input closed and up
// to `*drain` seconds to exit by itself. Then stop_process_group, and our ends of its output pipes
// closed, so that a process that left the group and holds them keeps no read waiting. A
// cancellation that ends a step is raised at once (see cleanup.hpp for the ones noted in
// `cancelled`); the stop's other error is handed back.
zintra_core::Task<std::exception_ptr> end_alsa_process(std::shared_ptr<zintra_core::AsyncProcess> process,
                                                       std::optional<double> drain, double kill_after,
                                                       bool& cancelled);

}  // namespace zintra_ridizirad::realtime_session::media
