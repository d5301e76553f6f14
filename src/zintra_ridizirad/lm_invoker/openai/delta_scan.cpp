// A scan of a Responses delta event's JSON text for its "type" and "delta", without a tree.
#include "delta_scan.hpp"

#include "zintra_core/text/json_scan.hpp"

namespace zintra_ridizirad::lm_invoker::openai_stream {

std::optional<DeltaEvent> scan_delta_event(std::string_view data, std::initializer_list<std::string_view> delta_types) {
  zintra_core::text::JsonScanner scan(data);
  std::optional<std::string> type;
  std::optional<std::string> delta;
  bool members = false;
  const bool read = scan.object([&](std::string_view key) {
    members = true;
    if (key == "type" || key == "delta") {
      auto& slot = key == "type" ? type : delta;
      if (slot) return false;  // a repeated key: json_loads keeps the last
      slot.emplace();
      return scan.string(&*slot);
    }
    return key != "error" && scan.skip_value(1);
  });
  if (!read || !members || !scan.at_end() || !type || !delta) return std::nullopt;
  for (std::string_view candidate : delta_types)
    if (*type == candidate) return DeltaEvent{candidate, std::move(*delta)};
  return std::nullopt;
}

}  // namespace zintra_ridizirad::lm_invoker::openai_stream
