#pragma once
// The fast path of a Responses stream: most events of a stream are text, reasoning or code deltas,
// and all the invoker needs of one is its "type" and its "delta". `scan_delta_event` reads those
// two from the event's JSON text without building a tree; anything it is not sure of is left to
// the full parse, which reads it as Python's json.loads would.
#include <optional>
#include <string>
#include <string_view>

namespace zintra_ridizirad::lm_invoker::openai_stream {

struct DeltaEvent {
  std::string_view type;  // points into the scanned text
  std::string delta;      // decoded
};

// The type and delta of `data` when it is one JSON object whose top-level "type" is one of
// `delta_types`, which has a text "delta", no "error" key and no repeated "type" or "delta",
// and is well formed to its end (only whitespace after it). nullopt otherwise (the caller parses
// the text fully, which also raises for what is malformed).
std::optional<DeltaEvent> scan_delta_event(std::string_view data, std::initializer_list<std::string_view> delta_types);

}  // namespace zintra_ridizirad::lm_invoker::openai_stream
