#include "zintra_clients/transport/sse.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/utf8_valid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zintra_clients::transport {

namespace {

constexpr std::size_t npos = std::string::npos;

// The first "\n" or "\r" in [p, end), or end: both searched for in one pass, 32 bytes a step
// where the processor has AVX2 (chosen once, at load), else 16.
const char* find_break_sse2(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr))));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  for (; p != end; ++p)
    if (*p == '\n' || *p == '\r') break;
  return p;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* find_break_avx2(const char* p, const char* end) noexcept {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  // Two vectors a step on a long line: one test of their union, then the exact place.
  for (; end - p >= 64; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i hits_a = _mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(a, cr));
    const __m256i hits_b = _mm256_or_si256(_mm256_cmpeq_epi8(b, lf), _mm256_cmpeq_epi8(b, cr));
    if (_mm256_testz_si256(_mm256_or_si256(hits_a, hits_b), _mm256_or_si256(hits_a, hits_b))) continue;
    const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits_a)) |
                               (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hits_b))} << 32);
    return p + __builtin_ctzll(mask);
  }
  for (; end - p >= 32; p += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(a, cr))));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  return find_break_sse2(p, end);
}
#endif

using FindBreak = const char* (*)(const char*, const char*) noexcept;
FindBreak choose_find_break() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return find_break_avx2;
#endif
  return find_break_sse2;
}
const FindBreak find_break = choose_find_break();

// The index of the first line break at or after `from`, or npos.
std::size_t find_line_break(const ByteBuffer& s, std::size_t from) noexcept {
  if (from >= s.size()) return npos;
  const char* end = s.data() + s.size();
  const char* found = find_break(s.data() + from, end);
  return found == end ? npos : static_cast<std::size_t>(found - s.data());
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
  // The last search found no line break in what is left: the next one starts after it, so a line
  // of many reads (one event holding a long text) is searched once, not once per read: linear in
  // its bytes. (Two appends without a parse between them keep what the first one knew.)
  if (scan_valid_) searched_ = next_break_ == npos ? buf_.size() - pos_ : 0;
  // Only an unfinished line (or events not yet asked for) stays.
  if (pos_ > 0) {
    buf_.erase_front(pos_);
    pos_ = 0;
  }
  scan_valid_ = false;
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
  if (opening_ == Opening::foreign) return false;
  const std::size_t n = buf_.size();
  const char* b = buf_.data();
  if (!scan_valid_) {
    next_break_ = find_line_break(buf_, std::min(n, pos_ + searched_));
    searched_ = 0;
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
    if (next_break_ < pos_) next_break_ = find_line_break(buf_, pos_);
    std::size_t j = next_break_;
    if (j == npos) {
      // An unfinished line: it waits for more bytes, up to the cap.
      if (n - pos_ > options_.max_event_bytes) refuse("line");
      if (opening_ == Opening::undecided) [[unlikely]] {
        std::string_view start(b + pos_, n - pos_);
        constexpr std::string_view kBom = "\xEF\xBB\xBF";
        // Only the whole mark is dropped: its first bytes alone decide nothing yet.
        if (!bom_checked_ && kBom.starts_with(start)) break;
        if (!bom_checked_ && start.starts_with(kBom)) start.remove_prefix(3);
        if (!decide_opening(start, false)) pos_ = static_cast<std::size_t>(start.data() - b);
      }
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
    if (opening_ != Opening::stream && !line.empty()) [[unlikely]] {
      if (!decide_opening(line, true)) {
        // Kept from this line on, as it came, for the error that says what the body was.
        pos_ = static_cast<std::size_t>(line.data() - b);
        skip_lf_ = false;
        return false;
      }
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

namespace {

// The fields the format knows.
constexpr std::array<std::string_view, 4> kFieldNames = {"data", "event", "id", "retry"};

bool is_field_name(std::string_view name) noexcept {
  return std::ranges::find(kFieldNames, name) != kFieldNames.end();
}

// Whether `start` is the start of a field name (or a whole one).
bool starts_field_name(std::string_view start) noexcept {
  return std::ranges::any_of(kFieldNames, [start](std::string_view name) { return name.starts_with(start); });
}

// Whether the bytes left after the valid start of a text can still become a character: a lead
// byte and fewer continuation bytes than it announces.
bool may_end_a_character(std::string_view tail) noexcept {
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || tail.size() >= length) return false;
  for (std::size_t i = 1; i < tail.size(); ++i)
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

// Called for the first line that is not blank, whole or (`finished` false) as much of it as has
// come, until it decides; false once it shows the body is no event stream.
bool SseParser::decide_opening(std::string_view line, bool finished) {
  if (line[0] == ':') {
    // A comment is of the format while it is text: random bytes may start with ":" too.
    const std::string_view rest = line.substr(opening_checked_);
    const std::size_t valid = zintra_core::text::valid_utf8_prefix(rest);
    opening_checked_ += valid;
    const std::string_view tail = rest.substr(valid);
    if (tail.empty() || (!finished && may_end_a_character(tail))) {
      if (finished) opening_ = Opening::stream;
      return true;
    }
    opening_ = Opening::foreign;
    return false;
  }
  // Field names are short: a colon past them ends a name of no field the format knows.
  const std::size_t colon = line.substr(0, 6).find(':');
  bool stream = false;
  if (colon != std::string_view::npos) {
    stream = is_field_name(line.substr(0, colon));
  } else if (finished) {
    stream = is_field_name(line);
  } else if (starts_field_name(line)) {
    return true;
  }
  opening_ = stream ? Opening::stream : Opening::foreign;
  return stream;
}

void SseParser::process_field(std::string_view line) {
  // Nearly every line of a stream is a data line: one compare finds it.
  if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
    has_fields_ = true;
    std::string_view value(line.data() + 5, line.size() - 5);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    add_data(value);
    return;
  }
  if (line[0] == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // In bounds by the search: views made directly, with no range check of substr's.
    field = std::string_view(line.data(), colon);
    value = std::string_view(line.data() + colon + 1, line.size() - colon - 1);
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
    searched_ = 0;
    return false;
  }
  out.event = event_type.empty() ? std::string_view("message") : event_type;
  out.data = data;
  out.id = last_id_;
  out.retry = retry;
  return true;
}

}  // namespace zintra_clients::transport
