# Optional parts that pull heavy dependencies. Each is ON by default when its packages are found;
# a part built without its option is reported at run time by check_optional_packages, which names
# the option as the "extra" to turn on.
find_package(PkgConfig REQUIRED)

pkg_check_modules(VIPS IMPORTED_TARGET vips-cpp)
if(VIPS_FOUND)
  set(_zintra_image_default ON)
else()
  set(_zintra_image_default OFF)
endif()
option(ZINTRA_WITH_IMAGE "Image constraints of content policies (libvips)" ${_zintra_image_default})
if(ZINTRA_WITH_IMAGE AND NOT VIPS_FOUND)
  message(FATAL_ERROR "ZINTRA_WITH_IMAGE needs libvips (Debian package libvips-dev)")
endif()

# Audio processing runs the ffmpeg program; the option only says whether audio support is built.
option(ZINTRA_WITH_AUDIO "Audio constraints of content policies (the ffmpeg program at run time)" ON)

# The realtime file and camera streamers decode media with FFmpeg's libraries and encode camera
# pictures with libjpeg-turbo.
pkg_check_modules(AV IMPORTED_TARGET libavformat libavcodec libavdevice libavutil libswresample libswscale)
pkg_check_modules(JPEG IMPORTED_TARGET libjpeg)
if(AV_FOUND AND JPEG_FOUND)
  set(_zintra_av_default ON)
else()
  set(_zintra_av_default OFF)
endif()
option(ZINTRA_WITH_AV "Realtime file and camera input streamers (FFmpeg libraries, libjpeg-turbo)" ${_zintra_av_default})
if(ZINTRA_WITH_AV AND NOT (AV_FOUND AND JPEG_FOUND))
  message(FATAL_ERROR "ZINTRA_WITH_AV needs FFmpeg's libraries and libjpeg (Debian packages libavformat-dev "
                      "libavcodec-dev libavdevice-dev libavutil-dev libswresample-dev libswscale-dev libjpeg62-turbo-dev)")
endif()

# The Windows microphone and speaker streamers open their streams through PortAudio (on Linux it
# runs over ALSA, which the tests use through ALSA's file plugin).
pkg_check_modules(PORTAUDIO IMPORTED_TARGET portaudio-2.0)
if(PORTAUDIO_FOUND)
  set(_zintra_portaudio_default ON)
else()
  set(_zintra_portaudio_default OFF)
endif()
option(ZINTRA_WITH_PORTAUDIO "Windows microphone and speaker streamers (PortAudio)" ${_zintra_portaudio_default})
if(ZINTRA_WITH_PORTAUDIO AND NOT PORTAUDIO_FOUND)
  message(FATAL_ERROR "ZINTRA_WITH_PORTAUDIO needs PortAudio (Debian package portaudio19-dev)")
endif()

# The xAI client layer speaks gRPC (grpc++ and protobuf with their code generators); grpc++ is
# heavy, so the layer is a part of its own.
find_package(gRPC CONFIG QUIET)
if(gRPC_FOUND AND Protobuf_FOUND AND TARGET gRPC::grpc_cpp_plugin)
  set(_zintra_xai_default ON)
else()
  set(_zintra_xai_default OFF)
endif()
option(ZINTRA_WITH_XAI "The xAI client layer (gRPC, protobuf)" ${_zintra_xai_default})
if(ZINTRA_WITH_XAI AND NOT _zintra_xai_default)
  message(FATAL_ERROR "ZINTRA_WITH_XAI needs gRPC and protobuf with their code generators (Debian packages "
                      "libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler)")
endif()

set(ZINTRA_FEATURES "")
foreach(feature IMAGE AUDIO AV PORTAUDIO XAI)
  if(ZINTRA_WITH_${feature})
    set(ZINTRA_HAVE_${feature} 1)
  else()
    set(ZINTRA_HAVE_${feature} 0)
  endif()
endforeach()

configure_file("${PROJECT_SOURCE_DIR}/cmake/build_config.hpp.in"
  "${PROJECT_BINARY_DIR}/generated/include/zintra_core/build_config.hpp" @ONLY)
