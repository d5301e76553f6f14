#pragma once
// The seam between audio_backend() (the realtime component) and PortAudio (the media component,
// portaudio_backend.cpp): the media component installs its backend when its library is loaded;
// until then audio_backend() raises ImportError naming the component.
#include <memory>

#include "zintra_ridizirad/realtime_session/audio_backend.hpp"

namespace zintra_ridizirad::realtime_session::audio {

// Called once, at the media component's static initialisation.
void install_default_audio_backend(std::shared_ptr<AudioBackend> (*backend)());

}  // namespace zintra_ridizirad::realtime_session::audio
