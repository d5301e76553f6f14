#pragma once
// A forward reader of JSON text that builds no tree, for hot paths that need a few fields of small
// documents of a known shape (the events of a model's stream: a few hundred bytes each, thousands a
// second, of which a reader wants one text).
//
// It accepts only text that `json_loads` reads the same way, and answers false for anything else:
// malformed text, but also what it does not take upon itself (a lone surrogate escape, nesting
// deeper than kMaxDepth). A false answer means "read this text with json_loads", which reads it as
// Python's json.loads does or raises its error. So a caller scans the shapes it knows, and hands
// every other document to the full reader:
//
//   JsonScanner scan(data);
//   std::string text;
//   bool plain = scan.object([&](std::string_view key) {
//     if (key == "text") return scan.string(&text);
//     return key == "id" && scan.skip_value();
//   }) && scan.at_end();
//   if (!plain) { Json event = json_loads(data); ... }
#include <cstdint>
#include <string>
#include <string_view>

namespace zintra_core::text {

class JsonScanner {
 public:
  // Nesting the scanner follows before it answers false.
  static constexpr int kMaxDepth = 64;
  // Python's limit on the digits of an integer read from text.
  static constexpr int kMaxIntegerDigits = 4300;

  explicit JsonScanner(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

  // Whitespace as JSON has it (space, tab, line feed, carriage return). Inlined into every step
  // (compact text has none: one comparison); a call per step would cost more than the step.
  [[gnu::always_inline]] void skip_ws() noexcept {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Only whitespace is left.
  bool at_end() noexcept {
    skip_ws();
    return p_ == end_;
  }
  // The next character after whitespace, '\0' at the end; the cursor stays on it.
  [[gnu::always_inline]] char peek() noexcept {
    skip_ws();
    return p_ == end_ ? '\0' : *p_;
  }
  // Takes `c` after whitespace; false (nothing taken) when another character comes.
  [[gnu::always_inline]] bool take(char c) noexcept {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string, decoded and appended to `out` when one is given.
  bool string(std::string* out = nullptr);
  // A string as a view: of the text itself when it holds no escape and no multi-byte character
  // (no copy), else of its decoded form in `buffer`. The plain string (every key, most values) is
  // read here, inline: a call per key cost more than finding its end.
  [[gnu::always_inline]] bool string(std::string_view& out, std::string& buffer) {
    skip_ws();
    if (p_ != end_ && *p_ == '"') {
      const char* start = p_ + 1;
      const char* stop = plain_end(start, end_);
      if (stop != end_ && *stop == '"') {
        out = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
        return true;
      }
    }
    return decoded_string(out, buffer);
  }
  // The literal null.
  bool null() noexcept {
    skip_ws();
    return word("null");
  }
  // A number written as a plain integer (no fraction, no exponent) of at most 18 digits.
  bool integer(std::int64_t& out) noexcept;
  // Any value, read and dropped (NaN, Infinity and -Infinity included, as json_loads takes them).
  // The members a reader skips are mostly plain strings and literals: those inline, the rest in
  // skip_other.
  [[gnu::always_inline]] bool skip_value(int depth = 0) noexcept {
    skip_ws();
    if (p_ != end_ && depth <= kMaxDepth) {
      switch (*p_) {
        case '"': {
          const char* stop = plain_end(p_ + 1, end_);
          if (stop != end_ && *stop == '"') {
            p_ = stop + 1;
            return true;
          }
          break;
        }
        case 'n':
          return word("null");
        case 't':
          return word("true");
        case 'f':
          return word("false");
        default:
          break;
      }
    }
    return skip_other(depth);
  }
  // The same, its text (without the whitespace around it) handed out as a view, to be read whole
  // later by json_loads when it is needed.
  bool value_text(std::string_view& out, int depth = 0) noexcept {
    skip_ws();
    const char* start = p_;
    if (!skip_value(depth)) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // The members of the object at the cursor, in order: `member(std::string_view key)` is called
  // with the cursor on the member's value, must read that value and returns whether it did. False
  // for malformed text, a key the scanner does not decode, or a `member` that answered false.
  // Repeated keys are handed over as they come (json_loads keeps the last): a caller for which
  // that matters refuses them.
  template <class F>
  bool object(F&& member, int depth = 0) {
    if (depth > kMaxDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string buffer;
    std::string_view key;
    while (true) {
      if (!string(key, buffer) || !take(':')) return false;
      skip_ws();
      if (!member(key)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  // The elements of the array at the cursor: `element()` is called with the cursor on each one.
  template <class F>
  bool array(F&& element, int depth = 0) {
    if (depth > kMaxDepth || !take('[')) return false;
    if (take(']')) return true;
    while (true) {
      skip_ws();
      if (!element()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

 private:
  // `w` at the cursor, taken. The literals are compared inline (a constant length and bytes).
  [[gnu::always_inline]] bool word(std::string_view w) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // The end of the plain run at `p` (no quote, backslash, control byte or byte of a multi-byte
  // sequence).
  static const char* plain_end(const char* p, const char* end) noexcept;
  bool decoded_string(std::string_view& out, std::string& buffer);
  bool skip_other(int depth) noexcept;
  bool digits() noexcept;
  bool number() noexcept;
  bool hex4(std::uint32_t& value) noexcept;
  bool utf8_sequence() noexcept;

  const char* p_;
  const char* end_;
};

}  // namespace zintra_core::text
