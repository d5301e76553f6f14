// A scan of a Responses delta event's JSON text for its "type" and "delta", without a tree.
#include "delta_scan.hpp"

#include <cstdint>

namespace zintra_ridizirad::lm_invoker::openai_stream {

namespace {

// Nesting the scan follows before it leaves the text to the full parse.
constexpr int kMaxDepth = 64;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  char peek() const { return p_ == end_ ? '\0' : *p_; }

  // A JSON string at the cursor, decoded into `out` (when given). False for anything the strict
  // reader would refuse or read differently: control characters, bad escapes, a lone surrogate,
  // bytes that are not UTF-8.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (true) {
      const char* start = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (out) out->append(start, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* sequence = p_;
        if (!utf8_sequence()) return false;
        if (out) out->append(sequence, p_);
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          std::uint32_t code_point = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          if (out) append_utf8(*out, code_point);
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // Any JSON value (Python's json.loads acceptance: NaN, Infinity and -Infinity included).
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_ws();
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{': {
        ++p_;
        skip_ws();
        if (take('}')) return true;
        while (true) {
          skip_ws();
          if (!string(nullptr)) return false;
          skip_ws();
          if (!take(':') || !skip_value(depth + 1)) return false;
          skip_ws();
          if (take('}')) return true;
          if (!take(',')) return false;
        }
      }
      case '[': {
        ++p_;
        skip_ws();
        if (take(']')) return true;
        while (true) {
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      case 'N':
        return word("NaN");
      case 'I':
        return word("Infinity");
      default:
        return number();
    }
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    take('-');
    if (peek() == 'I') return word("Infinity");
    if (take('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong form, no surrogate).
  bool utf8_sequence() {
    const auto lead = static_cast<unsigned char>(*p_);
    int length = 0;
    std::uint32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    if (end_ - p_ < length) return false;
    for (int i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(p_[i]);
      if ((c & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (c & 0x3F);
    }
    if ((length == 3 && (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) ||
        (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)))
      return false;
    p_ += length;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<DeltaEvent> scan_delta_event(std::string_view data, std::initializer_list<std::string_view> delta_types) {
  Scanner scan(data);
  scan.skip_ws();
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string> type;
  std::optional<std::string> delta;
  std::string key;
  scan.skip_ws();
  if (scan.take('}')) return std::nullopt;
  while (true) {
    scan.skip_ws();
    key.clear();
    if (!scan.string(&key)) return std::nullopt;
    scan.skip_ws();
    if (!scan.take(':')) return std::nullopt;
    scan.skip_ws();
    if (key == "type" || key == "delta") {
      auto& slot = key == "type" ? type : delta;
      if (slot || scan.peek() != '"') return std::nullopt;
      slot.emplace();
      if (!scan.string(&*slot)) return std::nullopt;
    } else if (key == "error") {
      return std::nullopt;
    } else if (!scan.skip_value(1)) {
      return std::nullopt;
    }
    scan.skip_ws();
    if (scan.take('}')) break;
    if (!scan.take(',')) return std::nullopt;
  }
  scan.skip_ws();
  if (!scan.at_end() || !type || !delta) return std::nullopt;
  for (std::string_view candidate : delta_types)
    if (*type == candidate) return DeltaEvent{candidate, std::move(*delta)};
  return std::nullopt;
}

}  // namespace zintra_ridizirad::lm_invoker::openai_stream
