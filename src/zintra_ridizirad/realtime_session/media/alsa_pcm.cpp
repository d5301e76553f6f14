#include "alsa_pcm.hpp"

#include <utility>

namespace zintra_ridizirad::realtime_session::media {

using zintra_core::AsyncProcess;

std::array<std::string, 10> alsa_raw_pcm_command(const char* tool, int channels, int sample_rate) {
  return {tool, "-f", "S16_LE", "-c", std::to_string(channels), "-r", std::to_string(sample_rate), "-t", "raw", "-"};
}

zintra_core::Task<std::shared_ptr<AsyncProcess>> spawn_alsa_process(const std::array<std::string, 10>& command,
                                                                    AsyncProcess::Stdio in, AsyncProcess::Stdio out,
                                                                    AsyncProcess::Stdio err) {
  AsyncProcess::Options options;
  options.argv.assign(command.begin(), command.end());
  options.in = in;
  options.out = out;
  options.err = err;
  return AsyncProcess::spawn(std::move(options));
}

}  // namespace zintra_ridizirad::realtime_session::media
