#pragma once
// [BETA] Modules concerning the schema for the realtime session.
//
// Exports, in order: RealtimeActivityType, RealtimeEventType, RealtimeDataType, RealtimeEvent,
// RealtimeState (with the event queue the sessions hand to their streamers).
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"
