#include "zintra_clients/transport/sse.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/json_depth.hpp"

#include <algorithm>
#include <cstring>

namespace zintra_clients::transport {

namespace {

constexpr std::size_t npos = std::string::npos;
// In `next_lf_` while the scan is not valid: the unread bytes were already searched, up to
// `next_cr_` bytes past the cursor, and hold no line break. A line of many reads (one event
// holding a long text) is then searched once, not once per read: linear in its bytes.
constexpr std::size_t kSearchedTag = npos - 1;

// The index of the first `c` at or after `from`, or npos. memchr runs many bytes per cycle, where
// a loop testing each byte for both line-break characters runs one.
std::size_t find_byte(const ByteBuffer& s, char c, std::size_t from) {
  if (from >= s.size()) return npos;
  const void* found = std::memchr(s.data() + from, c, s.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - s.data()) : npos;
}

}  // namespace

zintra_core::Json SseEvent::json() const { return zintra_core::parse_json(data); }

SseParser::SseParser(SseParserOptions options) : options_(std::move(options)) {}

void SseParser::feed(std::string_view chunk) {
  append(chunk);
  SseEventView view;
  while (parse_event(view)) ready_.push_back(view.to_event());
}

SseEvent SseParser::pop_event() {
  SseEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

void SseParser::keep_unfinished_fields() {
  // The fields of an unfinished event point into the part of the buffer that is about to go.
  if (has_data_ && !data_in_store_) {
    data_store_.assign(data_.data(), data_.size());
    data_ = data_store_;
    data_in_store_ = true;
  }
  if (!event_type_.empty() && !event_in_store_) {
    event_store_.assign(event_type_.data(), event_type_.size());
    event_type_ = event_store_;
    event_in_store_ = true;
  }
}

ByteBuffer& SseParser::append_target() {
  keep_unfinished_fields();
  // The last search found no line break in what is left: the next one starts after it.
  // (Two appends without a parse between them keep what the first one knew.)
  std::size_t searched = 0;
  if (scan_valid_ && next_lf_ == npos && next_cr_ == npos) {
    searched = buf_.size() - pos_;
  } else if (!scan_valid_ && next_lf_ == kSearchedTag) {
    searched = next_cr_;
  }
  // Only an unfinished line (or events not yet asked for) stays.
  if (pos_ > 0) {
    buf_.erase_front(pos_);
    pos_ = 0;
  }
  scan_valid_ = false;
  next_lf_ = kSearchedTag;
  next_cr_ = searched;
  return buf_;
}

void SseParser::append(std::string_view bytes) {
  if (done_ || bytes.empty()) return;
  append_target().append(bytes.data(), bytes.size());
}

std::optional<SseEventView> SseParser::next_view() {
  if (!ready_.empty()) {
    current_ = pop_event();
    return SseEventView{current_.event, current_.data, current_.id, current_.retry};
  }
  SseEventView view;
  if (parse_event(view)) return view;
  return std::nullopt;
}

bool SseParser::parse_event(SseEventView& out) {
  const std::size_t n = buf_.size();
  const char* b = buf_.data();
  if (!scan_valid_) {
    const std::size_t from = next_lf_ == kSearchedTag ? std::min(n, pos_ + next_cr_) : pos_;
    next_lf_ = find_byte(buf_, '\n', from);
    next_cr_ = find_byte(buf_, '\r', from);
    scan_valid_ = true;
  }
  while (pos_ < n) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (b[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    // The next "\n" and the next "\r" are each searched for only once they lie behind the cursor,
    // so a stream whose lines end in one kind alone is still read in one pass.
    if (next_lf_ < pos_) next_lf_ = find_byte(buf_, '\n', pos_);
    if (next_cr_ < pos_) next_cr_ = find_byte(buf_, '\r', pos_);
    std::size_t j = std::min(next_lf_, next_cr_);
    if (j == npos) {
      // An unfinished line: it waits for more bytes, up to the cap.
      if (n - pos_ > options_.max_event_bytes) refuse("line");
      break;
    }
    if (j - pos_ > options_.max_event_bytes) refuse("line");
    std::string_view line(b + pos_, j - pos_);
    if (b[j] == '\r') {
      if (j + 1 < n) {
        if (b[j + 1] == '\n') ++j;
      } else {
        skip_lf_ = true;
      }
    }
    pos_ = j + 1;
    if (!bom_checked_) {
      bom_checked_ = true;
      if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    }
    if (line.empty()) {
      if (dispatch(out)) return true;
      if (done_) return false;
    } else {
      process_field(line);
    }
  }
  return false;
}

void SseParser::add_data(std::string_view value) {
  if (!has_data_) {
    data_ = value;
    data_in_store_ = false;
    has_data_ = true;
    return;
  }
  if (!data_in_store_) {
    data_store_.assign(data_.data(), data_.size());
    data_in_store_ = true;
  }
  if (data_store_.size() + 1 + value.size() > options_.max_event_bytes) refuse("event");
  data_store_ += '\n';
  data_store_.append(value.data(), value.size());
  data_ = data_store_;
}

void SseParser::refuse(const char* what) const {
  throw RemoteProtocolError("Server-sent " + std::string(what) + " longer than the limit of " +
                                std::to_string(options_.max_event_bytes) + " bytes",
                            source_method_, source_url_);
}

void SseParser::process_field(std::string_view line) {
  // Nearly every line of a stream is a data line: one compare finds it.
  if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
    has_fields_ = true;
    std::string_view value = line.substr(5);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    add_data(value);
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
    add_data(value);
  } else if (field == "event") {
    event_type_ = value;
    event_in_store_ = false;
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

bool SseParser::dispatch(SseEventView& out) {
  has_fields_ = false;
  const bool has_data = has_data_;
  const std::string_view event_type = event_type_;
  const std::string_view data = data_;
  const std::optional<std::int64_t> retry = event_retry_;
  // The stores are left as they are: the event handed out may point into them until the next call.
  event_type_ = {};
  data_ = {};
  has_data_ = false;
  event_in_store_ = false;
  data_in_store_ = false;
  event_retry_.reset();
  if (!has_data) return false;
  if (options_.done_sentinel && data == *options_.done_sentinel) {
    done_ = true;
    buf_.clear();
    pos_ = 0;
    scan_valid_ = false;
    next_lf_ = next_cr_ = 0;
    return false;
  }
  out.event = event_type.empty() ? std::string_view("message") : event_type;
  out.data = data;
  out.id = last_id_;
  out.retry = retry;
  return true;
}

}  // namespace zintra_clients::transport
