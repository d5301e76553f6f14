#include "zintra_ridizirad/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "../cleanup.hpp"
#include "../streamer_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

using exceptions::RidiziradRuntimeError;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

// The stream is used by one party at a time: a write (on a worker thread, which cannot be
// interrupted) or the close. A close that came while a write was in flight waits for it.
struct WindowsSpeakerOutputStreamer::Writes {
  zc::AsyncMutex mutex;
};

WindowsSpeakerOutputStreamer::WindowsSpeakerOutputStreamer()
    : WindowsSpeakerOutputStreamer(OutputAudioConfig::CHANNELS) {}

WindowsSpeakerOutputStreamer::WindowsSpeakerOutputStreamer(int channels)
    : channels_(channels), writes_(std::make_shared<Writes>()) {}

WindowsSpeakerOutputStreamer::~WindowsSpeakerOutputStreamer() { detail::close_quietly(stream_); }

std::string WindowsSpeakerOutputStreamer::additional_message() const {
  return "Audio will be played through your speakers.";
}

namespace {
[[noreturn]] void raise_play_failed(std::exception_ptr cause) {
  throw RidiziradRuntimeError(
      "Failed to play output audio. Check that an audio output device is available, then retry.",
      {.error = std::move(cause)});
}
}  // namespace

Task<void> WindowsSpeakerOutputStreamer::initialize(std::shared_ptr<RealtimeState> state) {
  utils::validate_os("win", class_name());
  zintra_core::utils::check_optional_packages("sounddevice");
  auto base = BaseOutputStreamer::initialize(std::move(state));
  co_await std::move(base);
  auto backend = audio::audio_backend();
  stream_ = backend->open_output(OutputAudioConfig::SAMPLE_RATE, channels_);
  stream_->start();
}

Task<void> WindowsSpeakerOutputStreamer::handle(RealtimeEvent event) {
  validate_initialization();
  if (event.data_type != RealtimeDataType::AUDIO) co_return;
  const std::string& bytes = event.payload();
  if (bytes.size() % sizeof(std::int16_t) != 0)
    throw zintra_core::ValueError("buffer size must be a multiple of element size");
  const std::size_t samples = bytes.size() / sizeof(std::int16_t);
  const auto channels = static_cast<std::size_t>(channels_ > 1 ? channels_ : 1);
  if (samples % channels != 0)
    throw zintra_core::ValueError("cannot reshape array of size " + std::to_string(samples) + " into shape (" +
                                  std::to_string(channels) + ")");
  // The samples are read in place, in the machine's order; only bytes that are not aligned for
  // int16 are copied.
  std::vector<std::int16_t> aligned;
  const auto* data = reinterpret_cast<const std::int16_t*>(bytes.data());
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::int16_t) != 0) {
    aligned.resize(samples);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    data = aligned.data();
  }

  std::exception_ptr failure;
  try {
    auto locking = writes_->mutex.lock();
    auto guard = co_await std::move(locking);
    // A close that ran while this waited has closed the stream and cleared the state.
    validate_initialization();
    auto stream = stream_;
    if (!stream) throw zintra_core::OSError("The output stream is not open");
    // The caller keeps the event alive until this returns, and the write is waited for even when
    // the task is cancelled, so `data` outlives it.
    auto writing = zc::asyncify([stream, data, frames = samples / channels] { stream->write(data, frames); })();
    co_await std::move(writing);
    guard.unlock();
    co_await zc::sleep(OutputAudioConfig::DELAY);
  } catch (const zintra_core::OSError&) {
    failure = std::current_exception();
  }
  // A dead device would otherwise end the output loop quietly while the conversation goes on.
  if (failure) raise_play_failed(failure);
}

Task<void> WindowsSpeakerOutputStreamer::close() {
  bool cancelled = false;
  zc::AsyncMutex::Guard guard;
  auto locking = detail::finish_despite_cancellation(
      [this, &guard]() -> Task<void> {
        auto waiting = writes_->mutex.lock();
        guard = co_await std::move(waiting);
      },
      cancelled);
  co_await std::move(locking);
  // A cancellation that reached this task since its last wait would stop the base close.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  detail::note_cancellation(state, cancelled);
  if (auto stream = stream_) {
    // The close's ordinary errors are ignored.
    if (zintra_core::exceptions::is_cancellation(detail::stop_and_close(*stream, cancelled))) cancelled = true;
  }
  // Still holding the stream: a handle waiting for it then finds the state cleared.
  auto base = BaseOutputStreamer::close();
  co_await std::move(base);
  if (cancelled) throw zintra_core::CancelledError();
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
