#pragma once
// The ALSA utilities (arecord, aplay) as the Linux audio streamers run them: raw 16-bit
// little-endian PCM through the child's standard streams.
#include <array>
#include <memory>
#include <string>

#include "zintra_core/concurrency/process.hpp"

namespace zintra_ridizirad::realtime_session::media {

// tool -f S16_LE -c CHANNELS -r SAMPLE_RATE -t raw -
std::array<std::string, 10> alsa_raw_pcm_command(const char* tool, int channels, int sample_rate);

// Starts `command` with the standard streams given.
zintra_core::Task<std::shared_ptr<zintra_core::AsyncProcess>> spawn_alsa_process(
    const std::array<std::string, 10>& command, zintra_core::AsyncProcess::Stdio in, zintra_core::AsyncProcess::Stdio out,
    zintra_core::AsyncProcess::Stdio err);

}  // namespace zintra_ridizirad::realtime_session::media
