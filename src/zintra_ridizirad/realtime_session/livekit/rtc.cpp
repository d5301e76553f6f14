/*
 * Routes the creation of audio sources, tracks, streams and rooms to one shared backend that is
 * plugged in at run time. The backend sits in a single slot behind a mutex, and each factory looks
 * it up anew, so one must be registered before the first factory call, or that call throws.
 */
#include "zintra_ridizirad/realtime_session/livekit/rtc.hpp"

#include <mutex>
#include <utility>

#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::realtime_session::livekit {

namespace {

struct Registered {
  std::mutex mutex;
  std::shared_ptr<RtcBackend> backend;
};

// Built on first use, so a registration made during another file's static initialisation still
// finds a constructed mutex.
Registered& registered() {
  static Registered instance;
  return instance;
}

}  // namespace

Track::~Track() = default;
RemoteTrackPublication::~RemoteTrackPublication() = default;
RemoteParticipant::~RemoteParticipant() = default;
AudioSource::~AudioSource() = default;
AudioStream::~AudioStream() = default;
TextStreamReader::~TextStreamReader() = default;
LocalParticipant::~LocalParticipant() = default;
Room::~Room() = default;
RtcBackend::~RtcBackend() = default;

void set_rtc_backend(std::shared_ptr<RtcBackend> backend) {
  auto& state = registered();
  // Held across both updates, so concurrent registrations cannot leave the package table and the
  // slot disagreeing; null marks the package absent and empties the slot.
  std::lock_guard lock(state.mutex);
  // The package table knows "livekit" as a part registered at run time, not by a build option.
  zintra_core::utils::register_optional_package("livekit", "", backend != nullptr);
  state.backend = std::move(backend);
}

std::shared_ptr<RtcBackend> rtc_backend() {
  {
    auto& state = registered();
    std::lock_guard lock(state.mutex);
    // The copy is taken under the lock, so the caller's backend stays alive even if another
    // replaces it meanwhile.
    if (state.backend) return state.backend;
  }
  zintra_core::utils::check_optional_packages("livekit", "livekit", MISSING_RTC_BACKEND_MESSAGE);
  // The package was forced present (a test's override) while no backend is registered.
  throw zintra_core::ImportError(MISSING_RTC_BACKEND_MESSAGE);
}

std::shared_ptr<AudioSource> AudioSource::create(int sample_rate, int num_channels) {
  return rtc_backend()->create_audio_source(sample_rate, num_channels);
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create_audio_track(const std::string& name,
                                                                     std::shared_ptr<AudioSource> source) {
  return rtc_backend()->create_audio_track(name, std::move(source));
}

std::shared_ptr<AudioStream> AudioStream::create(std::shared_ptr<Track> track) {
  return rtc_backend()->create_audio_stream(std::move(track));
}

std::shared_ptr<Room> Room::create() { return rtc_backend()->create_room(); }

}  // namespace zintra_ridizirad::realtime_session::livekit
