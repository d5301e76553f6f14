#include "zintra_ridizirad/realtime_session/audio_backend.hpp"
#include "zintra_ridizirad/testing/audio_backend_override.hpp"

#include <mutex>
#include <utility>

namespace zintra_ridizirad::realtime_session::audio {

AudioInputStream::~AudioInputStream() = default;
AudioOutputStream::~AudioOutputStream() = default;
AudioBackend::~AudioBackend() = default;

namespace {
struct OverrideSlot {
  std::mutex mutex;
  std::shared_ptr<AudioBackend> backend;
};
OverrideSlot& override_slot() {
  static OverrideSlot slot;
  return slot;
}
}  // namespace

std::shared_ptr<AudioBackend> audio_backend() {
  {
    auto& slot = override_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.backend) return slot.backend;
  }
  return portaudio_backend();
}

AudioBackendOverrideForTests::AudioBackendOverrideForTests(std::shared_ptr<AudioBackend> backend) {
  auto& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  previous_ = std::exchange(slot.backend, std::move(backend));
}

AudioBackendOverrideForTests::~AudioBackendOverrideForTests() {
  auto& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  slot.backend = std::move(previous_);
}

}  // namespace zintra_ridizirad::realtime_session::audio
