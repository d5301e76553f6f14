#pragma once
// [BETA] Defines an output streamer that emits output events via an event emitter.
//
// Text of both speakers goes out as `Event{value = text}`, preceded by a transcription start
// marker (`Event{type = "user_transcription_start"}` or "assistant_...") whenever the speaker
// differs from the console mode kept in the shared `RealtimeState`; activities go out as
// `ActivityEvent`s and reset the console mode; audio goes out as `Event{value = Json::binary,
// value_type = "audio"}`; images are dropped. Several streamers on one state share the console
// mode, so only the first to see a change of speaker emits the marker.
#include <map>
#include <memory>
#include <string>

#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

// The speaker's role word of a transcription event type.
inline const std::map<RealtimeEventType, std::string> ROLE_MAP = {
    {RealtimeEventType::INPUT, "user"},
    {RealtimeEventType::OUTPUT, "assistant"},
};

// [BETA] An output streamer that emits output events via an event emitter.
class EventOutputStreamer : public BaseOutputStreamer {
 public:
  // The emitter is not checked (as the original does not): a null emitter raises
  // AttributeError("'NoneType' object has no attribute 'emit'") at the first emit.
  explicit EventOutputStreamer(std::shared_ptr<zintra_core::EventEmitter> event_emitter);

  const std::shared_ptr<zintra_core::EventEmitter>& event_emitter() const noexcept { return event_emitter_; }

  // TEXT → `handle_text_event`, AUDIO → `handle_audio_event`, anything else is dropped.
  zintra_core::Task<void> handle(RealtimeEvent event) override;

 protected:
  std::string additional_message() const override;
  // The whole text path: markers, console mode, activity events. Subclasses call it directly.
  zintra_core::Task<void> handle_text_event(RealtimeEvent event);
  zintra_core::Task<void> handle_audio_event(RealtimeEvent event);
  // Emits the role's start marker when the console mode differs from `event_type` (INPUT or
  // OUTPUT), after storing the new mode. Read and write are two separate locked calls.
  zintra_core::Task<void> handle_transcription_start(RealtimeEventType event_type);
  // The task owns its event, kept in its own class (an ActivityEvent stays one).
  template <class E>
  zintra_core::Task<void> emit(E event) {
    auto emitting = emit_owned(event);
    co_await std::move(emitting);
  }

 private:
  // Emits an event the calling task holds in its frame.
  zintra_core::Task<void> emit_owned(const zintra_core::Event& event);

  std::shared_ptr<zintra_core::EventEmitter> event_emitter_;
};

}  // namespace zintra_ridizirad::realtime_session::output_streamer
