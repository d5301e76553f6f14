// The PortAudio streams: the only unit that includes PortAudio's header. Part of the media
// component, whose anchor puts them behind audio_backend().
#include <mutex>
#include <string>
#include <utility>

#include "zintra_core/build_config.hpp"
#include "default_backend.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/component.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/realtime_session/audio_backend.hpp"

#if ZINTRA_HAVE_PORTAUDIO
#include <portaudio.h>

ZINTRA_REGISTER_OPTIONAL_PACKAGE(sounddevice, "sounddevice", "ZINTRA_WITH_PORTAUDIO");
#endif

namespace zintra_ridizirad::realtime_session::audio {

#if ZINTRA_HAVE_PORTAUDIO
namespace {

// PortAudio's device list and host APIs are process-wide and not guarded by PortAudio itself:
// initialising, terminating, opening and closing take this lock.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

// "Error opening InputStream: Invalid sample rate [PaErrorCode -9997]", with the host's own text
// when PortAudio only relays it.
[[noreturn]] void raise_portaudio(const char* what, PaError error) {
  const char* reason = Pa_GetErrorText(error);  // PortAudio's own texts; a build of it may differ
  std::string text = std::string(what) + ": " + (reason ? reason : "Invalid error code") + " [PaErrorCode " +
                     std::to_string(error) + "]";
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += ": '" + std::string(info->errorText) + "'";
  }
  throw zintra_core::OSError(std::move(text));
}

// PortAudio from the first open stream to the last one's end. Pa_Initialize and Pa_Terminate
// count their calls, so a stream that opens while the last one is going away stays sound.
class Library {
 public:
  static std::shared_ptr<Library> acquire() {
    static std::weak_ptr<Library> current;
    std::lock_guard lock(library_mutex());
    if (auto held = current.lock()) return held;
    if (const PaError error = Pa_Initialize(); error != paNoError) raise_portaudio("Error initializing PortAudio", error);
    std::shared_ptr<Library> made(new Library);
    current = made;
    return made;
  }
  ~Library() {
    std::lock_guard lock(library_mutex());
    Pa_Terminate();
  }

 private:
  Library() = default;
};

const PaDeviceInfo& default_device(PaDeviceIndex device) {
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (!info) throw zintra_core::OSError("Error querying device " + std::to_string(device));
  return *info;
}

// What both directions share: the stream pointer (null once closed) behind a lock, so that a
// question, a stop or a close never meets a stream another thread has freed.
class StreamBase {
 protected:
  StreamBase() : library_(Library::acquire()) {}
  ~StreamBase() { close_quietly(); }

  void close_quietly() noexcept {
    try {
      close_stream();
    } catch (...) {
    }
  }

  void start_stream() {
    std::lock_guard lock(mutex_);
    if (const PaError error = stream_ ? Pa_StartStream(stream_) : paBadStreamPtr; error != paNoError)
      raise_portaudio("Error starting stream", error);
  }
  void stop_stream() {
    std::lock_guard lock(mutex_);
    if (!stream_) return;
    if (const PaError error = Pa_StopStream(stream_); error != paNoError && error != paStreamIsStopped)
      raise_portaudio("Error stopping stream", error);
  }
  void close_stream() {
    std::lock_guard lock(mutex_);
    if (!stream_) return;
    PaError error;
    {
      std::lock_guard library(library_mutex());
      error = Pa_CloseStream(std::exchange(stream_, nullptr));
    }
    if (error != paNoError) raise_portaudio("Error closing stream", error);
  }
  bool stream_active() {
    std::lock_guard lock(mutex_);
    if (!stream_) return false;
    const PaError answer = Pa_IsStreamActive(stream_);
    if (answer < 0) raise_portaudio("Error checking if stream is active", answer);
    return answer == 1;
  }

  std::shared_ptr<Library> library_;
  std::mutex mutex_;
  PaStream* stream_ = nullptr;
};

class PortAudioInputStream final : public AudioInputStream, StreamBase {
 public:
  PortAudioInputStream(int sample_rate, int channels, InputBlockCallback callback)
      : callback_(std::move(callback)), channels_(channels) {
    std::lock_guard library(library_mutex());
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo& info = default_device(device);
    const PaStreamParameters parameters{device, channels, paFloat32, info.defaultHighInputLatency, nullptr};
    if (const PaError error = Pa_OpenStream(&stream_, &parameters, nullptr, sample_rate, paFramesPerBufferUnspecified,
                                            paNoFlag, &on_block, this);
        error != paNoError) {
      stream_ = nullptr;
      raise_portaudio("Error opening InputStream", error);
    }
  }

  // Closed before the callback goes away: PortAudio may call it until the stream is closed.
  ~PortAudioInputStream() override { close_quietly(); }

  void start() override { start_stream(); }
  void stop() override { stop_stream(); }
  void close() override { close_stream(); }
  bool active() override { return stream_active(); }

 private:
  // PortAudio's thread. No error may cross into C: a failing block aborts the stream, which then
  // reports itself inactive.
  static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioInputStream*>(user);
    if (!input) return paContinue;
    try {
      self->callback_(static_cast<const float*>(input), frames, self->channels_);
    } catch (...) {
      return paAbort;
    }
    return paContinue;
  }

  InputBlockCallback callback_;
  int channels_;
};

class PortAudioOutputStream final : public AudioOutputStream, StreamBase {
 public:
  PortAudioOutputStream(int sample_rate, int channels) {
    std::lock_guard library(library_mutex());
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo& info = default_device(device);
    const PaStreamParameters parameters{device, channels, paInt16, info.defaultHighOutputLatency, nullptr};
    if (const PaError error = Pa_OpenStream(&stream_, nullptr, &parameters, sample_rate, paFramesPerBufferUnspecified,
                                            paNoFlag, nullptr, nullptr);
        error != paNoError) {
      stream_ = nullptr;
      raise_portaudio("Error opening OutputStream", error);
    }
  }

  void start() override { start_stream(); }
  void stop() override { stop_stream(); }
  void close() override { close_stream(); }
  bool active() override { return stream_active(); }

  // Holds the stream's lock for the whole write: a close from another thread waits for it.
  void write(const std::int16_t* samples, std::size_t frames) override {
    std::lock_guard lock(mutex_);
    if (!stream_) raise_portaudio("Error writing to stream", paBadStreamPtr);
    if (frames == 0) return;
    // An underflow only says the device ran dry before this write: the samples are played.
    if (const PaError error = Pa_WriteStream(stream_, samples, static_cast<unsigned long>(frames));
        error != paNoError && error != paOutputUnderflowed)
      raise_portaudio("Error writing to stream", error);
  }
};

class PortAudioBackend final : public AudioBackend {
 public:
  std::shared_ptr<AudioInputStream> open_input(int sample_rate, int channels, InputBlockCallback callback) override {
    return std::make_shared<PortAudioInputStream>(sample_rate, channels, std::move(callback));
  }
  std::shared_ptr<AudioOutputStream> open_output(int sample_rate, int channels) override {
    return std::make_shared<PortAudioOutputStream>(sample_rate, channels);
  }
};

}  // namespace

std::shared_ptr<AudioBackend> portaudio_backend() {
  static const auto backend = std::make_shared<PortAudioBackend>();
  return backend;
}

#else

std::shared_ptr<AudioBackend> portaudio_backend() {
  zintra_core::utils::check_optional_packages("sounddevice");
  throw zintra_core::ImportError("PortAudio is not part of this build");
}

#endif

}  // namespace zintra_ridizirad::realtime_session::audio

// The media component's anchor: linking zintra_ridizirad::media makes PortAudio the backend of
// the microphone and speaker streamers (in a build with ZINTRA_WITH_PORTAUDIO; without it the
// backend raises the missing-package error naming the option).
ZINTRA_COMPONENT_ANCHOR(media) {
  zintra_ridizirad::realtime_session::audio::install_default_audio_backend(
      &zintra_ridizirad::realtime_session::audio::portaudio_backend);
}
