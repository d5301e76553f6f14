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

// The fields the format knows; every other name is a field it ignores.
enum class Field : unsigned char { data, event, id, retry, unknown };
constexpr std::array<std::pair<std::string_view, Field>, 4> kFields = {
    {{"data", Field::data}, {"event", Field::event}, {"id", Field::id}, {"retry", Field::retry}}};

// Unrolled, each compare is with a name of known length: no call per field.
[[gnu::always_inline]] inline Field field_of(std::string_view name) noexcept {
#pragma GCC unroll 4
  for (const auto& [known, field] : kFields)
    if (name == known) return field;
  return Field::unknown;
}

// Whether `start` is the start of a field name the format knows (or a whole one).
bool starts_field_name(std::string_view start) noexcept {
  return std::ranges::any_of(kFields, [start](const auto& known) { return known.first.starts_with(start); });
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

// What a line before the first field shows, judged on as much of it as has come.
enum class Shows : unsigned char {
  nothing_yet,    // an unfinished line that may still be anything a stream sends
  skipped,        // a blank line or a comment: free
  unknown_field,  // a field the format does not know: skipped, and counted
  field,          // a field it knows: the body is a stream
  no_stream,
  json,
};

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
    // Only a head of a body that is no stream is kept.
    const std::size_t room = options_.max_foreign_bytes - std::min(options_.max_foreign_bytes, buf_.size() - pos_);
    buf_.append(bytes.data(), std::min(room, bytes.size()));
    return;
  }
  append_target().append(bytes.data(), bytes.size());
}

void SseParser::keep_foreign() noexcept { buf_.truncate(pos_ + std::min(buf_.size() - pos_, options_.max_foreign_bytes)); }

// Kept from the line that showed it on, as it came, for the error that says what the body was.
bool SseParser::became_foreign() noexcept {
  skip_lf_ = false;
  keep_foreign();
  return false;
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
  if (opening_ != Opening::stream) [[unlikely]] {
    if (foreign()) return false;
    if (!bom_checked_) {
      // A byte-order mark opens the body at most once, and only whole: its first bytes alone
      // decide nothing yet.
      const std::string_view start = buf_.view().substr(pos_);
      if (start.size() < kBom.size() && kBom.starts_with(start)) return false;
      bom_checked_ = true;
      if (start.starts_with(kBom)) pos_ += kBom.size();
    }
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
        continue;
      }
    }
    if (next_break_ < pos_) next_break_ = find_line_break(buf_, pos_);
    const std::size_t j = next_break_;
    if (j == npos) {
      // An unfinished line: it waits for more bytes, up to the cap.
      if (opening_ == Opening::undecided && !judge_opening(std::string_view(b + pos_, n - pos_), false)) [[unlikely]]
        return became_foreign();
      if (n - pos_ > options_.max_event_bytes) refuse("line");
      break;
    }
    if (opening_ == Opening::undecided && !judge_opening(std::string_view(b + pos_, j - pos_), true)) [[unlikely]]
      return became_foreign();
    if (j - pos_ > options_.max_event_bytes) refuse("line");
    std::string_view line(b + pos_, j - pos_);
    std::size_t next = j + 1;
    if (b[j] == '\r') {
      if (next < n) {
        if (b[next] == '\n') ++next;
      } else {
        skip_lf_ = true;
      }
    }
    pos_ = next;
    if (line.empty()) {
      if (dispatch(out)) return true;
      if (done_) return false;
    } else {
      process_field(line);
    }
  }
  return false;
}

// Judges a line before the first field, whole (`ended`) or as much of it as has come, from where
// its judging stopped last time (opening_line_); false once the body is no event stream. Every
// outcome depends only on the bytes up to where it shows, so a body split anywhere is judged as
// it is whole. A line over the cap is judged on its bytes up to one past the cap, as the first read
// that goes past the cap would see it: what does not show in them, the cap refuses.
bool SseParser::judge_opening(std::string_view line, bool ended) {
  if (line.size() > options_.max_event_bytes) {
    line.remove_suffix(line.size() - options_.max_event_bytes - 1);
    ended = false;
  }
  const auto shows = [&]() -> Shows {
    if (line.empty()) return ended ? Shows::skipped : Shows::nothing_yet;
    OpeningLine& seen = opening_line_;
    // Bytes this line would add to the skipped fields: over the bound, the body is none.
    const auto over_bound = [&](std::size_t bytes) { return opening_bytes_ + bytes > kMaxSseOpeningBytes; };
    // Bytes of the line from seen.text to `to` that must be text: false when they are not, or
    // (an unfinished character at the end of what has come) not yet.
    const auto text_to = [&](std::size_t to) {
      const std::string_view part = line.substr(seen.text, to - seen.text);
      const std::size_t text = text_prefix(part);
      seen.text += text;
      return text == part.size() || (!ended && to == line.size() && may_end_a_character(part.substr(text)));
    };
    switch (line[0]) {
      case ':':
        return ended ? Shows::skipped : Shows::nothing_yet;
      case '<':
        return Shows::no_stream;
      case '{':
      case '[':
        return Shows::json;
      case ' ':
      case '\t': {
        // No field name starts so: JSON (after the spaces), else prose.
        const std::size_t lead = line.find_first_not_of(" \t", seen.text);
        if (lead == std::string_view::npos) {
          seen.text = line.size();
          return ended || over_bound(line.size()) ? Shows::no_stream : Shows::nothing_yet;
        }
        if (over_bound(lead)) return Shows::no_stream;
        return line[lead] == '{' || line[lead] == '[' ? Shows::json : Shows::no_stream;
      }
      default:
        break;
    }
    if (seen.colon == std::string_view::npos) {
      std::size_t end = seen.text;
      while (end < line.size() && line[end] != ':') {
        if (never_in_a_name(static_cast<unsigned char>(line[end]))) return Shows::no_stream;
        ++end;
      }
      if (!text_to(end)) return Shows::no_stream;
      if (end == line.size()) {
        // No colon (yet): a field name alone, or a word no stream sends. Only the start of a name
        // the format knows is free while it lasts.
        if (ended) return field_of(line) == Field::unknown ? Shows::no_stream : Shows::field;
        return starts_field_name(line) || !over_bound(line.size()) ? Shows::nothing_yet : Shows::no_stream;
      }
      if (field_of(line.substr(0, end)) != Field::unknown) return Shows::field;
      seen.colon = end;
      seen.text = end + 1;
    }
    // A field the format does not know, skipped while its value is text.
    if (!text_to(line.size()) || over_bound(line.size())) return Shows::no_stream;
    return ended ? Shows::unknown_field : Shows::nothing_yet;
  };
  switch (shows()) {
    case Shows::nothing_yet:
      return true;
    case Shows::unknown_field:
      opening_bytes_ += line.size() + 1;
      opening_line_ = {};
      return true;
    case Shows::skipped:
      opening_line_ = {};
      return true;
    case Shows::field:
      opening_ = Opening::stream;
      opening_line_ = {};
      return true;
    case Shows::no_stream:
      opening_ = Opening::foreign;
      return false;
    case Shows::json:
      opening_ = Opening::foreign;
      foreign_json_ = true;
      return false;
  }
  return true;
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
  static_assert(kFields[0].second == Field::data);
  constexpr std::string_view kData = kFields[0].first;
  if (line.size() > kData.size() && line[kData.size()] == ':' && line.starts_with(kData)) {
    has_fields_ = true;
    std::string_view value(line.data() + kData.size() + 1, line.size() - kData.size() - 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    add_data(value);
    return;
  }
  if (line[0] == ':') return;  // comment
  std::string_view name = line;
  std::string_view value;
  const void* colon = std::memchr(line.data(), ':', line.size());
  if (colon != nullptr) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(colon) - line.data());
    name = std::string_view(line.data(), at);
    value = std::string_view(line.data() + at + 1, line.size() - at - 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  has_fields_ = true;
  switch (field_of(name)) {
    case Field::data:
      add_data(value);
      break;
    case Field::event:
      event_type_ = value;
      event_in_store_ = false;
      break;
    case Field::id:
      if (value.find('\0') == std::string_view::npos) last_id_.assign(value.data(), value.size());
      break;
    case Field::retry:
      if (!value.empty() && value.size() <= 18 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t v = 0;
        for (char c : value) v = v * 10 + (c - '0');
        event_retry_ = v;
        retry_ = v;
      }
      break;
    case Field::unknown:
      break;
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
