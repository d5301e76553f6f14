#pragma once
// Test seam of the audio devices (realtime_session/audio_backend.hpp): the microphone and speaker
// streamers open their streams on a given backend (a scripted one) instead of PortAudio. Tests
// and benchmarks only.
#include <memory>

#include "zintra_ridizirad/realtime_session/audio_backend.hpp"

namespace zintra_ridizirad::realtime_session::audio {

// Tests only: while it lives, `audio_backend()` answers `backend` for the whole process.
// Overrides nest; the previous one comes back on destruction.
class AudioBackendOverrideForTests {
 public:
  explicit AudioBackendOverrideForTests(std::shared_ptr<AudioBackend> backend);
  ~AudioBackendOverrideForTests();
  AudioBackendOverrideForTests(const AudioBackendOverrideForTests&) = delete;
  AudioBackendOverrideForTests& operator=(const AudioBackendOverrideForTests&) = delete;

 private:
  std::shared_ptr<AudioBackend> previous_;
};

}  // namespace zintra_ridizirad::realtime_session::audio
