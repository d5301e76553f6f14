#pragma once
// [BETA] Modules concerning the input streamers for realtime session modules.
//
// Exports, in order: EventInputStreamer, FileInputStreamer, KeyboardInputStreamer,
// LinuxCameraInputStreamer, LinuxMicInputStreamer, WindowsMicInputStreamer. The base,
// BaseInputStreamer, is not exported: include input_streamer.hpp for it. Streamers not yet built
// are included once their headers exist.
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"
#if __has_include("zintra_ridizirad/realtime_session/input_streamer/file_input_streamer.hpp")
#include "zintra_ridizirad/realtime_session/input_streamer/file_input_streamer.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/input_streamer/keyboard_input_streamer.hpp")
#include "zintra_ridizirad/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/input_streamer/linux_camera_input_streamer.hpp")
#include "zintra_ridizirad/realtime_session/input_streamer/linux_camera_input_streamer.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/input_streamer/linux_mic_input_streamer.hpp")
#include "zintra_ridizirad/realtime_session/input_streamer/linux_mic_input_streamer.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/input_streamer/windows_mic_input_streamer.hpp")
#include "zintra_ridizirad/realtime_session/input_streamer/windows_mic_input_streamer.hpp"
#endif
