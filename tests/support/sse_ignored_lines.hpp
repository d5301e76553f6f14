#pragma once
// The lines the event-stream standard lets come before a stream's first field, for the fakes'
// streams that open with them: fields a reader does not know (a proxy's, a field name in another
// case) and a comment whatever its bytes (a Latin-1 "é"). A reader ignores them all, so a stream
// that begins with them reads as the stream without them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support {

inline constexpr std::string_view kIgnoredLinesBeforeFirstField = "x-proxy: hello\nData: not a field\n: caf\xE9\n\n";

// `events` with those lines written first, as a piece of their own.
inline std::vector<SseScriptEvent> after_ignored_lines(std::vector<SseScriptEvent> events) {
  events.insert(events.begin(), SseScriptEvent{.raw = std::string(kIgnoredLinesBeforeFirstField)});
  return events;
}

}  // namespace zintra_test_support
