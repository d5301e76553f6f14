/*
 * Reads JSON text leniently: json_loads gets the first try, and text it rejects goes to a
 * recursive-descent pass that starts at the first opening bracket. That pass moves one cursor, i_,
 * which a parse method leaves just past what it took, so the caller can go on from there. open_
 * holds the containers being read; it bounds the depth and decides whether a mismatched closer
 * ends the current container or is skipped. Text after the repaired value is not looked at.
 */
#include "zintra_core/text/json_repair.hpp"
#include "json_text_support.hpp"
#include "zintra_core/text/utf8_valid.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_core::text {
namespace {

using detail::append_utf8;
using detail::c_locale_strtod;
using detail::hex4_at;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

class Repairer {
 public:
  explicit Repairer(std::string_view text) : s_(text) {}

  Json value_at(std::size_t pos) {
    i_ = pos;
    return value();
  }

 private:
  bool eof() const { return i_ >= s_.size(); }

  // Whitespace and comments.
  void skip() {
    while (!eof()) {
      const char c = s_[i_];
      if (is_space(c)) {
        ++i_;
      } else if (c == '#' || s_.substr(i_, 2) == "//") {
        while (!eof() && s_[i_] != '\n') ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        const auto end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // Whether an outer open container is closed by `closer`.
  bool closes_outer(char closer) const {
    const char opener = closer == '}' ? '{' : '[';
    // The bound leaves out the last entry, the container that is asking.
    for (std::size_t k = 0; k + 1 < open_.size(); ++k) {
      if (open_[k] == opener) return true;
    }
    return false;
  }

  void enter(char opener) {
    // Checked before the push and before the bracket is consumed. The error passes through
    // json_repair_loads to its caller, since the repair runs outside its try block.
    if (open_.size() >= json_loads_max_depth) {
      throw exceptions::RecursionError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                                     (opener == '{' ? "object" : "array") + " from a unicode string");
    }
    open_.push_back(opener);
    ++i_;
  }

  Json value() {
    skip();
    if (eof()) return "";
    const char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"' || c == '\'') return string(c);
    if (is_digit(c) || c == '-' || c == '+' || c == '.') {
      // number() moves i_ only when it succeeds, so a refused text such as "12px" is read again
      // from its first character as a bare word.
      if (auto number = this->number()) return *number;
    }
    if (is_word(c)) {
      std::size_t end = i_;
      while (end < s_.size() && is_word(s_[end])) ++end;
      const std::string_view word = s_.substr(i_, end - i_);
      struct Literal {
        std::string_view word;
        Json value;
      };
      static const Literal literals[] = {
          {"true", true},    {"True", true},   {"false", false},       {"False", false},
          {"null", nullptr}, {"None", nullptr}, {"NaN", std::nan("")}, {"Infinity", HUGE_VAL}};
      for (const auto& literal : literals) {
        // A literal counts only when it is the whole value: "true," gives true, but "true story"
        // stays the string "true story".
        if (literal.word == word && !continues_word(end)) {
          i_ = end;
          return literal.value;
        }
      }
    }
    return bare_word();
  }

  // Whether the text at `end` goes on as part of the same bare word.
  bool continues_word(std::size_t end) const {
    std::size_t k = end;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    if (k >= s_.size()) return false;
    const char c = s_[k];
    return !(c == ',' || c == '}' || c == ']' || c == ':' || c == '\n' || c == '\r' || c == '#' || c == '/');
  }

  // Text up to the next ",", "}", "]" or line break, trimmed.
  Json bare_word() {
    const std::size_t start = i_;
    while (!eof() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
    std::size_t end = i_;
    while (end > start && is_space(s_[end - 1])) --end;
    return std::string(s_.substr(start, end - start));
  }

  std::optional<Json> number() {
    std::size_t k = i_;
    bool negative = false;
    // A plus sign is stepped over and never reaches the digit text built below, because
    // std::from_chars does not accept one.
    if (s_[k] == '-' || s_[k] == '+') negative = s_[k++] == '-';
    if (negative && s_.substr(k, 8) == "Infinity" && !continues_word(k + 8)) {
      i_ = k + 8;
      return Json(-HUGE_VAL);
    }
    const std::size_t int_start = k;
    while (k < s_.size() && is_digit(s_[k])) ++k;
    const std::size_t int_digits = k - int_start;
    bool is_float = false;
    std::size_t frac_digits = 0;
    if (k < s_.size() && s_[k] == '.') {
      is_float = true;
      ++k;
      const std::size_t frac_start = k;
      while (k < s_.size() && is_digit(s_[k])) ++k;
      frac_digits = k - frac_start;
    }
    // A digit on either side of the point is enough, so ".5" and "5." are numbers, while "-" or
    // "." alone is not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '-' || s_[e] == '+')) ++e;
      // An exponent is taken only with at least one digit. For "1e", k stays on the "e", and the
      // word check below refuses the number.
      if (e < s_.size() && is_digit(s_[e])) {
        while (e < s_.size() && is_digit(s_[e])) ++e;
        k = e;
        is_float = true;
      }
    }
    if (k < s_.size() && (is_word(s_[k]) || s_[k] == '.')) return std::nullopt;  // "12px" is a word
    std::string text = negative ? "-" : "";
    text.append(s_.substr(int_start, k - int_start));
    i_ = k;
    if (!is_float) {
      // Integers take the narrowest fit: 9223372036854775807 is signed, 9223372036854775808 is
      // unsigned, and 18446744073709551616 overflows both and becomes a double. A negative number
      // too large for the signed type also ends as a double, as the unsigned parse rejects the
      // minus sign.
      std::int64_t signed_value = 0;
      if (auto r = std::from_chars(text.data(), text.data() + text.size(), signed_value); r.ec == std::errc()) {
        return Json(signed_value);
      }
      std::uint64_t unsigned_value = 0;
      if (auto r = std::from_chars(text.data(), text.data() + text.size(), unsigned_value); r.ec == std::errc()) {
        return Json(unsigned_value);
      }
    }
    return Json(c_locale_strtod(text));
  }

  // Whether the quote at `at` closes its string: it is followed, after whitespace, by a
  // delimiter or the end of the text, or by anything on a later line.
  bool closes_string(std::size_t at) const {
    // In "say "hi" now", the quotes around hi are followed by a letter and stay in the text; the
    // last one, before a comma or the end, closes the string.
    bool line_break = false;
    std::size_t k = at + 1;
    for (; k < s_.size() && is_space(s_[k]); ++k) line_break = line_break || s_[k] == '\n' || s_[k] == '\r';
    if (k >= s_.size() || line_break) return true;
    const char c = s_[k];
    return c == ',' || c == ':' || c == '}' || c == ']' || c == '#' || c == '/';
  }

  long hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    return hex4_at(s_, at);
  }

  // A key ends at its first closing quote; a value's quote must also look like an end.
  std::string string(char quote, bool key = false) {
    ++i_;
    std::string out;
    // A string that is never closed runs to the end of the text and is returned as far as it got.
    while (!eof()) {
      const char c = s_[i_];
      if (c == quote && (key || closes_string(i_))) {
        ++i_;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      // A backslash that is the last character is dropped.
      if (i_ + 1 >= s_.size()) {
        ++i_;
        break;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': case '\\': case '/': case '\'': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          long cp = hex4(i_);
          if (cp < 0) {
            // Without four hex digits the two characters are kept as text, and reading goes on
            // right after them.
            out += "\\u";
            break;
          }
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const long low = hex4(i_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          // An unpaired surrogate has no valid UTF-8 form, so it is replaced.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, static_cast<std::uint32_t>(cp));
          break;
        }
        default:
          out += '\\';
          out += e;
      }
    }
    return out;
  }

  Json key_text() {
    const char c = s_[i_];
    if (c == '"' || c == '\'') return string(c, true);
    // At a ":" this yields an empty key and consumes nothing; object() then steps over the colon,
    // so its loop still advances.
    const std::size_t start = i_;
    while (!eof() && s_[i_] != ':' && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != '\n') ++i_;
    std::size_t end = i_;
    while (end > start && is_space(s_[end - 1])) --end;
    return std::string(s_.substr(start, end - start));
  }

  Json object() {
    enter('{');
    Json result = Json::object();
    while (true) {
      skip();
      // End of text closes every open level in turn, so {"a": [1, 2 gives {"a": [1, 2]}.
      if (eof()) break;
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        break;
      }
      if (c == ']') {
        // The closer is left unread for the outer array to consume. In [{"a": 1] the object ends
        // at "]" and the array takes it; in {"a": 1]} no array is open, so "]" is skipped.
        if (closes_outer(']')) break;
        ++i_;  // a stray closer
        continue;
      }
      if (c == ',') {
        ++i_;
        continue;
      }
      std::string key = key_text().get<std::string>();
      skip();
      // The colon is optional: {"a" 1} reads the same as {"a": 1}.
      if (!eof() && s_[i_] == ':') ++i_;
      skip();
      if (eof() || s_[i_] == ',' || s_[i_] == '}' || s_[i_] == ']') {
        // A key without a value, as in {"a":, "b": 1}, gets an empty string. A repeated key keeps
        // its last value.
        result[key] = "";
      } else {
        result[key] = value();
      }
    }
    open_.pop_back();
    return result;
  }

  Json array() {
    enter('[');
    Json result = Json::array();
    while (true) {
      skip();
      if (eof()) break;
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if (c == '}') {
        // Mirrors object(): in {"a": [1, 2} the array ends here and the object consumes the brace.
        if (closes_outer('}')) break;
        ++i_;
        continue;
      }
      // Commas are skipped rather than required, so [1,,2,] and [1 2] both give two elements.
      if (c == ',') {
        ++i_;
        continue;
      }
      result.push_back(value());
    }
    open_.pop_back();
    return result;
  }

  // A view only: the text must outlive the Repairer.
  std::string_view s_;
  std::size_t i_ = 0;
  // Opening brackets of the containers being read, innermost last.
  std::vector<char> open_;
};

}  // namespace

Json json_repair_loads(std::string_view text) {
  // Declared outside the try block because text may be pointed at it and is still read by the
  // repair below.
  std::string sanitized;
  try {
    return json_loads(text);
  } catch (const exceptions::UnicodeError&) {
    // Bytes that are not UTF-8 become U+FFFD; then the text is read as any other.
    sanitized = valid_utf8(text);
    text = sanitized;
    try {
      return json_loads(text);
    } catch (const exceptions::ValueError&) {
    }
  } catch (const exceptions::ValueError&) {
    // not well formed: repaired below
  }
  // Prose before the first bracket is ignored. Rejected text with no bracket at all gives an empty
  // string.
  const std::size_t start = text.find_first_of("{[");
  if (start == std::string_view::npos) return "";
  return Repairer(text).value_at(start);
}

}  // namespace zintra_core::text
