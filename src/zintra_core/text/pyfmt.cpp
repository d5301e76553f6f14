#include "zintra_core/text/pyfmt.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/utf8_sequence.hpp"

namespace zintra_core::pyfmt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one code point at `pos`. Invalid bytes decode one at a time to U+DC80+byte, which is
// exactly what Python's "surrogateescape" error handler yields for every byte of an invalid run.
// `valid` tells the two apart (a real U+DCxx cannot come from valid UTF-8).
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

// The lead byte's sequence length and how many of the bytes after it are valid continuations
// (second-byte ranges exclude overlongs, UTF-16 surrogates and code points above U+10FFFF).
struct LeadScan {
  std::size_t need = 0;   // continuation bytes the lead byte asks for; 0 for an invalid lead
  std::size_t valid = 0;  // continuation bytes present and valid
  char32_t cp = 0;
};

LeadScan scan_lead(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  LeadScan r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    r.need = 1;
    r.cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    r.need = 2;
    r.cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    r.need = 3;
    r.cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return r;
  }
  for (std::size_t i = 1; i <= r.need && pos + i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    r.cp = (r.cp << 6) | (b & 0x3F);
    ++r.valid;
  }
  return r;
}

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  const LeadScan scan = scan_lead(s, pos);
  if (scan.need == 0 || scan.valid < scan.need) return {static_cast<char32_t>(0xDC00 + b0), 1, false};
  return {scan.cp, scan.need + 1, true};
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// str.isprintable() of one code point. Python's table is Unicode 14.0 (CPython 3.11); ICU may
// know a later version, so code points assigned after 14.0 count as unassigned (Cn) here.
bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  const auto c = static_cast<UChar32>(cp);
  UVersionInfo age;
  u_charAge(c, age);
  if (age[0] > 14) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Python's Py_UNICODE_ISSPACE (bidirectional class WS, B or S, or category Zs); the set has been
// stable across the Unicode versions Python uses.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// One byte of a str's or a bytes' repr (from 0x80 up only a bytes' has): the quote, the backslash,
// tab, newline and carriage return escaped, the other control bytes and those from 0x7F up in hex.
void repr_byte_into(std::string& out, unsigned char b, char quote) {
  const char ch = static_cast<char>(b);
  if (ch == quote || ch == '\\') {
    out += '\\';
    out += ch;
  } else if (ch == '\t') {
    out += "\\t";
  } else if (ch == '\n') {
    out += "\\n";
  } else if (ch == '\r') {
    out += "\\r";
  } else if (b < 0x20 || b >= 0x7F) {
    out += "\\x";
    append_hex(out, b, 2);
  } else {
    out += ch;
  }
}

void repr_into(std::string& out, std::string_view text) {
  // Quote choice: single quotes unless the text has a single quote and no double quote.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out += quote;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    const char32_t cp = d.cp;
    if (cp < 0x80 && d.valid) {
      repr_byte_into(out, static_cast<unsigned char>(cp), quote);
    } else if (d.valid && is_printable(cp)) {
      out.append(text.substr(pos, d.length));
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    pos += d.length;
  }
  out += quote;
}

void float_repr_into(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form ("d.ddde±xx"), then laid out as Python's 'r'
  // format does: positional when -4 <= exponent < 16, scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  {
    auto exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out += '-';
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  }
}

// An integer as repr and json.dumps write it (the two are the same for integers).
void integer_into(std::string& out, const Json& value) {
  out += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                    : std::to_string(value.get<std::int64_t>());
}

void json_repr_into(std::string& out, const Json& value, std::size_t depth = 0) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      integer_into(out, value);
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_float:
      float_repr_into(out, value.get<double>());
      break;
    case Json::value_t::string:
      repr_into(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      const auto& bin = value.get_binary();
      out += bytes_repr(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      break;
    }
    case Json::value_t::array: {
      if (++depth > MAX_JSON_WRITE_DEPTH)
        throw RecursionError("maximum recursion depth exceeded while getting the repr of an object");
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        json_repr_into(out, item, depth);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (++depth > MAX_JSON_WRITE_DEPTH)
        throw RecursionError("maximum recursion depth exceeded while getting the repr of an object");
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, key);
        out += ": ";
        json_repr_into(out, item, depth);
      }
      out += '}';
      break;
    }
  }
}

// json.dumps string encoding (py_encode_basestring / py_encode_basestring_ascii). Bytes that are
// not UTF-8 are written as the \udcXX escapes of their surrogate-escaped form, so the output stays
// valid UTF-8 either way.
void json_string_into(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    const char32_t cp = d.cp;
    if (d.valid && cp < 0x80) {
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (cp < 0x20 || (cp == 0x7F && ensure_ascii)) {
            out += "\\u";
            append_hex(out, cp, 4);
          } else {
            out += static_cast<char>(cp);
          }
      }
    } else if (!d.valid) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else if (!ensure_ascii) {
      out.append(text.substr(pos, d.length));
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      const char32_t v = cp - 0x10000;
      out += "\\u";
      append_hex(out, 0xD800 | (v >> 10), 4);
      out += "\\u";
      append_hex(out, 0xDC00 | (v & 0x3FF), 4);
    }
    pos += d.length;
  }
  out += '"';
}

struct Dumper {
  const DumpsOptions& options;
  std::string indent_unit;
  std::string item_separator;
  std::string key_separator;
  std::string out;

  explicit Dumper(const DumpsOptions& o) : options(o) {
    if (o.indent) indent_unit.assign(static_cast<std::size_t>(std::max(0, *o.indent)), ' ');
    item_separator = o.item_separator.value_or(o.indent ? "," : ", ");
    key_separator = o.key_separator.value_or(": ");
  }

  void newline(int level) {
    out += '\n';
    for (int i = 0; i < level; ++i) out += indent_unit;
  }

  void dump_float(double v) {
    if (std::isfinite(v)) {
      float_repr_into(out, v);
      return;
    }
    if (!options.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    out += std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
  }

  void dump(const Json& value, int level) {
    if (value.is_structured() && static_cast<std::size_t>(level) >= MAX_JSON_WRITE_DEPTH)
      throw RecursionError("maximum recursion depth exceeded while encoding a JSON object");
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        integer_into(out, value);
        break;
      case Json::value_t::number_float:
        dump_float(value.get<double>());
        break;
      case Json::value_t::string:
        json_string_into(out, value.get_ref<const std::string&>(), options.ensure_ascii);
        break;
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::array: {
        if (value.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const auto& item : value) {
          if (!first) out += item_separator;
          first = false;
          if (options.indent) newline(level + 1);
          dump(item, level + 1);
        }
        if (options.indent) newline(level);
        out += ']';
        break;
      }
      case Json::value_t::object: {
        if (value.empty()) {
          out += "{}";
          break;
        }
        std::vector<std::pair<const std::string*, const Json*>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
        if (options.sort_keys)
          std::stable_sort(entries.begin(), entries.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (const auto& [key, item] : entries) {
          if (!first) out += item_separator;
          first = false;
          if (options.indent) newline(level + 1);
          json_string_into(out, *key, options.ensure_ascii);
          out += key_separator;
          dump(*item, level + 1);
        }
        if (options.indent) newline(level);
        out += '}';
        break;
      }
    }
  }
};

// Python's int()/float() first map Unicode whitespace and decimal digits to ASCII; this does the
// same, stripping the surrounding whitespace. nullopt for invalid UTF-8 or inner whitespace.
std::optional<std::string> to_ascii_number_text(std::string_view text) {
  std::string ascii;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid) return std::nullopt;
    if (!is_space(d.cp)) break;
    pos += d.length;
  }
  std::size_t trailing_spaces = 0;
  for (; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid) return std::nullopt;
    if (is_space(d.cp)) {
      ++trailing_spaces;
    } else {
      if (trailing_spaces) return std::nullopt;
      if (d.cp < 0x80) {
        ascii += static_cast<char>(d.cp);
      } else if (u_charType(static_cast<UChar32>(d.cp)) == U_DECIMAL_DIGIT_NUMBER) {
        ascii += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(d.cp)));
      } else {
        return std::nullopt;
      }
    }
    pos += d.length;
  }
  return ascii;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text int() and float() read, in ASCII (to_ascii_number_text), its sign taken off; nullopt
// when there is none or it is empty.
struct SignedNumberText {
  std::string digits;
  bool negative = false;
};
std::optional<SignedNumberText> signed_number_text(std::string_view text) {
  auto ascii = to_ascii_number_text(text);
  if (!ascii || ascii->empty()) return std::nullopt;
  // The sign is read before the text moves: GCC 12 takes a read of the moved-into short string
  // for one of uninitialised memory.
  const char sign = ascii->front();
  SignedNumberText out{std::move(*ascii)};
  if (sign == '+' || sign == '-') {
    out.negative = sign == '-';
    out.digits.erase(0, 1);
  }
  return out;
}

// Removes underscores that sit between two digits; nullopt for any other underscore.
std::optional<std::string> strip_digit_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
      continue;
    }
    if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

struct Utf8Range {
  std::size_t begin;
  std::size_t end;
};

Utf8Range strip_range(std::string_view text, bool left, bool right) {
  std::size_t begin = 0, end = text.size();
  if (left) {
    while (begin < end) {
      const Decoded d = decode_at(text, begin);
      if (!d.valid || !is_space(d.cp)) break;
      begin += d.length;
    }
  }
  if (right) {
    // Walk forward remembering where the trailing run of whitespace starts.
    std::size_t pos = begin, run_start = end;
    bool in_run = false;
    while (pos < end) {
      const Decoded d = decode_at(text, pos);
      const bool space = d.valid && is_space(d.cp);
      if (space && !in_run) {
        run_start = pos;
        in_run = true;
      } else if (!space) {
        in_run = false;
      }
      pos += d.length;
    }
    if (in_run) end = run_start;
  }
  return {begin, end};
}

}  // namespace

std::string repr(std::string_view text) {
  std::string out;
  repr_into(out, text);
  return out;
}

std::string bytes_repr(std::string_view bytes) {
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char ch : bytes) repr_byte_into(out, static_cast<unsigned char>(ch), quote);
  out += quote;
  return out;
}

std::string float_repr(double value) {
  std::string out;
  float_repr_into(out, value);
  return out;
}

std::string repr(const Json& value) {
  std::string out;
  json_repr_into(out, value);
  return out;
}

std::string str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string json_dumps(const Json& value, const DumpsOptions& options) {
  Dumper dumper(options);
  dumper.dump(value, 0);
  return std::move(dumper.out);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  auto number = signed_number_text(text);
  if (!number) return std::nullopt;
  std::string_view s = number->digits;
  const bool negative = number->negative;
  if (s.empty() || !is_digit(s.front())) return std::nullopt;
  auto digits = strip_digit_underscores(s);
  if (!digits) return std::nullopt;
  for (char c : *digits)
    if (!is_digit(c)) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t acc = 0;
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (char c : *digits) {
    const int digit = c - '0';
    if (acc < (min + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  if (acc == min) return std::nullopt;
  return -acc;
}

std::optional<double> parse_float(std::string_view text) {
  auto number = signed_number_text(text);
  if (!number) return std::nullopt;
  std::string_view s = number->digits;
  const bool negative = number->negative;
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa.
  std::size_t i = 0;
  auto skip_digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    return i - start;
  };
  const std::size_t int_digits = skip_digits();
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = skip_digits();
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skip_digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Underscores only between digits, also around '.' and 'e' (which are not digits).
  auto cleaned = strip_digit_underscores(s);
  if (!cleaned) return std::nullopt;
  double value = 0.0;
  const char* first = cleaned->data();
  const char* last = first + cleaned->size();
  auto res = std::from_chars(first, last, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow gives inf and underflow 0.0 in Python; strtod says which.
    value = std::strtod(cleaned->c_str(), nullptr);
  } else if (res.ec != std::errc{} || res.ptr != last) {
    return std::nullopt;
  }
  return sign * value;
}

std::string strip(std::string_view text) {
  auto r = strip_range(text, true, true);
  return std::string(text.substr(r.begin, r.end - r.begin));
}

std::string lstrip(std::string_view text) {
  auto r = strip_range(text, true, false);
  return std::string(text.substr(r.begin, r.end - r.begin));
}

std::string rstrip(std::string_view text) {
  auto r = strip_range(text, false, true);
  return std::string(text.substr(r.begin, r.end - r.begin));
}

std::size_t code_point_count(std::string_view text) {
  // Every byte is a code point but the continuation bytes of a sequence, counted here: runs of
  // ASCII are stepped over in blocks with nothing to count (every JSON text read passes here, a
  // long text at the speed of memory).
  std::size_t continuations = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    pos = text::skip_ascii_blocks(reinterpret_cast<const unsigned char*>(text.data()), pos, text.size());
    if (pos == text.size()) break;
    const Decoded d = decode_at(text, pos);
    if (!d.valid) {
      // Python's UnicodeDecodeError text for the first bad sequence.
      const LeadScan scan = scan_lead(text, pos);
      const std::size_t length = scan.need == 0 ? 1 : 1 + scan.valid;
      const char* reason = scan.need == 0                         ? "invalid start byte"
                           : pos + 1 + scan.valid == text.size() ? "unexpected end of data"
                                                                   : "invalid continuation byte";
      std::string message = "'utf-8' codec can't decode ";
      if (length == 1) {
        message += "byte 0x";
        append_hex(message, static_cast<unsigned char>(text[pos]), 2);
        message += " in position " + std::to_string(pos);
      } else {
        message += "bytes in position " + std::to_string(pos) + "-" + std::to_string(pos + length - 1);
      }
      message += ": ";
      message += reason;
      throw exceptions::UnicodeError(message);
    }
    continuations += d.length - 1;
    pos += d.length;
  }
  return text.size() - continuations;
}

}  // namespace zintra_core::pyfmt
