#include "alsa_pcm.hpp"

#include <signal.h>

#include <utility>

#include "../cleanup.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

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
  // Its own group: stopping the tool ends whatever it started (a wrapper's helpers, a plugin's
  // programs), which could otherwise hold its pipes open.
  options.new_process_group = true;
  return AsyncProcess::spawn(std::move(options));
}

zintra_core::Task<bool> wait_for_exit(std::shared_ptr<AsyncProcess> process, double seconds, bool& cancelled) {
  if (process->returncode()) co_return true;
  if (cancelled || seconds <= 0) co_return false;
  auto waiting = [&process, seconds] { return zintra_core::concurrency::with_timeout(process->wait(), seconds); };
  try {
    auto stopping = detail::await_unless_cancelled(waiting, cancelled);
    co_return co_await std::move(stopping);
  } catch (const zintra_core::TimeoutError&) {
  }
  co_return false;
}

zintra_core::Task<void> stop_process_group(std::shared_ptr<AsyncProcess> process, double kill_after, bool& cancelled) {
  if (!process->returncode()) {
    (void)process->signal_group(SIGTERM);
    auto waiting = wait_for_exit(process, kill_after, cancelled);
    if (!co_await std::move(waiting)) {
      // A child stuck in its device would keep the conversation from ending; a cancelled close
      // does not wait for it to stop by itself.
      (void)process->signal_group(SIGKILL);
      auto reaping = detail::finish_despite_cancellation([&process] { return process->wait(); }, cancelled);
      co_await std::move(reaping);
    }
  }
  (void)process->signal_group(SIGKILL);
}

zintra_core::Task<std::exception_ptr> end_alsa_process(std::shared_ptr<AsyncProcess> process,
                                                       std::optional<double> drain, double kill_after,
                                                       bool& cancelled) {
  std::exception_ptr failure;
  try {
    if (drain) {
      // The end of its input lets the player play out what it holds and exit by itself.
      process->close_stdin();
      auto draining = wait_for_exit(process, *drain, cancelled);
      co_await std::move(draining);
    }
    auto stopping = stop_process_group(process, kill_after, cancelled);
    co_await std::move(stopping);
  } catch (...) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    failure = std::current_exception();
  }
  process->close_output();
  co_return failure;
}

}  // namespace zintra_ridizirad::realtime_session::media
