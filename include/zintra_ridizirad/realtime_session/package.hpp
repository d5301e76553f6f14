#pragma once
// [BETA] Modules concerning the realtime session modules to interact with realtime session models.
//
// Exports, in order: GoogleRealtimeSession, LiveKitRealtimeSession, OpenAIRealtimeSession,
// PipecatRealtimeSession, XAIRealtimeSession. The base, BaseRealtimeSession, is not exported:
// include realtime_session.hpp for it. Sessions not yet built are included once their headers exist.
#if __has_include("zintra_ridizirad/realtime_session/google_realtime_session.hpp")
#include "zintra_ridizirad/realtime_session/google_realtime_session.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/livekit_realtime_session.hpp")
#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/openai_realtime_session.hpp")
#include "zintra_ridizirad/realtime_session/openai_realtime_session.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/pipecat_realtime_session.hpp")
#include "zintra_ridizirad/realtime_session/pipecat_realtime_session.hpp"
#endif
#if __has_include("zintra_ridizirad/realtime_session/xai_realtime_session.hpp")
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"
#endif
