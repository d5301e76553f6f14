#include "zintra_ridizirad/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

#include "../cleanup.hpp"
#include "../media/alsa_pcm.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/os_error.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

using exceptions::RidiziradRuntimeError;
using zintra_core::AsyncProcess;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

const std::array<std::string, 10> PLAY_CMD =
    media::alsa_raw_pcm_command("aplay", OutputAudioConfig::CHANNELS, OutputAudioConfig::SAMPLE_RATE);

LinuxSpeakerOutputStreamer::~LinuxSpeakerOutputStreamer() = default;

std::string LinuxSpeakerOutputStreamer::additional_message() const {
  return "Audio will be played through your speakers.";
}

namespace {
Task<std::shared_ptr<AsyncProcess>> start_player() {
  return media::spawn_alsa_process(PLAY_CMD, AsyncProcess::Stdio::pipe, AsyncProcess::Stdio::inherit,
                                   AsyncProcess::Stdio::null);
}
[[noreturn]] void raise_play_failed(std::exception_ptr cause) {
  throw RidiziradRuntimeError(
      "Failed to play output audio. Check that an audio output device is available, then retry.",
      {.error = std::move(cause)});
}

}  // namespace

Task<void> LinuxSpeakerOutputStreamer::initialize(std::shared_ptr<RealtimeState> state) {
  utils::validate_os("linux", class_name());
  auto base = BaseOutputStreamer::initialize(std::move(state));
  co_await std::move(base);
  auto spawning = start_player();
  play_process_ = co_await std::move(spawning);
}

Task<void> LinuxSpeakerOutputStreamer::handle(RealtimeEvent event) {
  validate_initialization();
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  auto process = play_process_;
  std::exception_ptr failure;
  try {
    if (!process) throw zintra_core::BrokenPipeError(zintra_core::text::os_error_text(EPIPE));
    // The event is this task's own: its bytes go to the player without a copy.
    std::string& payload = event.data_is_bytes() ? std::get<Bytes>(event.data).data : std::get<std::string>(event.data);
    auto writing = process->write(std::move(payload));
    co_await std::move(writing);
    co_await zc::sleep(OutputAudioConfig::DELAY);
  } catch (const zintra_core::OSError&) {
    failure = std::current_exception();
  }
  // A player that has gone away would otherwise end the output loop quietly while the session goes
  // on without output.
  if (failure) raise_play_failed(failure);
}

Task<void> LinuxSpeakerOutputStreamer::close() {
  // The player is stopped and reaped and the state dropped also when a cancellation reaches the
  // close meanwhile (see cleanup.hpp); the cancellation is raised afterwards.
  bool cancelled = false;
  std::exception_ptr failure;
  if (play_process_) {
    auto process = play_process_;
    try {
      process->close_stdin();
      if (!process->returncode()) process->terminate();
      bool ended = false;
      if (!cancelled) {
        auto waiting = [&process] { return process->wait(); };
        auto stopping = detail::await_unless_cancelled(waiting, cancelled);
        ended = co_await std::move(stopping);
      }
      if (!ended) {
        // A cancelled close does not wait for the player to stop by itself.
        if (!process->returncode()) process->kill();
        auto reaping = detail::finish_despite_cancellation([&process] { return process->wait(); }, cancelled);
        co_await std::move(reaping);
      }
    } catch (const zintra_core::ProcessLookupError&) {
    } catch (...) {
      zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
      failure = std::current_exception();
    }
  }
  auto base = detail::finish_despite_cancellation([this] { return BaseOutputStreamer::close(); }, cancelled);
  co_await std::move(base);
  if (cancelled) throw zintra_core::CancelledError();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
