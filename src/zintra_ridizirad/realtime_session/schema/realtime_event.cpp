/*
 * Builds realtime events from JSON or through factories that fix the event type and data type, and
 * writes them back as JSON. The factories end in make, which settles the metadata before any field
 * is filled, so a bad value throws at once. Parsing goes through a RecordReader instead, which is
 * handed the problems of several fields before finish() is called. In both directions a payload is
 * either text or bytes, and that alternative is kept separate from data_type.
 */
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

#include <cstdint>
#include <vector>

#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::realtime_session {

using zintra_core::Json;
using zintra_core::types::ErrorDetail;

namespace {

constexpr const char* kTitle = "RealtimeEvent";

ErrorDetail not_a_mapping(const Json& metadata) {
  return {Json::array({"metadata"}), "dict_type", "Input should be a valid dictionary", metadata, true};
}

// Null metadata, the usual "nothing to add", becomes an empty object, so an event made here always
// carries a mapping. An array or a string throws a ValidationError, even when it is empty.
RealtimeEvent make(RealtimeEventType type, RealtimeData data, RealtimeDataType data_type, Json metadata) {
  if (metadata.is_null() || (metadata.is_object() && metadata.empty())) {
    metadata = Json::object();
  } else if (!metadata.is_object()) {
    throw zintra_core::ValidationError(kTitle, {not_a_mapping(metadata)});
  }
  RealtimeEvent event;
  event.type = type;
  event.data = std::move(data);
  event.data_type = data_type;
  event.metadata = std::move(metadata);
  return event;
}

}  // namespace

RealtimeEvent RealtimeEvent::from_json(const Json& value) {
  zintra_core::RecordReader r(value, kTitle, zintra_core::RecordReader::Extra::ignore);
  RealtimeEvent event;
  event.type = r.required<RealtimeEventType>("type");
  const Json& data = r.raw("data");
  // required is called only for the error it records on a missing key; its result is dropped.
  if (!r.has("data")) {
    (void)r.required<Json>("data");
  } else if (data.is_string()) {
    event.data = data.get<std::string>();
  } else if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    event.data = Bytes{std::string(bytes.begin(), bytes.end())};
  } else {
    // One error for each accepted alternative, told apart by location: a number such as 5 is
    // reported under both data/str and data/bytes.
    r.add_error({Json::array({"data", "str"}), "string_type", "Input should be a valid string", data, true});
    r.add_error({Json::array({"data", "bytes"}), "bytes_type", "Input should be a valid bytes", data, true});
  }
  event.data_type = r.optional<RealtimeDataType>("data_type", RealtimeDataType::TEXT);
  const Json& metadata = r.raw("metadata");
  if (r.has("metadata")) {
    // Stricter than make: a key that is present with null is an error here, while a missing key
    // leaves the event's default.
    if (metadata.is_object()) event.metadata = metadata;
    else r.add_error(not_a_mapping(metadata));
  }
  r.finish();
  return event;
}

Json RealtimeEvent::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  if (const auto* bytes = std::get_if<Bytes>(&data)) {
    // Bytes stay a binary JSON value, which from_json recognises with is_binary and reads back as
    // Bytes rather than text.
    out["data"] = Json::binary(std::vector<std::uint8_t>(bytes->data.begin(), bytes->data.end()));
  } else {
    out["data"] = std::get<std::string>(data);
  }
  out["data_type"] = data_type;
  out["metadata"] = metadata;
  return out;
}

RealtimeEvent RealtimeEvent::activity(std::string activity, Json metadata) {
  return make(RealtimeEventType::ACTIVITY, std::move(activity), RealtimeDataType::TEXT, std::move(metadata));
}
// The activity's name becomes the text payload, which is what detail::is_activity compares
// against.
RealtimeEvent RealtimeEvent::activity(RealtimeActivityType activity, Json metadata) {
  return RealtimeEvent::activity(to_string(activity), std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_text(std::string text, Json metadata) {
  return make(RealtimeEventType::INPUT, std::move(text), RealtimeDataType::TEXT, std::move(metadata));
}
RealtimeEvent RealtimeEvent::output_text(std::string text, Json metadata) {
  return make(RealtimeEventType::OUTPUT, std::move(text), RealtimeDataType::TEXT, std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_audio(Bytes audio, Json metadata) {
  return make(RealtimeEventType::INPUT, std::move(audio), RealtimeDataType::AUDIO, std::move(metadata));
}
RealtimeEvent RealtimeEvent::output_audio(Bytes audio, Json metadata) {
  return make(RealtimeEventType::OUTPUT, std::move(audio), RealtimeDataType::AUDIO, std::move(metadata));
}
RealtimeEvent RealtimeEvent::input_image(Bytes image, Json metadata) {
  return make(RealtimeEventType::INPUT, std::move(image), RealtimeDataType::IMAGE, std::move(metadata));
}
RealtimeEvent RealtimeEvent::output_image(Bytes image, Json metadata) {
  return make(RealtimeEventType::OUTPUT, std::move(image), RealtimeDataType::IMAGE, std::move(metadata));
}

}  // namespace zintra_ridizirad::realtime_session
