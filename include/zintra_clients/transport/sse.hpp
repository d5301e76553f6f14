#pragma once
// Incremental server-sent-events parser (the WHATWG event-stream format).
//
// Bytes go in as they arrive, in chunks of any size; complete events come out. Every byte is
// looked at once: a chunk is scanned only from where the previous one stopped, and a line is
// copied only when it spans chunks. Lines may end in "\n", "\r\n" or "\r" (also when the "\r"
// and the "\n" arrive in different chunks); a leading byte-order mark is dropped; comments
// (":" lines) are skipped; "data:" lines are joined with "\n"; "id:" persists across events;
// "retry:" takes digits only. Splitting never breaks a multi-byte character because events are
// only cut at ASCII line breaks.
//
// An optional sentinel ("[DONE]"): an event whose data equals it ends the stream; it is not
// emitted, and later input is ignored.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_clients::transport {

struct SseEvent {
  std::string event = "message";
  std::string data;
  std::string id;                    // the last event id in force when the event was dispatched
  std::optional<std::int64_t> retry;  // the "retry:" value given inside this event, if any
  bool operator==(const SseEvent&) const = default;
  // The data parsed as JSON: ValueError when it is not JSON, RecursionError when it nests deeper
  // than zintra_core::MAX_JSON_DEPTH.
  zintra_core::Json json() const;
};

struct SseParserOptions {
  std::optional<std::string> done_sentinel;  // e.g. "[DONE]"
};

class SseParser {
 public:
  explicit SseParser(SseParserOptions options = {});

  // Feeds the next bytes of the stream; complete events become available to `next`.
  void feed(std::string_view chunk) {
    // A reader that hands over a byte at a time mostly feeds the middle of a line: keep that inline.
    if (chunk.size() == 1 && !skip_lf_ && !done_ && chunk[0] != '\n' && chunk[0] != '\r') {
      pending_.push_back(chunk[0]);
      return;
    }
    feed_chunk(chunk);
  }
  // Pops the oldest complete event.
  std::optional<SseEvent> next() {
    if (ready_.empty()) return std::nullopt;
    return pop_event();
  }
  bool has_event() const noexcept { return !ready_.empty(); }
  // True once the sentinel has been seen.
  bool done() const noexcept { return done_; }
  // True when bytes of an unfinished event are buffered (a stream ending here was cut short).
  bool has_partial_event() const noexcept;
  // The last "retry:" value seen, in milliseconds.
  std::optional<std::int64_t> retry() const noexcept { return retry_; }

 private:
  void feed_chunk(std::string_view chunk);
  SseEvent pop_event();
  void process_line(std::string_view line);
  void dispatch();

  SseParserOptions options_;
  std::string pending_;  // an unfinished line
  bool skip_lf_ = false;  // the previous chunk ended in "\r"
  bool bom_checked_ = false;
  bool done_ = false;
  bool has_fields_ = false;
  std::string event_type_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::int64_t> event_retry_;
  std::optional<std::int64_t> retry_;
  std::deque<SseEvent> ready_;
};

}  // namespace zintra_clients::transport
