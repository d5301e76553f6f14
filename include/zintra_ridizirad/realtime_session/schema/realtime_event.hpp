#pragma once
// [BETA] Defines the realtime event schemas for the realtime session.
//
// A `RealtimeEvent` is the one unit of data of a realtime conversation: input streamers put events
// on the session's input queue, the session forwards them to the model, turns what the model sends
// back into events on the output queue, and every output streamer handles each output event.
// Control signals (the end of the conversation, an interruption, the end of a text turn, tool
// calls) travel the same queues as ACTIVITY events.
//
// The payload keeps text and bytes apart (`RealtimeData`): streamers branch on "data is bytes",
// and an event written as JSON holds text as a JSON text and bytes as `Json::binary`. Audio is raw
// PCM: signed 16-bit little-endian samples, one channel, 16000 Hz on input and 24000 Hz on output.
//
// Validation texts are pydantic 2's. A `data` that is neither text nor binary is refused in the
// form pydantic 2 gives a `str | bytes` union: one error per member, at `data.str` ("Input should
// be a valid string", type string_type) and at `data.bytes` ("Input should be a valid bytes", type
// bytes_type), both with the offending input.
#include <string>
#include <utility>
#include <variant>

#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::realtime_session {

// [BETA] Defines the event types for the realtime session.
#define ZINTRA_REALTIME_EVENT_TYPE_MEMBERS(X) X(ACTIVITY, "activity") X(INPUT, "input") X(OUTPUT, "output")
ZINTRA_STR_ENUM(RealtimeEventType, ZINTRA_REALTIME_EVENT_TYPE_MEMBERS)

// [BETA] Defines the data types for the realtime session.
#define ZINTRA_REALTIME_DATA_TYPE_MEMBERS(X) X(AUDIO, "audio") X(IMAGE, "image") X(TEXT, "text")
ZINTRA_STR_ENUM(RealtimeDataType, ZINTRA_REALTIME_DATA_TYPE_MEMBERS)

// [BETA] Defines common realtime activity types of the realtime session.
#define ZINTRA_REALTIME_ACTIVITY_TYPE_MEMBERS(X)                                             \
  X(INTERRUPTION, "interruption") X(TERMINATION, "termination") X(TEXT_COMPLETE, "text_complete") \
  X(TOOL_CALL, "tool_call") X(TOOL_CALL_COMPLETE, "tool_call_complete")
ZINTRA_STR_ENUM(RealtimeActivityType, ZINTRA_REALTIME_ACTIVITY_TYPE_MEMBERS)

// Raw bytes (audio PCM, an encoded image), kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// The payload of an event: text or bytes.
using RealtimeData = std::variant<std::string, Bytes>;

// [BETA] Defines the realtime event schemas for the realtime session.
//
// Attributes:
//   type: The type of the event.
//   data: The data of the event.
//   data_type: The data type of the event. Defaults to TEXT.
//   metadata: The metadata of the event. Defaults to a new empty mapping.
//
// Nothing ties `data` to `data_type`: an event read from JSON with bytes and no data type is a
// TEXT event holding bytes. The factories pair them correctly; the library builds every event
// through them. A factory takes its payload by value and moves it into the event, so a payload
// handed over by move is never copied on its way through the queues.
struct RealtimeEvent {
  RealtimeEventType type = RealtimeEventType::ACTIVITY;
  RealtimeData data;
  RealtimeDataType data_type = RealtimeDataType::TEXT;
  zintra_core::Json metadata = zintra_core::json_object();

  // Reads an event (title "RealtimeEvent"; unknown keys ignored): a JSON text as text,
  // `Json::binary` as bytes, "input" as INPUT. Raises ValidationError naming every bad field.
  static RealtimeEvent from_json(const zintra_core::Json& value);
  // {"type", "data" (text, or binary for bytes), "data_type", "metadata"}.
  zintra_core::Json to_json() const;

  // The factories. `metadata`: null or an empty mapping gives a new empty mapping; any other value
  // that is not a mapping raises ValidationError ("Input should be a valid dictionary").
  //
  // Create an activity event. The member overload stores its plain value ("termination").
  static RealtimeEvent activity(std::string activity, zintra_core::Json metadata = nullptr);
  static RealtimeEvent activity(RealtimeActivityType activity, zintra_core::Json metadata = nullptr);
  // Create an input text event.
  static RealtimeEvent input_text(std::string text, zintra_core::Json metadata = nullptr);
  // Create an output text event.
  static RealtimeEvent output_text(std::string text, zintra_core::Json metadata = nullptr);
  // Create an input audio event.
  static RealtimeEvent input_audio(Bytes audio, zintra_core::Json metadata = nullptr);
  // Create an output audio event.
  static RealtimeEvent output_audio(Bytes audio, zintra_core::Json metadata = nullptr);
  // Create an input image event.
  static RealtimeEvent input_image(Bytes image, zintra_core::Json metadata = nullptr);
  // Create an output image event.
  static RealtimeEvent output_image(Bytes image, zintra_core::Json metadata = nullptr);

  // Whether `data` holds bytes (else text).
  bool data_is_bytes() const noexcept { return std::holds_alternative<Bytes>(data); }
  // The payload's characters, text or bytes alike.
  const std::string& payload() const noexcept {
    return data_is_bytes() ? std::get<Bytes>(data).data : std::get<std::string>(data);
  }

  bool operator==(const RealtimeEvent&) const = default;
};

}  // namespace zintra_ridizirad::realtime_session
