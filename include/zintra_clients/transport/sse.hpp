#pragma once
// Incremental server-sent-events parser (the WHATWG event-stream format).
//
// Bytes go in as they arrive, in chunks of any size; complete events come out. Lines may end in
// "\n", "\r\n" or "\r" (also when the "\r" and the "\n" arrive in different chunks); a leading
// byte-order mark is dropped; comments (":" lines) are skipped; "data:" lines are joined with
// "\n"; "id:" persists across events; "retry:" takes digits only. Splitting never breaks a
// multi-byte character because events are only cut at ASCII line breaks.
//
// Two ways to read, one parser underneath:
// - `feed` + `next`: every event of the fed bytes is parsed at once and handed out as an owned
//   `SseEvent`; the fed bytes need not outlive the call.
// - `append` + `next_view`: events are parsed one at a time, when asked for, and handed out as
//   `SseEventView`s whose text lies in the parser's own buffer (a data value of several lines is
//   joined once into a reused string): no copy and no allocation per event. A view is valid until
//   the next call of `append`, `feed`, `next` or `next_view`. Streams read this way.
// The parser keeps only the unfinished line and the fields of the unfinished event across chunks.
//
// An optional sentinel ("[DONE]"): an event whose data equals it ends the stream; it is not
// emitted, and later input is ignored.
//
// A single line of a stream, or the joined data of one event, longer than `max_event_bytes` raises
// `httpx.RemoteProtocolError` (no real server sends one; a broken or hostile one would otherwise
// make the parser hold the whole stream). A body that is no stream (`foreign`) has a bound of its
// own instead.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_clients/transport/byte_buffer.hpp"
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

// An event as `next_view` hands it out: the same fields, as views into the parser.
struct SseEventView {
  std::string_view event = "message";
  std::string_view data;
  std::string_view id;
  std::optional<std::int64_t> retry;
  SseEvent to_event() const { return SseEvent{std::string(event), std::string(data), std::string(id), retry}; }
};

// The default cap on one line or one event's data.
inline constexpr std::size_t kDefaultMaxSseEventBytes = std::size_t(128) << 20;
// The most a body found to be no event stream keeps of itself (`SseParser::foreign_bytes`).
inline constexpr std::size_t kDefaultMaxSseForeignBytes = std::size_t(4) << 20;
// The most of fields the format does not know (a proxy's) that may come before a stream's first
// field: far more than any server sends. Blank lines and comments there (keep-alives while a
// request queues) cost nothing; the line cap bounds each.
inline constexpr std::size_t kMaxSseOpeningBytes = std::size_t(64) << 10;

struct SseParserOptions {
  std::optional<std::string> done_sentinel;  // e.g. "[DONE]"
  std::size_t max_event_bytes = kDefaultMaxSseEventBytes;
  std::size_t max_foreign_bytes = kDefaultMaxSseForeignBytes;
};

class SseParser {
 public:
  explicit SseParser(SseParserOptions options = {});

  // Feeds the next bytes of the stream and parses every event they complete; the events become
  // available to `next`.
  void feed(std::string_view chunk);
  // Pops the oldest complete event.
  std::optional<SseEvent> next() {
    if (ready_.empty()) return std::nullopt;
    return pop_event();
  }
  bool has_event() const noexcept { return !ready_.empty(); }

  // Adds the next bytes of the stream to the parser's buffer without parsing them yet.
  void append(std::string_view bytes);
  void append(const char* bytes) { append(std::string_view(bytes)); }
  // For a reader that writes the next bytes straight into the parser's buffer: the buffer with
  // only its unread bytes left. Append to its end (nothing else), then call `appended`.
  ByteBuffer& append_target();
  void appended() noexcept {
    scan_valid_ = false;
    if (foreign()) keep_foreign();
  }
  // Parses up to the next complete event and hands it out as views (valid until the next call of
  // a reading or feeding method); nullopt when the bytes appended so far complete no more events.
  // Events queued by `feed` and not yet taken come first.
  std::optional<SseEventView> next_view();

  // True once the sentinel has been seen.
  bool done() const noexcept { return done_; }
  // True when bytes of an unfinished event are buffered (a stream ending here was cut short).
  // After `append`, meaningful once `next_view` has returned nullopt.
  bool has_partial_event() const noexcept { return pos_ < buf_.size() || has_fields_; }
  // The last "retry:" value seen, in milliseconds.
  std::optional<std::int64_t> retry() const noexcept { return retry_; }
  // Whether the body is no event stream at all (a page or a JSON reply sent as "text/event-stream",
  // or with no type), known by the lines before its first field. They are read as the standard
  // reads them wherever a stream may rely on it: blank lines and comments are skipped and cost
  // nothing; a field the format knows ("data", "event", "id", "retry") makes the body a stream; one
  // it does not know, of text (`x-proxy: hello`, `Data: x`), is skipped and counts toward
  // kMaxSseOpeningBytes. Where no stream could look so, the parser departs from the standard, which
  // would skip these as unknown fields: the body is none at a line that starts with "<", or with
  // "{" or "[" after any spaces (JSON: `foreign_json`); a control byte, or one outside UTF-8,
  // outside a comment; a line ended without a colon that is no field name (a bare word, a status
  // line); a field name holding a space, a quote or an angle bracket; more than
  // kMaxSseOpeningBytes of unknown fields, the unfinished line included. Each shows in the bytes up
  // to it, so a body is judged alike however it is split, and one that ends before any of them
  // (even inside a line) was cut. Once true nothing more is parsed; never true after a field the
  // format knows. Meaningful once `next_view` has returned nullopt.
  bool foreign() const noexcept { return opening_ == Opening::foreign; }
  bool foreign_json() const noexcept { return foreign_json_; }
  // Once `foreign`: the bytes of the body from the line that showed it on, as they came, at most
  // `max_foreign_bytes` of them (appended bytes are kept, not parsed, and no line cap applies:
  // this bound is theirs). Empty otherwise.
  std::string_view foreign_bytes() const noexcept {
    if (!foreign()) return {};
    return std::string_view(buf_.data() + pos_, buf_.size() - pos_);
  }
  // The request the bytes answer, named by the error of an over-long line (redacted there).
  void set_source(std::string method, std::string url) {
    source_method_ = std::move(method);
    source_url_ = std::move(url);
  }

 private:
  bool parse_event(SseEventView& out);
  void process_field(std::string_view line);
  void add_data(std::string_view value);
  bool dispatch(SseEventView& out);
  void keep_unfinished_fields();
  bool judge_opening(std::string_view line, bool ended);
  void keep_foreign() noexcept;
  bool became_foreign() noexcept;
  SseEvent pop_event();
  [[noreturn]] void refuse(const char* what) const;

  SseParserOptions options_;
  ByteBuffer buf_;  // bytes not yet parsed start at pos_
  std::size_t pos_ = 0;
  // The next line break ("\n" or "\r") at or after pos_ (npos: none in buf_), valid while
  // scan_valid_; while it is not, the first searched_ bytes after pos_ are known to hold none.
  std::size_t next_break_ = 0;
  std::size_t searched_ = 0;
  bool scan_valid_ = false;
  bool skip_lf_ = false;  // the previous line ended in a "\r" that was the last byte buffered
  bool bom_checked_ = false;
  bool done_ = false;
  // The event being read: its fields point into buf_ or, once kept across a chunk or joined, into
  // the stores.
  bool has_fields_ = false;
  bool has_data_ = false;
  std::string_view event_type_;
  std::string_view data_;
  std::string event_store_;
  std::string data_store_;
  bool event_in_store_ = false;
  bool data_in_store_ = false;
  std::string last_id_;
  std::optional<std::int64_t> event_retry_;
  std::optional<std::int64_t> retry_;
  // What the lines before the first field showed (see foreign), and whether a body that is no
  // stream is JSON.
  enum class Opening : unsigned char { undecided, stream, foreign };
  Opening opening_ = Opening::undecided;
  bool foreign_json_ = false;
  // The bytes of the skipped fields the format does not know, before the first field it knows.
  std::size_t opening_bytes_ = 0;
  // How far the unfinished line before the first field has been judged: the bytes found to be
  // text, and where its field name ends (npos: no colon yet).
  struct OpeningLine {
    std::size_t text = 0;
    std::size_t colon = std::string_view::npos;
  };
  OpeningLine opening_line_;
  std::deque<SseEvent> ready_;  // events parsed by feed and not yet taken
  SseEvent current_;            // the event next_view hands out when it comes from ready_
  std::string source_method_ = "GET";
  std::string source_url_;
};

}  // namespace zintra_clients::transport
