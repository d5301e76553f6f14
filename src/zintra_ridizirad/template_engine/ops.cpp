// Python's operators, text helpers, str.format and %-formatting over template values.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "interpreter.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::template_engine::ops {

namespace pyfmt = zintra_core::pyfmt;
using zintra_core::TypeError;
using zintra_core::ValueError;

namespace {

// Ends the arithmetic functions on operand types they can't handle. An undefined operand raises
// its own error first, the left one before the right, so a missing variable is reported as such
// and not as a type mismatch. The [[noreturn]] mark lets callers finish on this call without a
// return value.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  if (a.is_undefined()) a.raise_undefined();
  if (b.is_undefined()) b.raise_undefined();
  throw TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + std::string(a.type_name()) +
                  "' and '" + std::string(b.type_name()) + "'");
}

// Booleans take the integer paths, as in Python, where True + 1 is 2. Operators test this before
// is_number, because the float path would lose exactness above 2^53.
bool int_like(const Value& v) { return v.is_int() || v.is_bool(); }

// Python integers grow without bound, but here they are 64-bit. The operators use the compiler's
// overflow builtins and pass the flag here, so a result that doesn't fit raises an error and does
// not wrap.
void check_overflow(bool overflow) {
  if (overflow) throw OverflowError("integer overflow: the result does not fit in 64 bits");
}

}  // namespace

// Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN, infinities and values outside 64
// bits are turned away before the cast, which would be undefined behaviour for them.
std::int64_t float_to_int(double f) {
  if (std::isnan(f)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(f)) throw OverflowError("cannot convert float infinity to integer");
  const double t = std::trunc(f);
  // The bounds are -2^63 and 2^63, both exact as doubles. The lower one is itself a valid integer,
  // hence "<", while the upper one is one past INT64_MAX, hence ">=". INT64_MAX can't be written
  // as a double: it would round up to 2^63.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
    throw OverflowError("integer overflow: the result does not fit in 64 bits");
  return static_cast<std::int64_t>(t);
}

// Every UTF-8 byte of a non-ASCII code point is 0x80 or above, so a byte test is enough. For such
// text the byte count equals the code point count. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Splits text into one view per code point. The views point into the caller's buffer, so they must
// not outlive it or survive a change to it.
std::vector<std::string_view> code_points(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte or an invalid lead counts as one, which keeps the loop moving.
    // Continuation bytes are not checked here, unlike in decode.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text is shortened to the bytes that remain, so i stops
    // exactly at the end.
    if (i + n > text.size()) n = text.size() - i;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Escapes byte by byte. That can't split a multi-byte character, since the five characters
// replaced are ASCII and don't occur inside longer UTF-8 sequences. The input is taken as raw
// text: an "&amp;" already in it becomes "&amp;amp;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// --- case mapping ---------------------------------------------------------------------------------
//
// Python maps case one code point at a time with the full mappings of Unicode (ß upper is SS, ǆ
// title is ǅ), and lowers a capital sigma by its context (final ς). ASCII text takes a short cut.

namespace {

// Code points of UTF-8 text; an invalid byte is kept as -1 - byte and passes through unchanged.
std::vector<UChar32> decode(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // U8_NEXT may have moved past several bytes of a malformed sequence. Going back to one past
      // the start makes the rest be examined again, so no byte is dropped.
      i = start + 1;
      // Byte 0xFF becomes -256 and byte 0x80 becomes -129. Negative numbers can't clash with real
      // code points, and append_cp reverses the formula to write the same byte back.
      c = -1 - static_cast<UChar32>(s[start]);
    }
    out.push_back(c);
  }
  return out;
}

// The inverse of decode for one entry: a negative entry gives back its raw byte, the rest are
// encoded as UTF-8. Text that goes through both without mapping comes out unchanged, even if it
// was malformed.
void append_cp(std::string& out, UChar32 c) {
  if (c < 0) out += static_cast<char>(-1 - c);
  else append_utf8(out, static_cast<std::uint32_t>(c));
}

// These property tests reject negative entries first, since decode uses those for invalid bytes
// and they are not code points ICU can look up. An invalid byte therefore counts as uncased and
// ends a word for title.
bool is_cased(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_CASED); }
bool is_case_ignorable(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE); }
bool is_upper_cp(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool is_lower_cp(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE); }
// Title case letters are digraphs such as ǅ, which are neither upper nor lower case. The is_upper
// and is_lower checks need this separate test to reject them.
bool is_title_cp(UChar32 c) { return c >= 0 && u_charType(c) == U_TITLECASE_LETTER; }

// Selects the mapping for a single code point. Title says only how that code point is written;
// which one in a word gets it is up to the caller.
enum class CaseMap { Upper, Lower, Fold, Title };

// One code point's full mapping.
void append_mapped(std::string& out, UChar32 c, CaseMap how) {
  if (c < 0) {
    append_cp(out, c);
    return;
  }
  // ASCII is mapped by hand, since upper and lower case letters lie 32 apart, and this avoids the
  // ICU string calls. For one ASCII letter Title and Upper give the same result, so they share a
  // branch.
  if (c < 0x80) {
    char ch = static_cast<char>(c);
    if (how == CaseMap::Lower || how == CaseMap::Fold) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    } else if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 32);
    }
    out += ch;
    return;
  }
  // ICU's string functions work on UTF-16, where a code point above 0xFFFF takes two units, hence
  // the array of two. The full mapping can be longer than its source, so the output buffer is
  // larger.
  UChar src[2];
  std::int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, c);
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t m = 0;
  switch (how) {
    case CaseMap::Upper:
      // The empty locale name picks ICU's root rules, so results don't depend on the machine's
      // language settings. With a Turkish locale, for example, "i" would not become a plain "I".
      m = u_strToUpper(dst, 16, src, n, "", &err);
      break;
    case CaseMap::Lower:
      m = u_strToLower(dst, 16, src, n, "", &err);
      break;
    case CaseMap::Fold:
      m = u_strFoldCase(dst, 16, src, n, U_FOLD_CASE_DEFAULT, &err);
      break;
    case CaseMap::Title:
      // The full title mappings that differ from the simple one are those whose upper form is
      // longer than one code point (ß, the ligatures); only they need the string function.
      m = u_strToUpper(dst, 16, src, n, "", &err);
      // For ǆ the upper form is one unit, the same as the simple mapping, so u_totitle gives ǅ.
      // For ß the full upper form "SS" has two units while u_toupper(ß) has one, so the string
      // function below is used and gives "Ss".
      if (U_SUCCESS(err) && m == U16_LENGTH(u_toupper(c))) {
        append_utf8(out, static_cast<std::uint32_t>(u_totitle(c)));
        return;
      }
      // ICU functions return at once if the error code passed in already holds a failure, so it is
      // reset before the second call.
      err = U_ZERO_ERROR;
      m = u_strToTitle(dst, 16, src, n, nullptr, "", &err);
      break;
  }
  // If ICU reports a failure the code point is written unmapped, so text is kept and not lost.
  if (U_FAILURE(err)) {
    append_cp(out, c);
    return;
  }
  for (std::int32_t i = 0; i < m;) {
    UChar32 d;
    U16_NEXT(dst, i, m, d);
    append_utf8(out, static_cast<std::uint32_t>(d));
  }
}

// Lowers cps[i], seen within cps[begin, end): a capital sigma is final when a cased letter comes
// before it and none after it (case-ignorable code points skipped), as Python decides.
void append_lower_at(std::string& out, const std::vector<UChar32>& cps, std::size_t i, std::size_t begin,
                     std::size_t end) {
  // Only capital sigma (U+03A3) depends on its neighbours; the rest go through the plain mapping.
  // In "ΑΣ" it has a cased letter before and none after, so it becomes ς. In "ΑΣΑ", or standing
  // alone, it becomes σ.
  if (cps[i] != 0x3A3) {
    append_mapped(out, cps[i], CaseMap::Lower);
    return;
  }
  // Walks back over code points such as apostrophes and combining marks, which don't count as
  // neighbours, to the nearest one that does. The search stops at begin, so callers decide how
  // much text before the sigma is taken into account.
  std::size_t j = i;
  while (j > begin && is_case_ignorable(cps[j - 1])) --j;
  bool final_sigma = j > begin && is_cased(cps[j - 1]);
  if (final_sigma) {
    std::size_t k = i + 1;
    while (k < end && is_case_ignorable(cps[k])) ++k;
    // Reaching end counts as having no letter after, and so does stopping at an uncased code point
    // such as a space.
    final_sigma = k == end || !is_cased(cps[k]);
  }
  append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
}

// Python also treats the separators 0x1C to 0x1F as whitespace, which the Unicode White_Space
// property leaves out.
bool is_python_space(UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)); }

}  // namespace

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  // Upper-casing needs no context, so the code points are mapped one by one. The result can be
  // longer than the input: "ß" becomes "SS".
  for (UChar32 c : decode(text)) append_mapped(out, c, CaseMap::Upper);
  return out;
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  const auto cps = decode(text);
  // The whole text is the context for a sigma, so the code points are decoded up front and passed
  // by index, not one at a time.
  for (std::size_t i = 0; i < cps.size(); ++i) append_lower_at(out, cps, i, 0, cps.size());
  return out;
}

// Folding is meant for comparing text, not for display, and it ignores context: ß becomes "ss" and
// every form of sigma becomes σ. For ASCII it is the same as lowering.
std::string casefold(std::string_view text) {
  if (is_ascii(text)) return lower(text);
  std::string out;
  out.reserve(text.size());
  for (UChar32 c : decode(text)) append_mapped(out, c, CaseMap::Fold);
  return out;
}

// Python's str.title(): a cased code point after a cased one is lowered, any other is titled.
std::string title(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto cps = decode(text);
  bool prev_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (prev_cased) append_lower_at(out, cps, i, 0, cps.size());
    else append_mapped(out, cps[i], CaseMap::Title);
    // Judged on the original code point, not on what was written. An apostrophe is uncased, so
    // "they're" becomes "They'Re", as in Python. jinja_title keeps the word whole and gives
    // "They're".
    prev_cased = is_cased(cps[i]);
  }
  return out;
}

// Python's str.capitalize(): the first code point titled, the rest lowered.
std::string capitalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto cps = decode(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i == 0) append_mapped(out, cps[i], CaseMap::Title);
    else append_lower_at(out, cps, i, 0, cps.size());
  }
  return out;
}

// The direction is chosen per code point by its Unicode property. Title case digraphs, digits and
// invalid bytes are neither upper nor lower, so they are copied as they are.
std::string swapcase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto cps = decode(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (is_upper_cp(cps[i])) append_lower_at(out, cps, i, 0, cps.size());
    else if (is_lower_cp(cps[i])) append_mapped(out, cps[i], CaseMap::Upper);
    else append_cp(out, cps[i]);
  }
  return out;
}

// Jinja's title filter: words begin after runs of whitespace, '-', '(', '{', '[' and '<'; the
// first code point of each is upper-cased and the rest of the word lowered.
std::string jinja_title(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto cps = decode(text);
  auto boundary = [](UChar32 c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || is_python_space(c); };
  // Splits the text into alternating runs of boundary and other code points, from i up to j. Both
  // branches move j at least one step, so the loop ends.
  for (std::size_t i = 0; i < cps.size();) {
    std::size_t j = i;
    if (boundary(cps[i])) {
      while (j < cps.size() && boundary(cps[j])) append_cp(out, cps[j++]);
    } else {
      while (j < cps.size() && !boundary(cps[j])) ++j;
      append_mapped(out, cps[i], CaseMap::Upper);
      // The context for a sigma starts after the word's first letter, as if the rest of the word
      // were a string of its own. "ΑΣ" therefore gives "Ασ" with a plain σ, whereas title gives
      // the final form.
      for (std::size_t k = i + 1; k < j; ++k) append_lower_at(out, cps, k, i + 1, j);
    }
    i = j;
  }
  return out;
}

// Uncased code points are ignored, but at least one upper case one is needed: "A1" passes, while
// "12" and empty text do not. One lower or title case code point settles it as false.
bool is_upper(std::string_view text) {
  bool cased = false;
  for (UChar32 c : decode(text)) {
    if (is_lower_cp(c) || is_title_cp(c)) return false;
    cased = cased || is_upper_cp(c);
  }
  return cased;
}

bool is_lower(std::string_view text) {
  bool cased = false;
  for (UChar32 c : decode(text)) {
    if (is_upper_cp(c) || is_title_cp(c)) return false;
    cased = cased || is_lower_cp(c);
  }
  return cased;
}

// Python's str.istitle(): upper and title case only after uncased code points, lower case only
// after cased ones, and at least one cased code point.
bool is_title(std::string_view text) {
  bool cased = false, prev_cased = false;
  for (UChar32 c : decode(text)) {
    if (is_upper_cp(c) || is_title_cp(c)) {
      if (prev_cased) return false;
      prev_cased = cased = true;
    } else if (is_lower_cp(c)) {
      if (!prev_cased) return false;
      prev_cased = cased = true;
    } else {
      prev_cased = false;
    }
  }
  return cased;
}

// Counts code points for strings, not bytes, so "é" has length 1. An undefined value counts as
// empty and raises nothing here. Types without a length get Python's TypeError.
std::int64_t length(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Str:
      return static_cast<std::int64_t>(is_ascii(v.as_str()) ? v.as_str().size() : code_points(v.as_str()).size());
    case Value::Kind::List:
      return static_cast<std::int64_t>(v.as_list().size());
    case Value::Kind::Dict:
      return static_cast<std::int64_t>(v.as_dict().items.size());
    case Value::Kind::Undefined:
      return 0;
    case Value::Kind::Object: {
      std::vector<Value> items;
      // An iterable object is measured by collecting its items, so the cost grows with its size. A
      // Namespace is tried only after iterate declines, and is measured by its attributes.
      if (v.as_object().iterate(items)) return static_cast<std::int64_t>(items.size());
      if (auto* ns = v.object_as<Namespace>()) return static_cast<std::int64_t>(ns->attrs.items.size());
      break;
    }
    default:
      break;
  }
  throw TypeError("object of type '" + std::string(v.type_name()) + "' has no len()");
}

// Implements Python's "in". For strings it is a substring test, so the empty string is found in
// any string; for lists and iterable objects it compares items one by one; for dicts it looks at
// keys. An undefined container holds nothing.
bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::Str:
      if (!item.is_str())
        throw TypeError("'in <string>' requires string as left operand, not " + std::string(item.type_name()));
      return container.as_str().find(item.as_str()) != std::string::npos;
    case Value::Kind::List:
      for (const auto& v : container.as_list())
        if (v == item) return true;
      return false;
    case Value::Kind::Dict:
      return container.as_dict().find(item) != nullptr;
    case Value::Kind::Undefined:
      return false;
    case Value::Kind::Object: {
      std::vector<Value> items;
      if (container.as_object().iterate(items)) {
        for (const auto& v : items)
          if (v == item) return true;
        return false;
      }
      break;
    }
    default:
      break;
  }
  throw TypeError("argument of type '" + std::string(container.type_name()) + "' is not iterable");
}

// Tries integers, then mixed numbers, then strings, then sequences. Integers must come first
// because is_number covers them as well. Sizes are checked and charged to the interpreter before
// the result is built.
Value add(Interpreter& in, const Value& a, const Value& b) {
  if (int_like(a) && int_like(b)) {
    std::int64_t r = 0;
    check_overflow(__builtin_add_overflow(a.as_int(), b.as_int(), &r));
    return Value(r);
  }
  if (a.is_number() && b.is_number()) return Value(a.as_float() + b.as_float());
  if (a.is_str() && b.is_str()) {
    in.check_string_size(a.as_str().size() + b.as_str().size());
    in.charge(a.as_str().size() + b.as_str().size());
    return Value(a.as_str() + b.as_str(), a.is_safe());
  }
  // Both sides must be of the same kind: list with list or tuple with tuple. A mixed pair falls
  // through to the concatenation error below.
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    in.check_list_size(a.as_list().size() + b.as_list().size());
    in.charge((a.as_list().size() + b.as_list().size()) * Interpreter::kItemCost);
    std::vector<Value> items = a.as_list();
    items.insert(items.end(), b.as_list().begin(), b.as_list().end());
    return a.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
  }
  // Undefined operands are left out here so that they reach unsupported, which raises their own
  // error and not one about types.
  if (a.is_str() && !b.is_undefined())
    throw TypeError("can only concatenate str (not \"" + std::string(b.type_name()) + "\") to str");
  if (a.is_list() && !b.is_undefined())
    throw TypeError("can only concatenate " + std::string(a.type_name()) + " (not \"" + std::string(b.type_name()) +
                    "\") to " + std::string(a.type_name()));
  unsupported("+", a, b);
}

Value sub(const Value& a, const Value& b) {
  if (int_like(a) && int_like(b)) {
    std::int64_t r = 0;
    check_overflow(__builtin_sub_overflow(a.as_int(), b.as_int(), &r));
    return Value(r);
  }
  if (a.is_number() && b.is_number()) return Value(a.as_float() - b.as_float());
  unsupported("-", a, b);
}

// Multiplies numbers, or repeats a string, list or tuple. The count may stand on either side, as
// in 3 * "ab", so the two roles are sorted out into seq and count first.
Value mul(Interpreter& in, const Value& a, const Value& b) {
  if (int_like(a) && int_like(b)) {
    std::int64_t r = 0;
    check_overflow(__builtin_mul_overflow(a.as_int(), b.as_int(), &r));
    return Value(r);
  }
  if (a.is_number() && b.is_number()) return Value(a.as_float() * b.as_float());
  const Value* seq = nullptr;
  const Value* count = nullptr;
  if ((a.is_str() || a.is_list()) && int_like(b)) {
    seq = &a;
    count = &b;
  } else if ((b.is_str() || b.is_list()) && int_like(a)) {
    seq = &b;
    count = &a;
  }
  if (!seq) {
    if ((a.is_str() || a.is_list()) && b.is_float())
      throw TypeError("can't multiply sequence by non-int of type 'float'");
    if ((b.is_str() || b.is_list()) && a.is_float())
      throw TypeError("can't multiply sequence by non-int of type 'float'");
    unsupported("*", a, b);
  }
  // A negative count gives an empty result, as in Python. This also makes the later casts to
  // unsigned sound.
  std::int64_t n = std::max<std::int64_t>(0, count->as_int());
  // Checked before anything is allocated: repetition is the cheapest way to exhaust memory. An
  // empty sequence repeats to itself at once, however large the count.
  if (seq->is_str()) {
    const std::string& s = seq->as_str();
    if (s.empty()) n = 0;
    // Dividing the limit avoids a product that could overflow. With a limit of 1000 and a 3-byte
    // string, 1000 / 3 is 333, so 333 copies (999 bytes) pass and 334 (1002 bytes) do not. The
    // size handed over is merely one past the limit, which is enough to trip the check.
    if (n > 0 && !s.empty() && static_cast<std::uint64_t>(n) > in.limits().max_string_size / s.size())
      in.check_string_size(in.limits().max_string_size + 1);
    in.charge(s.size() * static_cast<std::uint64_t>(n));
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out += s;
    return Value(std::move(out), seq->is_safe());
  }
  const auto& items = seq->as_list();
  if (items.empty()) n = 0;
  // The same division for items. The empty test guards the divisor, and setting n to 0 above keeps
  // a huge count of nothing from spinning in the loop below.
  if (n > 0 && !items.empty() && static_cast<std::uint64_t>(n) > in.limits().max_list_size / items.size())
    in.check_list_size(in.limits().max_list_size + 1);
  in.charge(items.size() * static_cast<std::uint64_t>(n) * Interpreter::kItemCost);
  std::vector<Value> out;
  out.reserve(items.size() * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return seq->is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
}

Value truediv(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Division by zero is an error in Python even for floats, where C++ would give infinity or
    // NaN. The message differs by operand type as Python's does. The result is a float even for
    // two integers: 4 / 2 is 2.0.
    if (b.as_float() == 0.0) throw ZeroDivisionError(int_like(a) && int_like(b) ? "division by zero" : "float division by zero");
    return Value(a.as_float() / b.as_float());
  }
  unsupported("/", a, b);
}

Value floordiv(const Value& a, const Value& b) {
  if (int_like(a) && int_like(b)) {
    std::int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) throw ZeroDivisionError("integer division or modulo by zero");
    // This quotient would be 2^63, one more than 64 bits can hold, and the division itself is
    // undefined in C++. It has to be ruled out before x / y is computed.
    if (x == INT64_MIN && y == -1) throw OverflowError("integer overflow: the result does not fit in 64 bits");
    std::int64_t q = x / y;
    // C++ rounds toward zero, Python toward minus infinity. For 7 // -2 the quotient is -3 with
    // remainder 1 and the signs differ, so it drops to -4. An exact division such as -6 // 2 keeps
    // -3.
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return Value(q);
  }
  if (a.is_number() && b.is_number()) {
    if (b.as_float() == 0.0) throw ZeroDivisionError("float floor division by zero");
    return Value(std::floor(a.as_float() / b.as_float()));
  }
  unsupported("//", a, b);
}

Value mod(Interpreter& in, const Value& a, const Value& b) {
  // With a string on the left "%" means formatting, whatever the right side is, so this comes
  // before the numeric cases.
  if (a.is_str()) return Value(percent_format(in, a.as_str(), b));
  if (int_like(a) && int_like(b)) {
    std::int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) throw ZeroDivisionError("integer division or modulo by zero");
    // The remainder by -1 is 0 for any integer. Answering directly avoids INT64_MIN % -1, which is
    // undefined in C++.
    if (y == -1) return Value(std::int64_t{0});
    std::int64_t r = x % y;
    // Python's remainder takes the sign of the divisor. For -7 % 3 C++ gives -1, and adding 3
    // gives 2. This matches floordiv: -3 * 3 + 2 is -7.
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return Value(r);
  }
  if (a.is_number() && b.is_number()) {
    double y = b.as_float();
    if (y == 0.0) throw ZeroDivisionError("float modulo");
    double r = std::fmod(a.as_float(), y);
    if (r != 0.0 && ((r < 0) != (y < 0))) r += y;
    // A zero result also takes the divisor's sign, so -6.0 % 3.0 is 0.0 and not the -0.0 that fmod
    // returns.
    if (r == 0.0) r = std::copysign(0.0, y);
    return Value(r);
  }
  unsupported("%", a, b);
}

Value pow(const Value& a, const Value& b) {
  if (int_like(a) && int_like(b)) {
    std::int64_t base = a.as_int(), exp = b.as_int();
    // A negative exponent gives a float even for integer operands: 2 ** -1 is 0.5. Zero is refused
    // because it would mean dividing by zero.
    if (exp < 0) {
      if (base == 0) throw ZeroDivisionError("0.0 cannot be raised to a negative power");
      return Value(std::pow(static_cast<double>(base), static_cast<double>(exp)));
    }
    std::int64_t result = 1;
    // Repeated squaring, one step per bit of the exponent. For 2 ** 10 the base goes 2, 4, 16,
    // 256, and the bits set in 10 pick 4 and 256, giving 1024.
    while (exp > 0) {
      if (exp & 1) check_overflow(__builtin_mul_overflow(result, base, &result));
      exp >>= 1;
      // The base is squared only while bits remain. Squaring once more after the last bit could
      // overflow though the result fits, as for 2 ** 32, where the last base is 2^32.
      if (exp > 0) check_overflow(__builtin_mul_overflow(base, base, &base));
    }
    return Value(result);
  }
  if (a.is_number() && b.is_number()) {
    double x = a.as_float(), y = b.as_float();
    if (x == 0.0 && y < 0) throw ZeroDivisionError("0.0 cannot be raised to a negative power");
    double r = std::pow(x, y);
    // Finite operands with an infinite result mean overflow, which Python reports as an error. An
    // infinity that was already in the operands passes through.
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) throw OverflowError("(34, 'Numerical result out of range')");
    return Value(r);
  }
  unsupported("** or pow()", a, b);
}

// --- format(value, spec) ----------------------------------------------------------------------------

namespace {

// A parsed format spec, filled by parse_spec or by percent_format. A zero char means "not given";
// precision uses -1, since 0 is a real precision. The fill is a string because one code point can
// take several bytes. percent_format also builds one by position, so the field order matters.
struct Spec {
  std::string fill = " ";
  char align = 0;
  char sign = 0;
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  char grouping = 0;
  int precision = -1;
  char type = 0;
};

// Digits of a width, precision or field number, as Python reads them: more than fit in a signed
// 64-bit size are an error, not a wrapped number.
std::uint64_t parse_digits(std::string_view s, std::size_t& i) {
  std::uint64_t n = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Tested before the multiplication, so n * 10 + 9 still fits in a signed 64-bit integer. The
    // caller's index i is moved past the digits read; with no digits the result is 0.
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - 9) / 10) throw ValueError("Too many decimal digits in format string");
    n = n * 10 + static_cast<std::uint64_t>(s[i++] - '0');
  }
  return n;
}

// Widths and precisions say how much text to build: they are checked against the sandbox before
// any of it is built.
void check_width(Interpreter& in, std::uint64_t width, std::uint64_t precision) {
  if (width > 0) in.check_string_size(width);
  if (precision > 0) in.check_string_size(precision);
}

// Reads the parts in the fixed order of Python's format language, each optional, moving i along.
// Whether a part suits the value's type is decided later by the formatters.
Spec parse_spec(Interpreter& in, std::string_view s) {
  Spec spec;
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  auto cps = code_points(s);
  // A fill counts only if an alignment follows it: "*^10" means fill "*", centred, width 10. This
  // is tried before a lone alignment, so in "<<5" the first "<" is the fill. Code points are used
  // so that a fill such as "é" works.
  if (cps.size() >= 2 && cps[1].size() == 1 && is_align(cps[1][0])) {
    spec.fill = std::string(cps[0]);
    spec.align = cps[1][0];
    i = cps[0].size() + 1;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
  if (i < s.size() && s[i] == 'z') ++i;
  if (i < s.size() && s[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    spec.zero = true;
    ++i;
  }
  spec.width = parse_digits(s, i);
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) spec.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) throw ValueError("Format specifier missing precision");
    std::uint64_t precision = parse_digits(s, i);
    // The precision is kept as an int and passed to snprintf as one, so larger values must be
    // refused before the cast.
    if (precision > INT32_MAX) throw ValueError("precision too big");
    spec.precision = static_cast<int>(precision);
  }
  if (i < s.size()) spec.type = s[i++];
  // Anything left after the one-letter type makes the whole spec invalid, so parts in the wrong
  // order are reported and not ignored.
  if (i < s.size()) throw ValueError("Invalid format specifier '" + std::string(s) + "'");
  // A leading zero with no explicit alignment puts zeros between the sign and the digits: -5 under
  // "05" becomes "-0005".
  if (spec.zero && !spec.align) {
    spec.fill = "0";
    spec.align = '=';
  }
  check_width(in, spec.width, spec.precision < 0 ? 0 : static_cast<std::uint64_t>(spec.precision));
  return spec;
}

// Brings the text up to the width, counted in code points so that accented letters line up. Text
// already wide enough is left whole. The sign and any base prefix come separately, so that "=" can
// put the fill after them.
std::string pad(const std::string& body, const std::string& sign_prefix, const Spec& spec, char default_align) {
  std::size_t len = code_points(body).size() + sign_prefix.size();
  char align = spec.align ? spec.align : default_align;
  if (spec.width <= len) return sign_prefix + body;
  std::size_t total = spec.width - len;
  auto fill = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += spec.fill;
    return out;
  };
  switch (align) {
    case '<': return sign_prefix + body + fill(total);
    // When the padding is odd, the extra fill goes to the right: three positions are split into
    // one before and two after.
    case '^': return fill(total / 2) + sign_prefix + body + fill(total - total / 2);
    case '=': return sign_prefix + fill(total) + body;
    default: return fill(total) + sign_prefix + body;
  }
}

// Counts from the right: in "1234567" seven digits with groups of three put separators before the
// digits at positions 1 and 4, giving 1,234,567. The test i > 0 prevents one at the front. The
// input must be bare digits, without sign or prefix.
std::string group_digits(const std::string& digits, char sep, std::size_t every) {
  std::string out;
  std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % every == 0) out += sep;
    out += digits[i];
  }
  return out;
}

std::string format_float(double x, const Spec& spec) {
  std::string sign;
  // The sign is taken off and handed to pad on its own. signbit also catches -0.0, which a
  // comparison with zero would miss; a NaN's sign bit is ignored.
  if (std::signbit(x) && !std::isnan(x)) {
    sign = "-";
    x = -x;
  } else if (spec.sign == '+') {
    sign = "+";
  } else if (spec.sign == ' ') {
    sign = " ";
  }
  char type = spec.type;
  std::string body;
  if (std::isinf(x) || std::isnan(x)) {
    body = std::isinf(x) ? "inf" : "nan";
    if (type == 'E' || type == 'F' || type == 'G') body = upper(body);
    if (type == '%') body += "%";
  } else if (type == 0 && spec.precision < 0) {
    // With neither type nor precision the number is written as Python's repr would write it, not
    // with the six digits used below.
    body = pyfmt::float_repr(x);
  } else {
    int prec = spec.precision < 0 ? 6 : spec.precision;
    std::string fmt = "%";
    if (spec.alternate) fmt += "#";
    double v = x;
    char t = type;
    if (t == 0) t = 'g';
    if (t == 'n') t = 'g';
    if (t == '%') {
      v = x * 100;
      t = 'f';
    }
    if (t == 'g' || t == 'G') {
      // For the general format a precision of 0 means one significant digit.
      if (prec == 0) prec = 1;
    }
    fmt += ".*";
    fmt += t;
    // Sized first: a large precision or a large number writes more digits than any fixed buffer.
    int n = std::snprintf(nullptr, 0, fmt.c_str(), prec, v);
    // snprintf returns the length without the terminating zero but writes it too, so the buffer
    // gets one extra byte, which the second resize takes off.
    body.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), fmt.c_str(), prec, v);
    body.resize(static_cast<std::size_t>(n));
    // Without a type letter a float should still look like one: 3.0 with ".3" is printed as "3"
    // and gets ".0" added.
    if (type == 0 && body.find_first_of(".e") == std::string::npos && body.find("inf") == std::string::npos) body += ".0";
    if (type == '%') body += "%";
  }
  if (spec.grouping) {
    std::size_t end = body.find_first_of(".eE%");
    if (end == std::string::npos) end = body.size();
    std::string digits = body.substr(0, end);
    // Only the digits before the point, exponent or percent sign are grouped: 1234567.891 under
    // ",.2f" becomes "1,234,567.89". The digit test leaves "inf" and "nan" alone.
    if (std::all_of(digits.begin(), digits.end(), ::isdigit)) body = group_digits(digits, spec.grouping, 3) + body.substr(end);
  }
  return pad(body, sign, spec, '>');
}

// Writes an integer in the base the type letter asks for. Float letters hand the value to
// format_float, so 5 under ".1f" gives "5.0"; that must come before the precision check, since
// precision is refused for the other letters.
std::string format_int(std::int64_t value, const Spec& spec) {
  char type = spec.type;
  if (type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' || type == '%')
    return format_float(static_cast<double>(value), spec);
  if (spec.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
  if (type == 'c') {
    if (value < 0 || value > 0x10FFFF) throw OverflowError("%c arg not in range(0x110000)");
    // Python makes a lone surrogate here, which no UTF-8 text can hold.
    if (value >= 0xD800 && value <= 0xDFFF) throw zintra_core::exceptions::UnicodeError("surrogates not allowed");
    std::string out;
    append_utf8(out, static_cast<std::uint32_t>(value));
    // A character is aligned left by default, like text, while numbers go to the right.
    return pad(out, "", spec, '<');
  }
  bool negative = value < 0;
  // Negating INT64_MIN directly would overflow. Adding 1 first gives -(value + 1) = 2^63 - 1, and
  // the last 1 is added in unsigned arithmetic, where 2^63 fits.
  std::uint64_t mag = negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  std::string digits;
  std::string prefix;
  int base = 10;
  if (type == 'b') base = 2, prefix = "0b";
  else if (type == 'o') base = 8, prefix = "0o";
  else if (type == 'x') base = 16, prefix = "0x";
  else if (type == 'X') base = 16, prefix = "0X";
  else if (type != 0 && type != 'd' && type != 'n')
    throw ValueError(std::string("Unknown format code '") + type + "' for object of type 'int'");
  const char* alphabet = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    // Digits come out lowest first, so each goes in at the front. The do loop runs at least once,
    // which is what makes 0 print as "0".
    digits.insert(digits.begin(), alphabet[mag % static_cast<std::uint64_t>(base)]);
    mag /= static_cast<std::uint64_t>(base);
  } while (mag);
  // Decimal digits are grouped in threes, binary, octal and hexadecimal ones in fours.
  if (spec.grouping) digits = group_digits(digits, spec.grouping, base == 10 ? 3 : 4);
  std::string sign = negative ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "";
  // The base prefix joins the sign so that zero padding lands after it: 255 under "#06x" has "0x"
  // and "ff", and two zeros go between them, giving "0x00ff". Decimal has an empty prefix.
  if (spec.alternate) sign += prefix;
  return pad(digits, sign, spec, '>');
}

}  // namespace

// An empty spec means plain text conversion, for any kind of value. Otherwise the spec is parsed,
// its width and precision checked against the limits, and the value's type picks the formatter.
// Types other than strings and numbers accept no spec.
std::string format_value(Interpreter& in, const Value& v, std::string_view spec_text) {
  if (spec_text.empty()) return in.text_of(v);
  Spec spec = parse_spec(in, spec_text);
  if (v.is_str()) {
    if (spec.type != 0 && spec.type != 's')
      throw ValueError(std::string("Unknown format code '") + spec.type + "' for object of type 'str'");
    if (spec.sign) throw ValueError("Sign not allowed in string format specifier");
    std::string body = v.as_str();
    if (spec.precision >= 0) {
      auto cps = code_points(body);
      // For strings the precision is a maximum length in code points, applied before padding:
      // "abcdef" under "5.3" becomes "abc" and two spaces.
      if (cps.size() > static_cast<std::size_t>(spec.precision)) {
        std::string cut;
        for (int i = 0; i < spec.precision; ++i) cut += cps[static_cast<std::size_t>(i)];
        body = cut;
      }
    }
    return pad(body, "", spec, '<');
  }
  if (v.is_int() || v.is_bool()) return format_int(v.as_int(), spec);
  if (v.is_float()) {
    // The test for a zero type comes first because strchr also finds the terminating zero, and
    // because a float without a type letter is allowed.
    if (spec.type && !std::strchr("eEfFgGn%", spec.type))
      throw ValueError(std::string("Unknown format code '") + spec.type + "' for object of type 'float'");
    return format_float(v.as_float(), spec);
  }
  throw TypeError("unsupported format string passed to " + std::string(v.type_name()) + ".__format__");
}

// --- str.format -------------------------------------------------------------------------------------

namespace {

// Finds the value a replacement field names: an argument by position or keyword, then any chain of
// ".name" and "[key]" steps through the interpreter's own lookups. mode is 0 while undecided, 1
// for numbered fields and 2 for automatic ones; the two styles can't be mixed.
Value resolve_field(Interpreter& in, std::string_view field, const CallArgs& args, std::size_t& auto_index, int& mode,
                    bool strict) {
  std::size_t end = field.find_first_of(".[");
  std::string_view first = field.substr(0, end);
  Value obj;
  if (first.empty() || std::all_of(first.begin(), first.end(), ::isdigit)) {
    std::size_t index;
    if (first.empty()) {
      if (mode == 1) throw ValueError("cannot switch from manual field specification to automatic field numbering");
      mode = 2;
      index = auto_index++;
    } else {
      if (mode == 2) throw ValueError("cannot switch from automatic field numbering to manual field specification");
      mode = 1;
      std::size_t pos = 0;
      index = static_cast<std::size_t>(parse_digits(first, pos));
    }
    if (index >= args.positional.size())
      throw zintra_core::IndexError("Replacement index " + std::to_string(index) + " out of range for positional args tuple");
    obj = args.positional[index];
  } else {
    bool found = false;
    for (const auto& [k, v] : args.keyword)
      if (k == first) {
        obj = v;
        found = true;
        break;
      }
    if (!found) throw zintra_core::KeyError(pyfmt::repr(first));
  }
  std::size_t i = end == std::string_view::npos ? field.size() : end;
  while (i < field.size()) {
    if (field[i] == '.') {
      std::size_t j = field.find_first_of(".[", i + 1);
      if (j == std::string_view::npos) j = field.size();
      std::string_view attr = field.substr(i + 1, j - i - 1);
      if (attr.empty()) throw ValueError("Empty attribute in format string");
      Value next = in.getattr(obj, attr);
      // With strict set, a failed lookup raises Python's exception here. Without it the undefined
      // value is carried on, to the next step or to the formatter.
      if (strict && next.is_undefined()) {
        // An undefined value marked with security raises its own error, so that it is not reported
        // as an ordinary missing attribute.
        if (next.undefined_data() && next.undefined_data()->security) next.raise_undefined();
        throw zintra_core::AttributeError("'" + std::string(obj.type_name()) + "' object has no attribute " + pyfmt::repr(attr));
      }
      obj = next;
      i = j;
    } else if (field[i] == '[') {
      std::size_t j = field.find(']', i);
      if (j == std::string_view::npos) throw ValueError("Missing ']' in format string");
      std::string_view key = field.substr(i + 1, j - i - 1);
      std::size_t pos = 0;
      // A key made only of digits becomes an integer, the rest stay strings without quotes or
      // evaluation: "{0[2]}" looks up 2, while "{0[-1]}" looks up the string "-1".
      Value k = !key.empty() && std::all_of(key.begin(), key.end(), ::isdigit) ? Value(static_cast<std::int64_t>(parse_digits(key, pos)))
                                                                              : Value(std::string(key));
      Value next = in.getitem(obj, k);
      if (strict && next.is_undefined()) {
        if (k.is_int()) throw zintra_core::IndexError("list index out of range");
        throw zintra_core::KeyError(k.repr());
      }
      obj = next;
      i = j + 1;
      if (i < field.size() && field[i] != '.' && field[i] != '[') throw ValueError("Only '.' or '[' may follow ']' in format field specifier");
    } else {
      break;
    }
  }
  return obj;
}

// Copies literal text and replaces the fields. A field's spec may itself contain fields, so it is
// rendered by a recursive call before use. auto_index and mode are references shared by the nested
// calls.
std::string render_format(Interpreter& in, std::string_view fmt, const CallArgs& args, std::size_t& auto_index,
                          int& mode, int depth, bool strict) {
  // The format string is level 0 and its specs level 1. A third level of nesting is refused, which
  // bounds the recursion however deeply the braces are nested.
  if (depth > 2) throw ValueError("Max string recursion exceeded");
  std::string out;
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw ValueError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // A replacement field; nested braces in the format spec are balanced.
    std::size_t j = i + 1;
    // Counts braces so that a field inside a spec, as in "{0:{1}}", does not end the outer field
    // at its own closing brace.
    int nesting = 1;
    while (j < fmt.size()) {
      if (fmt[j] == '{') ++nesting;
      else if (fmt[j] == '}' && --nesting == 0) break;
      ++j;
    }
    if (j >= fmt.size()) {
      if (nesting > 1 || i + 1 >= fmt.size()) throw ValueError("expected '}' before end of string");
      throw ValueError("expected '}' before end of string");
    }
    std::string_view field = fmt.substr(i + 1, j - i - 1);
    std::size_t colon = std::string_view::npos;
    std::size_t bang = std::string_view::npos;
    // Finds where the conversion and the spec begin. Inside square brackets "!" and ":" belong to
    // the key, as in "{0[a:b]}". The first ":" outside ends the search, so later ones, and any "!"
    // after it, are part of the spec.
    for (std::size_t k = 0, bracket = 0; k < field.size(); ++k) {
      if (field[k] == '[') bracket = 1;
      else if (field[k] == ']') bracket = 0;
      else if (!bracket && field[k] == '!' && bang == std::string_view::npos && colon == std::string_view::npos) bang = k;
      else if (!bracket && field[k] == ':') {
        colon = k;
        break;
      }
    }
    // npos is the largest size value, so min picks whichever marker exists, and the whole field if
    // there is none.
    std::string_view name = field.substr(0, std::min(bang, colon));
    char conversion = 0;
    if (bang != std::string_view::npos) {
      std::size_t conv_end = colon == std::string_view::npos ? field.size() : colon;
      // Exactly one letter may follow "!". In "0!r:>10" the marks are at 1 and 3, a distance of 2,
      // which is one letter.
      if (conv_end - bang != 2) throw ValueError("expected ':' after conversion specifier");
      conversion = field[bang + 1];
    }
    std::string spec = colon == std::string_view::npos ? std::string()
                                                       : render_format(in, field.substr(colon + 1), args, auto_index, mode, depth + 1, strict);
    Value value = resolve_field(in, name, args, auto_index, mode, strict);
    if (conversion == 'r' || conversion == 'a') {
      std::string text;
      value.append_repr(text, in.string_bound());
      value = Value(std::move(text));
    } else if (conversion == 's') {
      // After a conversion the value is a string, so the spec is read by string rules: "{0!s:d}"
      // fails even for a number.
      value = Value(in.text_of(value));
    } else if (conversion != 0) {
      throw ValueError(std::string("Unknown conversion specifier ") + conversion);
    }
    out += format_value(in, value, spec);
    // Checked after each field, so a format string with many fields stops soon after its output
    // passes the limit.
    in.check_string_size(out.size());
    i = j + 1;
  }
  return out;
}

}  // namespace

// Starts the numbering state afresh for each call; the nested specs of that call share it.
std::string str_format(Interpreter& in, std::string_view fmt, const CallArgs& args, bool strict) {
  std::size_t auto_index = 0;
  int mode = 0;
  return render_format(in, fmt, args, auto_index, mode, 0, strict);
}

// --- printf-style -----------------------------------------------------------------------------------

std::string percent_format(Interpreter& in, std::string_view fmt, const Value& args) {
  std::vector<Value> positional;
  const Value* mapping = nullptr;
  // A tuple supplies the arguments one by one, and a dict serves named lookups. Anything else is a
  // single argument, so a list fills one "%s" as a whole.
  if (args.is_tuple()) positional = args.as_list();
  else if (args.is_dict()) mapping = &args;
  else positional.push_back(args);
  std::size_t next = 0;
  bool used_mapping = false;
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // A lone "%" at the end is an error. Otherwise i now stands on the character after it.
    if (++i >= fmt.size()) throw ValueError("incomplete format");
    Value value;
    bool have_value = false;
    if (fmt[i] == '(') {
      std::size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) throw ValueError("incomplete format key");
      if (!mapping) throw TypeError("format requires a mapping");
      const Value* v = mapping->as_dict().find_str(fmt.substr(i + 1, close - i - 1));
      if (!v) throw zintra_core::KeyError(pyfmt::repr(fmt.substr(i + 1, close - i - 1)));
      value = *v;
      have_value = true;
      used_mapping = true;
      i = close + 1;
    }
    std::string flags;
    while (i < fmt.size() && std::strchr("-+ #0", fmt[i])) flags += fmt[i++];
    auto read_number = [&](const char* too_big, std::uint64_t max) -> std::uint64_t {
      std::uint64_t n = 0;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        // The same guard as in parse_digits, with the bound given by the caller, so width and
        // precision each get their own limit and message.
        if (n > (max - 9) / 10) throw ValueError(too_big);
        n = n * 10 + static_cast<std::uint64_t>(fmt[i++] - '0');
      }
      return n;
    };
    const std::uint64_t width = read_number("width too big", INT64_MAX);
    std::int64_t precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so "%.f" prints no decimals.
      precision = static_cast<std::int64_t>(read_number("precision too big", INT32_MAX));
    }
    check_width(in, width, precision < 0 ? 0 : static_cast<std::uint64_t>(precision));
    if (i >= fmt.size()) throw ValueError("incomplete format");
    char conv = fmt[i];
    // Decided before a value is fetched, so "%%" uses up no argument.
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!have_value) {
      if (mapping) {
        // With a dict on the right and no key in the conversion, the whole dict is the value: "%s"
        // prints all of it.
        value = *mapping;
      } else {
        if (next >= positional.size()) throw TypeError("not enough arguments for format string");
        value = positional[next++];
      }
    }
    Spec spec;
    spec.width = width;
    spec.precision = static_cast<int>(precision);
    // "%" formatting aligns to the right unless "-" is given, for text as well, unlike str.format.
    spec.align = flags.find('-') != std::string::npos ? '<' : '>';
    // "-" wins over "0": "%-05d" with 5 gives "5" and four spaces, since zeros after a number
    // would change its value.
    if (flags.find('0') != std::string::npos && spec.align == '>' && conv != 's' && conv != 'r') {
      spec.fill = "0";
      spec.align = '=';
    }
    // "+" wins over a space when both flags are present.
    spec.sign = flags.find('+') != std::string::npos ? '+' : flags.find(' ') != std::string::npos ? ' ' : 0;
    spec.alternate = flags.find('#') != std::string::npos;
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        std::string text;
        if (conv == 's') text = in.text_of(value);
        else value.append_repr(text, in.string_bound());
        if (spec.precision >= 0) {
          auto cps = code_points(text);
          if (cps.size() > static_cast<std::size_t>(spec.precision)) {
            std::string cut;
            for (int k = 0; k < spec.precision; ++k) cut += cps[static_cast<std::size_t>(k)];
            text = cut;
          }
        }
        spec.precision = -1;
        spec.sign = 0;
        out += pad(text, "", spec, '>');
        break;
      }
      case 'd':
      case 'i':
      case 'u': {
        if (!value.is_number()) throw TypeError("%" + std::string(1, conv) + " format: a real number is required, not " + std::string(value.type_name()));
        // "%d" takes floats and cuts off the fraction, so 3.9 prints as 3. NaN, infinity and
        // values too large raise in float_to_int. The "x" and "o" conversions below refuse floats
        // outright.
        std::int64_t n = value.is_float() ? float_to_int(value.as_float()) : value.as_int();
        spec.precision = -1;
        // "i" and "u" mean the same as "d", and format_int knows only "d", so the letter is
        // replaced.
        spec.type = 'd';
        spec.alternate = false;
        out += format_int(n, spec);
        break;
      }
      case 'x':
      case 'X':
      case 'o': {
        if (!value.is_int() && !value.is_bool()) throw TypeError("%" + std::string(1, conv) + " format: an integer is required, not " + std::string(value.type_name()));
        spec.precision = -1;
        spec.type = conv;
        out += format_int(value.as_int(), spec);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (!value.is_number()) throw TypeError("must be real number, not " + std::string(value.type_name()));
        spec.type = conv;
        if (spec.precision < 0) spec.precision = 6;
        out += format_float(value.as_float(), spec);
        break;
      }
      case 'c': {
        if (value.is_str() && code_points(value.as_str()).size() != 1) throw TypeError("%c requires int or char");
        if (!value.is_str() && !value.is_int() && !value.is_bool()) throw TypeError("%c requires int or char");
        // The number is turned into its character with a spec that has no width, so that padding
        // is done once, below, and to the right. format_int also applies the range checks.
        std::string text = value.is_str() ? value.as_str() : format_int(value.as_int(), Spec{" ", 0, 0, false, false, 0, 0, -1, 'c'});
        spec.precision = -1;
        out += pad(text, "", spec, '>');
        break;
      }
      default:
        throw ValueError(std::string("unsupported format character '") + conv + "'");
    }
    in.check_string_size(out.size());
  }
  // Unused positional arguments are an error, so "%s" with (1, 2) fails, as does a format without
  // conversions given a single value. A dict may hold keys that the format doesn't use.
  if (!mapping && next < positional.size()) throw TypeError("not all arguments converted during string formatting");
  (void)used_mapping;
  return out;
}

}  // namespace zintra_ridizirad::template_engine::ops
