#include "zintra_ridizirad/realtime_session/input_streamer/linux_mic_input_streamer.hpp"

#include <signal.h>

#include "../cleanup.hpp"
#include "../media/alsa_pcm.hpp"
#include "../streamer_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using exceptions::RidiziradRuntimeError;
using zintra_core::AsyncProcess;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

const std::array<std::string, 10> RECORD_CMD =
    media::alsa_raw_pcm_command("arecord", InputAudioConfig::CHANNELS, InputAudioConfig::SAMPLE_RATE);

namespace {
constexpr std::size_t STDERR_TAIL = 4096;
}  // namespace

// What `close` needs of a running loop: whether it asked for the end, and when the loop is over.
struct LinuxMicInputStreamer::Loop {
  bool closing = false;
  zc::AsyncEvent done;
  std::string stderr_tail;
};

LinuxMicInputStreamer::LinuxMicInputStreamer() { utils::validate_os("linux", class_name()); }

LinuxMicInputStreamer::~LinuxMicInputStreamer() = default;

std::string LinuxMicInputStreamer::additional_message() const { return "Speak to your microphone to send a message."; }

namespace {

// Keeps the recorder's last words for the error report, and keeps its stderr pipe from filling
// (a recorder blocked on a full stderr would stop delivering audio).
Task<void> drain_stderr(std::shared_ptr<AsyncProcess> process, std::shared_ptr<std::string> tail) {
  try {
    for (;;) {
      std::string chunk = co_await process->read_stderr(STDERR_TAIL);
      if (chunk.empty()) co_return;
      *tail += chunk;
      if (tail->size() > STDERR_TAIL) tail->erase(0, tail->size() - STDERR_TAIL);
    }
  } catch (const zintra_core::Exception&) {
  }
}

// A new mapping per event: a consumer that changes one event's metadata changes no other.
RealtimeEvent audio_event(std::string chunk) {
  return RealtimeEvent::input_audio(Bytes{std::move(chunk)}, zintra_core::Json{{"mime_type", "audio/pcm"}});
}

[[noreturn]] void raise_recorder_stopped(int status, const std::string& stderr_tail) {
  throw RidiziradRuntimeError(
      "The microphone recorder stopped unexpectedly. Check that a capture device is available, then retry.",
      {.debug_info = zintra_core::Json{{"returncode", status}, {"stderr", stderr_tail}}});
}

}  // namespace

Task<void> LinuxMicInputStreamer::stream_input() {
  validate_initialization();
  auto loop = std::make_shared<Loop>();
  loop_ = loop;
  const detail::SetOnExit done(loop->done);

  auto spawning = media::spawn_alsa_process(RECORD_CMD, AsyncProcess::Stdio::inherit, AsyncProcess::Stdio::pipe,
                                            AsyncProcess::Stdio::pipe);
  record_process_ = co_await std::move(spawning);
  auto process = record_process_;

  auto tail = std::shared_ptr<std::string>(loop, &loop->stderr_tail);
  auto ex = co_await boost::asio::this_coro::executor;
  zc::spawn(ex, drain_stderr(process, tail));

  for (;;) {
    std::string chunk = co_await process->read(static_cast<std::size_t>(CHUNK_SIZE));
    if (chunk.empty()) break;
    co_await check_termination();
    auto queue = input_queue();
    if (!queue) throw zintra_core::CancelledError();
    auto putting = queue->put(audio_event(std::move(chunk)));
    co_await std::move(putting);
  }

  // End of the recorder's output: it has exited or is about to.
  const int status = co_await process->wait();
  if (loop->closing) throw zintra_core::CancelledError();
  co_await check_termination();
  raise_recorder_stopped(status, loop->stderr_tail);
}

Task<void> LinuxMicInputStreamer::close() {
  // The recorder is stopped and reaped, the loop joined and the state dropped also when a
  // cancellation reaches the close meanwhile (see cleanup.hpp); it is raised afterwards.
  bool cancelled = false;
  std::exception_ptr failure;
  if (record_process_) {
    if (loop_) loop_->closing = true;
    // Our ends of the recorder's pipes closed: the loop and the stderr reader end their reads.
    auto ending = media::end_alsa_process(record_process_, std::nullopt, kill_after_, cancelled);
    failure = co_await std::move(ending);
  }
  if (loop_) {
    // The loop ends at the recorder's end of output; wait for it before the state goes away.
    auto loop = loop_;
    auto joining = detail::finish_despite_cancellation([&loop] { return loop->done.wait(); }, cancelled);
    co_await std::move(joining);
  }
  auto finishing = detail::finish_close([this] { return BaseInputStreamer::close(); }, cancelled, failure);
  co_await std::move(finishing);
}

}  // namespace zintra_ridizirad::realtime_session::input_streamer
