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
constexpr std::string_view kBom = "\xEF\xBB\xBF";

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

// How much of `bytes` is text: valid UTF-8 without a control byte but the tab.
std::size_t text_prefix(std::string_view bytes) noexcept {
  const std::size_t valid = zintra_core::text::valid_utf8_prefix(bytes);
  const auto control = std::find_if(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(valid), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
  return static_cast<std::size_t>(control - bytes.begin());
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

// What no field name holds: prose around a colon (a space, a quote, an angle bracket) or a
// control byte.
bool never_in_a_name(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '"' || c == '<' || c == '>' || c < 0x20 || c == 0x7F;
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
  if (foreign()) [[unlikely]] {
    append_foreign(bytes);
    return;
  }
  append_target().append(bytes.data(), bytes.size());
}

// Only a head of a body that is no stream is kept; its lines are still measured against the cap.
void SseParser::append_foreign(std::string_view bytes) {
  note_foreign_lines(bytes);
  const std::size_t room = options_.max_foreign_bytes - std::min(options_.max_foreign_bytes, buf_.size() - pos_);
  buf_.append(bytes.data(), std::min(room, bytes.size()));
  foreign_kept_ = buf_.size() - pos_;
}

void SseParser::note_foreign_lines(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (true) {
    const char* line_end = find_break(p, end);
    foreign_line_ += static_cast<std::size_t>(line_end - p);
    if (foreign_line_ > options_.max_event_bytes) foreign_over_cap_ = true;
    if (line_end == end) return;
    foreign_line_ = 0;
    p = line_end + 1;
  }
}

void SseParser::keep_foreign() noexcept {
  const std::size_t from = pos_ + foreign_kept_;
  note_foreign_lines(std::string_view(buf_.data() + from, buf_.size() - from));
  buf_.truncate(pos_ + std::min(buf_.size() - pos_, options_.max_foreign_bytes));
  foreign_kept_ = buf_.size() - pos_;
}

void SseParser::became_foreign(std::size_t at) {
  pos_ = at;
  skip_lf_ = false;
  foreign_kept_ = 0;
  foreign_line_ = 0;
  keep_foreign();
  if (foreign_over_cap_) refuse("line");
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
  if (foreign()) [[unlikely]] {
    if (foreign_over_cap_) refuse("line");
    return false;
  }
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
        if (opening_ == Opening::undecided) ++opening_bytes_;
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
        // Only the whole mark is dropped: its first bytes alone decide nothing yet.
        if (!bom_checked_ && kBom.starts_with(start)) break;
        if (!bom_checked_ && start.starts_with(kBom)) start.remove_prefix(kBom.size());
        // At the end of the body the line has ended, unless it is cut inside a field name it knows
        // ("dat": the stream was cut).
        const bool ended = body_ended_ && (start[0] == ':' || !starts_field_name(start));
        if (!decide_opening(start, ended)) became_foreign(static_cast<std::size_t>(start.data() - b));
      }
      break;
    }
    if (j - pos_ > options_.max_event_bytes) refuse("line");
    const std::size_t line_start = pos_;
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
      if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    }
    if (opening_ == Opening::undecided) [[unlikely]] {
      if (!line.empty() && !decide_opening(line, true)) {
        // Kept from this line on, as it came, for the error that says what the body was.
        became_foreign(static_cast<std::size_t>(line.data() - b));
        return false;
      }
      if (opening_ == Opening::undecided) opening_bytes_ += pos_ - line_start;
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


bool SseParser::refuse_opening(bool json) {
  opening_ = json ? Opening::json : Opening::page;
  opening_checked_ = 0;
  opening_colon_ = 0;
  return false;
}

// Called for each line before the first field that is not blank, whole or (`finished` false) as
// much of it as has come, until it decides; false once it shows the body is no event stream.
// opening_checked_ and opening_colon_ carry what an unfinished line has shown so far.
bool SseParser::decide_opening(std::string_view line, bool finished) {
  if (opening_bytes_ > kMaxSseOpeningBytes) return refuse_opening(false);
  // A line the format ignores, so far or whole.
  const auto ignored = [&](std::size_t checked) {
    if (opening_bytes_ + line.size() > kMaxSseOpeningBytes) return refuse_opening(false);
    opening_checked_ = finished ? 0 : checked;
    if (finished) opening_colon_ = 0;
    return true;
  };
  // A field it knows: the body is a stream.
  const auto stream = [&] {
    opening_ = Opening::stream;
    opening_checked_ = 0;
    return true;
  };
  // Bytes of the line from `from` on that must be text; false when they are not, or (an
  // unfinished character at the end of what has come) not yet.
  const auto text_from = [&](std::size_t from, std::size_t to, std::size_t& checked) {
    const std::string_view part = line.substr(from, to - from);
    const std::size_t text = text_prefix(part);
    checked = from + text;
    return text == part.size() || (!finished && to == line.size() && may_end_a_character(part.substr(text)));
  };
  const char first = line[0];
  if (first == ':') return ignored(0);
  if (first == '{' || first == '[' || first == ' ' || first == '\t') {
    // No field name starts so: JSON in the stream's place (after any spaces), else prose.
    const std::size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string_view::npos && !finished) return ignored(0);
    return refuse_opening(lead != std::string_view::npos && (line[lead] == '{' || line[lead] == '['));
  }
  std::size_t checked = opening_checked_;
  if (opening_colon_ == 0) {
    std::size_t end = checked;
    while (end < line.size() && line[end] != ':') {
      if (never_in_a_name(static_cast<unsigned char>(line[end]))) return refuse_opening(false);
      ++end;
    }
    if (!text_from(checked, end, checked)) return refuse_opening(false);
    if (end == line.size()) {
      // No colon (yet): a bare field name, or a word no stream sends.
      if (!finished) return ignored(checked);
      return is_field_name(line) ? stream() : refuse_opening(false);
    }
    if (is_field_name(line.substr(0, end))) return stream();
    opening_colon_ = end;
    checked = end + 1;
  }
  // A field the format does not know, ignored while its value is text.
  if (!text_from(checked, line.size(), checked)) return refuse_opening(false);
  return ignored(checked);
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
