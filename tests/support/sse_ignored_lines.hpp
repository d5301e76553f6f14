#pragma once
// The lines the event-stream standard lets come before a stream's first field, for the fakes'
// streams that open with them: fields a reader does not know (a proxy's, a field name in another
// case), a comment whatever its bytes (a Latin-1 "é"), then what a server sends while a request
// queues or a model thinks: thousands of keep-alive comments (ten minutes of them at ten a second)
// and one comment longer than a reader's bound on the unknown fields before a first field, which
// comments never count toward. A reader ignores them all, so a stream that begins with them reads
// as the stream without them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support {

inline constexpr std::string_view kIgnoredLinesBeforeFirstField = "x-proxy: hello\nData: not a field\n: caf\xE9\n\n";
inline constexpr std::size_t kKeepAlivesBeforeFirstEvent = 6000;
inline constexpr std::size_t kLongCommentBytes = std::size_t(70) << 10;

// `events` with those lines written first: the first ones as a piece of their own, then each
// keep-alive, then the long comment.
inline std::vector<SseScriptEvent> after_ignored_lines(std::vector<SseScriptEvent> events) {
  std::vector<SseScriptEvent> opening = {SseScriptEvent{.raw = std::string(kIgnoredLinesBeforeFirstField)}};
  opening.insert(opening.end(), kKeepAlivesBeforeFirstEvent, SseScriptEvent{.raw = std::string(": keep-alive\n\n")});
  opening.push_back(SseScriptEvent{.raw = ": " + std::string(kLongCommentBytes, '.') + "\n\n"});
  events.insert(events.begin(), opening.begin(), opening.end());
  return events;
}

}  // namespace zintra_test_support
