// A program that links the realtime component without the media component: sessions and the
// ALSA, console and event streamers work; PortAudio and FFmpeg are neither loaded nor reachable,
// and the streamers that need them name the media component.
#include <gtest/gtest.h>

#include <string>

#include "component_test_kit.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_ridizirad/realtime_session/audio_backend.hpp"

namespace {

using zintra_component_tests::import_error_of;
using zintra_component_tests::loaded_libraries;

TEST(RealtimeWithoutMedia, LoadsNoMediaPackage) {
  EXPECT_EQ(loaded_libraries({"libvips", "libavformat", "libavcodec", "libavdevice", "libswscale", "libjpeg",
                              "libportaudio", "libgrpc"}),
            std::set<std::string>{});
}

TEST(RealtimeWithoutMedia, TheAudioBackendNamesTheMediaComponent) {
  const std::string expected =
      ZINTRA_HAVE_PORTAUDIO
          ? "The optional package 'sounddevice' is not part of this program. It is in the 'media' component of "
            "zintra_ridizirad, which this program does not link: link zintra_ridizirad::media "
            "(find_package(zintra_ridizirad COMPONENTS media)) or pkg-config's zintra_ridizirad-media to use it."
          : "The optional package 'sounddevice' is not part of this build. Build zintra_ridizirad with "
            "-DZINTRA_WITH_PORTAUDIO=ON to use it.";
  EXPECT_EQ(import_error_of([] { zintra_ridizirad::realtime_session::audio::audio_backend(); }), expected);
}

}  // namespace
