#include "zintra_ridizirad/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"

#include <algorithm>
#include <chrono>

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

double LinuxSpeakerOutputStreamer::now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string LinuxSpeakerOutputStreamer::additional_message() const {
  return "Audio will be played through your speakers.";
}

namespace {
constexpr double kBytesPerSecond =
    OutputAudioConfig::SAMPLE_RATE * OutputAudioConfig::CHANNELS * InputAudioConfig::BYTES_PER_SAMPLE;

Task<std::shared_ptr<AsyncProcess>> start_player() {
  return media::spawn_alsa_process(PLAY_CMD, AsyncProcess::Stdio::pipe, AsyncProcess::Stdio::inherit,
                                   AsyncProcess::Stdio::null);
}
[[noreturn]] void raise_play_failed(std::exception_ptr cause) {
  RidiziradRuntimeError failure("Failed to play output audio. Check that an audio output device is available, then retry.",
                                {.error = cause});
  failure.set_cause(std::move(cause));
  throw failure;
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
    // Counted before the bytes move on to the player.
    const auto size = payload.size();
    auto writing = process->write(std::move(payload));
    co_await std::move(writing);
    // The player plays in real time from when it has audio: what it was given ends this much
    // later.
    played_until_ = std::max(played_until_, now_seconds()) + static_cast<double>(size) / kBytesPerSecond;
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
    auto ending = media::end_alsa_process(play_process_, drain_time(), kill_after_, cancelled);
    failure = co_await std::move(ending);
  }
  auto finishing = detail::finish_close([this] { return BaseOutputStreamer::close(); }, cancelled, failure);
  co_await std::move(finishing);
}

double LinuxSpeakerOutputStreamer::drain_time() const {
  const double buffered = std::max(0.0, played_until_ - now_seconds());
  return std::min(buffered + DRAIN_MARGIN, drain_cap_);
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
