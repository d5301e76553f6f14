/*
 * Decides which backend audio_backend() hands out. A test override, held in a mutex-guarded slot,
 * wins over the installed factory, and with neither the call ends in an error.
 */
#include "zintra_ridizirad/realtime_session/audio_backend.hpp"
#include "zintra_ridizirad/testing/audio_backend_override.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "default_backend.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"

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
  // Built on first use, so callers need not care about static initialisation order.
  static OverrideSlot slot;
  return slot;
}

// PortAudio's backend, once the media component is loaded.
std::atomic<std::shared_ptr<AudioBackend> (*)()> default_backend{nullptr};
}  // namespace

void install_default_audio_backend(std::shared_ptr<AudioBackend> (*backend)()) {
  // The pointer is constant-initialised, so an install during another unit's static initialisation
  // is not overwritten later.
  default_backend.store(backend, std::memory_order_release);
}

std::shared_ptr<AudioBackend> audio_backend() {
  {
    auto& slot = override_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.backend) return slot.backend;
  }
  // Runs after the slot's lock is released, so the factory is not called under it.
  if (auto backend = default_backend.load(std::memory_order_acquire)) return backend();
  // Names the media component to link, or the build option to turn on.
  zintra_core::utils::check_optional_packages("sounddevice");
  throw zintra_core::ImportError("PortAudio is not part of this program");
}

AudioBackendOverrideForTests::AudioBackendOverrideForTests(std::shared_ptr<AudioBackend> backend) {
  auto& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  // Keeps the override it replaces. Nested overrides must therefore end in reverse order for each
  // to restore the right one.
  previous_ = std::exchange(slot.backend, std::move(backend));
}

AudioBackendOverrideForTests::~AudioBackendOverrideForTests() {
  auto& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  slot.backend = std::move(previous_);
}

}  // namespace zintra_ridizirad::realtime_session::audio
