/*
 * Turns realtime events into emitter events. Each event is dispatched by its data type to a text
 * or an audio handler, which builds the matching emitter event and awaits its emission. The
 * console mode kept in the shared session state records whose output came last, so a transcription
 * start marker goes out only when that changes.
 */
#include "zintra_ridizirad/realtime_session/output_streamer/event_output_streamer.hpp"

#include <cstdint>
#include <vector>

#include "../streamer_kit.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/activity.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

using zintra_core::Json;
using zintra_core::Task;

EventOutputStreamer::EventOutputStreamer(std::shared_ptr<zintra_core::EventEmitter> event_emitter)
    : event_emitter_(std::move(event_emitter)) {}

std::string EventOutputStreamer::additional_message() const {
  return "Output events will be emitted via the event emitter.";
}

Task<void> EventOutputStreamer::emit_owned(const zintra_core::Event& event) {
  // A null emitter is accepted at construction and only shows here, as an error at the first
  // emission.
  if (!event_emitter_) throw zintra_core::AttributeError("'NoneType' object has no attribute 'emit'");
  // The emitter is held for the whole emission, whatever the streamer's owner does meanwhile.
  auto emitter = event_emitter_;
  auto emitting = emitter->emit(event);
  co_await std::move(emitting);
}

Task<void> EventOutputStreamer::handle(RealtimeEvent event) {
  validate_initialization();
  // Copied out first, because the handlers below take the event by move.
  const RealtimeDataType type = event.data_type;
  auto handling = detail::by_data_type(
      type, [&] { return handle_text_event(std::move(event)); }, [&] { return handle_audio_event(std::move(event)); });
  // No handler may come back for a data type, and such an event is passed over.
  if (handling) co_await std::move(*handling);
}

Task<void> EventOutputStreamer::handle_text_event(RealtimeEvent event) {
  if (event.type == RealtimeEventType::INPUT || event.type == RealtimeEventType::OUTPUT) {
    // Awaited before the text is emitted, so listeners see the marker ahead of the first piece it
    // announces.
    auto marking = handle_transcription_start(event.type);
    co_await std::move(marking);
    zintra_core::Event text;
    text.value = event.data_is_bytes() ? Json::binary(std::vector<std::uint8_t>(event.payload().begin(), event.payload().end()))
                                       : Json(event.payload());
    auto emitting = emit(std::move(text));
    co_await std::move(emitting);
    co_return;
  }
  if (event.type != RealtimeEventType::ACTIVITY) co_return;
  auto state = this->state();
  // Recording the activity makes the next transcription piece differ from the stored mode. OUTPUT,
  // ACTIVITY, OUTPUT therefore yields two start markers, while OUTPUT, OUTPUT yields one.
  auto setting = state->set_console_mode(RealtimeEventType::ACTIVITY);
  co_await std::move(setting);
  // The activity's name fills `type`: a metadata entry of that name would be a second value for
  // the same keyword, which Python refuses (schema::Activity would drop it silently).
  if (event.metadata.is_object() && event.metadata.contains("type"))
    throw zintra_core::TypeError(
        "zintra_ridizirad.schema.activity.Activity() got multiple values for keyword argument 'type'");
  // Metadata that is not an object counts as empty.
  schema::Activity activity(event.payload(), event.metadata.is_object() ? event.metadata : Json::object());
  auto activity_event = schema::ActivityEvent::from_activity(std::nullopt, activity);
  auto emitting = emit(std::move(activity_event));
  co_await std::move(emitting);
}

Task<void> EventOutputStreamer::handle_audio_event(RealtimeEvent event) {
  zintra_core::Event audio;
  const std::string& bytes = event.payload();
  audio.value = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  audio.value_type = to_string(event.data_type);
  auto emitting = emit(std::move(audio));
  co_await std::move(emitting);
}

Task<void> EventOutputStreamer::handle_transcription_start(RealtimeEventType event_type) {
  auto state = this->state();
  auto reading = state->get_console_mode();
  RealtimeEventType mode = co_await std::move(reading);
  if (mode == event_type) co_return;
  // The mode is stored before the marker is emitted: if that emission fails, the next piece of the
  // same type brings no second marker.
  auto setting = state->set_console_mode(event_type);
  co_await std::move(setting);
  zintra_core::Event marker;
  // The lookup throws for a type without a role; the one caller here passes only INPUT or OUTPUT.
  marker.type = ROLE_MAP.at(event_type) + "_transcription_start";
  auto emitting = emit(std::move(marker));
  co_await std::move(emitting);
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
