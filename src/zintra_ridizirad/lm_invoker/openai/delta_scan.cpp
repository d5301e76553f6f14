// A scan of a Responses delta event's JSON text for its "type" and "delta", without a tree.
#include "delta_scan.hpp"

#include "zintra_core/text/json_scan.hpp"

namespace zintra_ridizirad::lm_invoker::openai_stream {

std::optional<DeltaEvent> scan_delta_event(std::string_view data, std::initializer_list<std::string_view> delta_types) {
  using namespace std::literals;
  zintra_core::text::JsonScanner scan(data);
  std::optional<std::string_view> type;
  std::string type_buffer;
  std::optional<std::string> delta;
  const bool read = scan.object([&](std::string_view key) {
    // A repeated "type" or "delta" is refused: json_loads keeps the last.
    if (key == "type"sv) return !type && scan.string(type.emplace(), type_buffer);
    if (key == "delta"sv) return !delta && scan.string(&delta.emplace());
    return key != "error"sv && scan.skip_value(1);
  });
  if (!read || !scan.at_end() || !type || !delta) return std::nullopt;
  for (std::string_view candidate : delta_types)
    if (*type == candidate) return DeltaEvent{candidate, std::move(*delta)};
  return std::nullopt;
}

}  // namespace zintra_ridizirad::lm_invoker::openai_stream
