#pragma once
// [BETA] Modules concerning the output streamers for realtime session modules.
//
// Exports, in order: ConsoleOutputStreamer, EventOutputStreamer, FileOutputStreamer,
// LinuxSpeakerOutputStreamer, WindowsSpeakerOutputStreamer. The base, BaseOutputStreamer, is not
// exported: include output_streamer.hpp for it. Streamers not yet built are included once their
// headers exist.
#include "zintra_ridizirad/realtime_session/output_streamer/console_output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/event_output_streamer.hpp"
#if __has_include("zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp")
#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/output_streamer/linux_speaker_output_streamer.hpp")
#include "zintra_ridizirad/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/output_streamer/windows_speaker_output_streamer.hpp")
#include "zintra_ridizirad/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"
#endif
