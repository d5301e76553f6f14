#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/json_depth.hpp"

#include <algorithm>
#include <cstring>

namespace zintra_clients::transport {

namespace {

// The index of the first `c` at or after `from`, or npos. memchr runs many bytes per cycle, where
// a loop testing each byte for both line-break characters runs one.
std::size_t find_byte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* found = std::memchr(s.data() + from, c, s.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - s.data()) : std::string_view::npos;
}

}  // namespace

zintra_core::Json SseEvent::json() const { return zintra_core::parse_json(data); }

SseParser::SseParser(SseParserOptions options) : options_(std::move(options)) {}

bool SseParser::has_partial_event() const noexcept { return !pending_.empty() || has_fields_; }

void SseParser::feed_chunk(std::string_view chunk) {
  const std::size_t n = chunk.size();
  if (done_) return;
  std::size_t i = 0;
  if (skip_lf_ && n > 0) {
    skip_lf_ = false;
    if (chunk[0] == '\n') i = 1;
  }
  // The next "\n" and the next "\r" are each searched for only once they lie behind the cursor,
  // so a stream whose lines end in one kind alone is still read in one pass.
  std::size_t next_lf = find_byte(chunk, '\n', i), next_cr = find_byte(chunk, '\r', i);
  while (i < n) {
    if (next_lf != std::string_view::npos && next_lf < i) next_lf = find_byte(chunk, '\n', i);
    if (next_cr != std::string_view::npos && next_cr < i) next_cr = find_byte(chunk, '\r', i);
    std::size_t j = std::min(next_lf, next_cr);
    if (j == std::string_view::npos) {
      pending_.append(chunk.data() + i, n - i);
      return;
    }
    if (pending_.empty()) {
      process_line(chunk.substr(i, j - i));
    } else {
      pending_.append(chunk.data() + i, j - i);
      process_line(pending_);
      pending_.clear();
    }
    if (chunk[j] == '\r') {
      if (j + 1 < n) {
        if (chunk[j + 1] == '\n') ++j;
      } else {
        skip_lf_ = true;
      }
    }
    i = j + 1;
    if (done_) return;
  }
}

SseEvent SseParser::pop_event() {
  SseEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

void SseParser::process_line(std::string_view line) {
  if (!bom_checked_) {
    bom_checked_ = true;
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  }
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line[0] == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  has_fields_ = true;
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value.data(), value.size());
    has_data_ = true;
  } else if (field == "event") {
    event_type_.assign(value.data(), value.size());
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value.data(), value.size());
  } else if (field == "retry") {
    bool digits = !value.empty() && value.size() <= 18 &&
                  std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      std::int64_t v = 0;
      for (char c : value) v = v * 10 + (c - '0');
      event_retry_ = v;
      retry_ = v;
    }
  }
}

void SseParser::dispatch() {
  has_fields_ = false;
  if (!has_data_) {
    event_type_.clear();
    event_retry_.reset();
    return;
  }
  if (options_.done_sentinel && data_ == *options_.done_sentinel) {
    done_ = true;
    data_.clear();
    has_data_ = false;
    event_type_.clear();
    pending_.clear();
    return;
  }
  SseEvent& ev = ready_.emplace_back();
  if (!event_type_.empty()) ev.event = std::move(event_type_);
  ev.data = std::move(data_);
  ev.id = last_id_;
  ev.retry = event_retry_;
  event_type_.clear();
  data_.clear();
  has_data_ = false;
  event_retry_.reset();
}

}  // namespace zintra_clients::transport
