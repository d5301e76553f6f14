#include "zintra_ridizirad/realtime_session/input_streamer/windows_mic_input_streamer.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "../cleanup.hpp"
#include "../streamer_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using zintra_core::Task;
namespace zc = zintra_core::concurrency;

namespace {
constexpr double POLL_INTERVAL = 0.1;  // seconds between two looks at the stream

// Clipped first: drivers and gain stages deliver samples beyond ±1.0, and a float outside int16's
// range has no defined conversion. NaN, which no clip catches, becomes silence.
void convert_block(const float* samples, std::size_t count, char* out) {
  constexpr float limit = static_cast<float>(PCM_16_MAX);
  for (std::size_t i = 0; i < count; ++i) {
    float value = samples[i] * limit;
    value = value == value ? value : 0.0f;
    value = std::min(std::max(value, -limit), limit);
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out[2 * i] = static_cast<char>(sample & 0xff);
    out[2 * i + 1] = static_cast<char>(sample >> 8);
  }
}
}  // namespace

// What the audio thread reads: the loop's executor, copied under the lock and used after it.
struct WindowsMicInputStreamer::Handoff {
  std::mutex mutex;
  std::optional<zc::Executor> executor;

  std::optional<zc::Executor> get() {
    std::lock_guard lock(mutex);
    return executor;
  }
  void set(std::optional<zc::Executor> value) {
    std::lock_guard lock(mutex);
    executor = std::move(value);
  }
};

// What `close` needs of a running `stream_input`: its stop request, a wake-up for its wait, its end.
struct WindowsMicInputStreamer::Loop {
  bool closing = false;
  zc::AsyncEvent wake;
  zc::AsyncEvent done;
};

WindowsMicInputStreamer::WindowsMicInputStreamer() : handoff_(std::make_shared<Handoff>()) {
  utils::validate_os("win", class_name());
}

WindowsMicInputStreamer::~WindowsMicInputStreamer() {
  // The stream calls back into this object until it is closed.
  detail::close_quietly(stream_);
}

std::string WindowsMicInputStreamer::additional_message() const { return "Speak to your microphone to send a message."; }

void WindowsMicInputStreamer::audio_callback(const float* samples, std::size_t frames, int channels) {
  const std::size_t count = frames * static_cast<std::size_t>(std::max(channels, 0));
  std::string pcm(count * 2, '\0');
  convert_block(samples, count, pcm.data());
  const auto executor = handoff_->get();
  if (!executor) return;
  auto queue = input_queue();
  if (!queue) return;
  // The event is built here; the put runs on the loop's thread, as every other use of the queue.
  auto event = RealtimeEvent::input_audio(Bytes{std::move(pcm)}, zintra_core::Json{{"mime_type", "audio/pcm"}});
  boost::asio::post(*executor, [queue = std::move(queue), event = std::move(event)]() mutable {
    queue->put_nowait(std::move(event));
  });
}

Task<void> WindowsMicInputStreamer::stream_input() {
  validate_initialization();
  zintra_core::utils::check_optional_packages("sounddevice");
  auto loop = std::make_shared<Loop>();
  loop_ = loop;
  const detail::SetOnExit done(loop->done);

  // Forgotten on every way out (after the stream is closed, below): a stream that failed to open
  // or to close must not leave the audio thread a loop that may be gone.
  struct Forget {
    Handoff& h;
    ~Forget() { h.set(std::nullopt); }
  } forget{*handoff_};
  handoff_->set(co_await boost::asio::this_coro::executor);
  auto backend = audio::audio_backend();
  stream_ = backend->open_input(InputAudioConfig::SAMPLE_RATE, InputAudioConfig::CHANNELS,
                                [this](const float* samples, std::size_t frames, int channels) {
                                  audio_callback(samples, frames, channels);
                                });
  auto stream = stream_;
  std::exception_ptr failure;
  try {
    stream->start();
    while (stream->active()) {
      auto checking = check_termination();
      co_await std::move(checking);
      if (loop->closing) throw zintra_core::CancelledError();
      try {
        auto waiting = zc::with_timeout(loop->wake.wait(), POLL_INTERVAL);
        co_await std::move(waiting);
      } catch (const zintra_core::TimeoutError&) {
      }
      if (loop->closing) throw zintra_core::CancelledError();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Every way out leaves the stream stopped and closed (no callback after this), errors ignored
  // as on leaving a stream's context.
  bool ignored = false;
  (void)detail::stop_and_close(*stream, ignored);
  if (failure) std::rethrow_exception(failure);
}

Task<void> WindowsMicInputStreamer::close() {
  bool cancelled = false;
  // `stream_input` first: it must be done with the stream before the stream is touched here.
  if (auto loop = loop_) {
    loop->closing = true;
    loop->wake.set();
    auto joining = detail::finish_despite_cancellation([&loop] { return loop->done.wait(); }, cancelled);
    co_await std::move(joining);
  }
  // A cancellation that reached this task since its last wait would stop the close's own waits.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  detail::note_cancellation(state, cancelled);

  std::exception_ptr failure;
  if (auto stream = stream_) failure = detail::stop_and_close(*stream, cancelled);
  handoff_->set(std::nullopt);
  auto base = BaseInputStreamer::close();
  co_await std::move(base);
  if (cancelled) throw zintra_core::CancelledError();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zintra_ridizirad::realtime_session::input_streamer
