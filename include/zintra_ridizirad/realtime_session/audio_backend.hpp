#pragma once
// The audio streams behind the Windows microphone and speaker streamers: a narrow interface over
// PortAudio (the library's only user of it), so that the streamers' logic runs against a test
// backend with exact input blocks and injected faults, and their real road runs on Linux, where
// PortAudio plays and records through ALSA.
//
// Streams report failures as zintra_core::OSError (the device, the host audio system); a stream
// that is closed answers `active()` with false and takes `stop`/`close` again as no-ops, so that
// a late question or a second close never reaches a freed PortAudio stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zintra_ridizirad::realtime_session::audio {

// Called on the audio library's own thread for every block: `frames` frames of `channels`
// interleaved float32 samples. It must not wait.
using InputBlockCallback = std::function<void(const float* samples, std::size_t frames, int channels)>;

// A float32 capture stream on the default input device, with the default block size and latency.
class AudioInputStream {
 public:
  virtual ~AudioInputStream();
  virtual void start() = 0;
  // Returns once no callback runs and none will until the next start.
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual bool active() = 0;
};

// An int16 playback stream on the default output device, fed by blocking writes.
class AudioOutputStream {
 public:
  virtual ~AudioOutputStream();
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual bool active() = 0;
  // Blocks until the device has taken `frames` frames of interleaved samples.
  virtual void write(const std::int16_t* samples, std::size_t frames) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend();
  // Open, not started.
  virtual std::shared_ptr<AudioInputStream> open_input(int sample_rate, int channels,
                                                       InputBlockCallback callback) = 0;
  virtual std::shared_ptr<AudioOutputStream> open_output(int sample_rate, int channels) = 0;
};

// The backend streams are opened on: the innermost live test override
// (testing/audio_backend_override.hpp), else PortAudio when the program links the media
// component (zintra_ridizirad::media). ImportError naming the component when it does not, or the
// option in a build without ZINTRA_WITH_PORTAUDIO.
std::shared_ptr<AudioBackend> audio_backend();

// PortAudio itself, whatever override lives (benchmarks and tests of the real road); part of the
// media component.
std::shared_ptr<AudioBackend> portaudio_backend();

}  // namespace zintra_ridizirad::realtime_session::audio
