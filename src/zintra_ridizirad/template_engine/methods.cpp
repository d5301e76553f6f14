// The Python methods of text, lists and dicts that templates call.
#include <algorithm>

#include "interpreter.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::template_engine {

namespace pyfmt = zintra_core::pyfmt;
using zintra_core::TypeError;
using zintra_core::ValueError;

namespace {

// ASCII whitespace only, including the four separator controls 0x1c to 0x1f that Python also
// counts as space. Bytes of 0x80 and above never match, so a scan by bytes with this test cannot
// stop inside a multi-byte UTF-8 character.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e' || c == '\x1f'; }

// Gives the text of an argument or throws a TypeError naming the method. None and undefined values
// are refused too, so a caller for which they mean "use the default" has to test for them first,
// as strip_chars, split and justify do.
const std::string& text_arg(const Value& v, std::string_view method) {
  if (!v.is_str())
    throw TypeError(std::string(method) + "() argument must be str, not " + std::string(v.type_name()));
  return v.as_str();
}

// Serves strip, lstrip and rstrip; `left` and `right` choose the ends to trim. Without `chars`
// whitespace is removed, otherwise any run of the characters in `chars`, in whatever order they
// stand.
std::string strip_chars(const std::string& s, const Value& chars, bool left, bool right) {
  if (chars.is_none() || chars.is_undefined()) {
    // ASCII ends need no decoding; only text that ends in other bytes goes the Unicode way.
    std::size_t b = 0, e = s.size();
    if (left)
      while (b < e && is_ws(s[b])) ++b;
    if (right)
      while (e > b && is_ws(s[e - 1])) --e;
    // After the ASCII trim, an end that stops at a byte of 0x80 or more may still be Unicode
    // whitespace, such as a no-break space, which is_ws cannot see. An end that is not being
    // trimmed does not matter, and b == e means nothing is left to look at.
    const bool ascii_ends = (!left || b == e || static_cast<unsigned char>(s[b]) < 0x80) &&
                            (!right || b == e || static_cast<unsigned char>(s[e - 1]) < 0x80);
    if (ascii_ends) return s.substr(b, e - b);
    if (left && right) return pyfmt::strip(s);
    return left ? pyfmt::lstrip(s) : pyfmt::rstrip(s);
  }
  // `chars` is a set, not a prefix: "xxhiyx" stripped of "xy" gives "hi". Both texts are cut into
  // code points first, because comparing bytes could remove half of a multi-byte character.
  auto set = ops::code_points(text_arg(chars, "strip"));
  auto cps = ops::code_points(s);
  std::size_t b = 0, e = cps.size();
  auto in_set = [&](std::string_view cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
  if (left)
    while (b < e && in_set(cps[b])) ++b;
  if (right)
    while (e > b && in_set(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += cps[i];
  return out;
}

// Serves split and rsplit. `maxsplit` counts cuts, so at most maxsplit + 1 parts come back, and a
// negative value means no limit. Going from the right changes the result only when the limit is
// reached: "a,b,c" cut once at "," gives "a" and "b,c" from the left, but "a,b" and "c" from the
// right.
std::vector<Value> split(const std::string& s, const Value& sep_v, std::int64_t maxsplit, bool from_right) {
  std::vector<std::string> parts;
  if (sep_v.is_none() || sep_v.is_undefined()) {
    // Runs of whitespace separate; leading and trailing whitespace yields nothing.
    if (!from_right) {
      std::size_t i = 0;
      while (true) {
        while (i < s.size() && is_ws(s[i])) ++i;
        if (i >= s.size()) break;
        if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
          std::size_t e = s.size();
          while (e > i && is_ws(s[e - 1])) --e;
          parts.push_back(s.substr(i, e - i));
          break;
        }
        std::size_t j = i;
        while (j < s.size() && !is_ws(s[j])) ++j;
        parts.push_back(s.substr(i, j - i));
        i = j;
      }
    } else {
      std::size_t e = s.size();
      while (true) {
        while (e > 0 && is_ws(s[e - 1])) --e;
        if (e == 0) break;
        if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
          std::size_t b = 0;
          while (b < e && is_ws(s[b])) ++b;
          parts.push_back(s.substr(b, e - b));
          break;
        }
        std::size_t b = e;
        while (b > 0 && !is_ws(s[b - 1])) --b;
        parts.push_back(s.substr(b, e - b));
        e = b;
      }
      // The parts were collected from the end of the text backwards, so they are put back into
      // reading order.
      std::reverse(parts.begin(), parts.end());
    }
  } else {
    const std::string& sep = text_arg(sep_v, "split");
    // An empty separator is found at every position without moving the scan forward, so the loops
    // below would not end.
    if (sep.empty()) throw ValueError("empty separator");
    if (!from_right) {
      std::size_t i = 0;
      while (true) {
        std::size_t j = s.find(sep, i);
        // The remainder is added even when it is empty, unlike in the whitespace mode. "a,,b"
        // gives "a", "" and "b", and empty text gives one empty part.
        if (j == std::string::npos || (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit)) {
          parts.push_back(s.substr(i));
          break;
        }
        parts.push_back(s.substr(i, j - i));
        i = j + sep.size();
      }
    } else {
      std::size_t e = s.size();
      while (true) {
        // rfind takes the last position at which a match may start, so e - sep.size() keeps the
        // match wholly before `e`, the end of the text not yet split. The test on `e` comes first
        // because the unsigned subtraction would wrap around. For "a,b,c", e is 5, the comma at 3
        // is found, "c" is taken and e becomes 3.
        std::size_t j = e >= sep.size() ? s.rfind(sep, e - sep.size()) : std::string::npos;
        if (j == std::string::npos || (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit)) {
          parts.push_back(s.substr(0, e));
          break;
        }
        parts.push_back(s.substr(j + sep.size(), e - j - sep.size()));
        e = j;
      }
      std::reverse(parts.begin(), parts.end());
    }
  }
  std::vector<Value> out;
  out.reserve(parts.size());
  for (auto& p : parts) out.emplace_back(std::move(p));
  return out;
}

// Turns a byte offset from std::string::find into the character index a template expects, by
// counting the code points before it. In "é!" the "!" stands at byte 2 but at index 1. In pure
// ASCII text the two are equal and the count is skipped.
std::int64_t cp_index(const std::string& s, std::size_t byte_pos) {
  if (ops::is_ascii(s)) return static_cast<std::int64_t>(byte_pos);
  return static_cast<std::int64_t>(ops::code_points(std::string_view(s).substr(0, byte_pos)).size());
}

bool affix_match(const std::string& s, const Value& affix, bool prefix) {
  auto one = [&](const Value& a) {
    const std::string& t = text_arg(a, prefix ? "startswith" : "endswith");
    // Without this test the subtraction for the suffix case below would wrap around when the affix
    // is longer than the text.
    if (t.size() > s.size()) return false;
    return prefix ? s.compare(0, t.size(), t) == 0 : s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  // A tuple matches if one of its entries does, so an empty tuple gives false. Entries are checked
  // one at a time: one of the wrong type raises a TypeError only if no earlier entry has matched.
  if (affix.is_tuple()) {
    for (const auto& a : affix.as_list())
      if (one(a)) return true;
    return false;
  }
  if (!affix.is_str())
    throw TypeError(std::string(prefix ? "startswith" : "endswith") + " first arg must be str or a tuple of str, not " +
                    std::string(affix.type_name()));
  return one(affix);
}

// Pads text for ljust ('<'), rjust ('>') and center (any other `how`). Width is measured in code
// points, while the size check counts bytes, since a fill character may take several. Text already
// as wide as asked comes back unchanged.
std::string justify(Interpreter& in, const std::string& s, const Value& width_v, const Value& fill_v, char how) {
  if (!width_v.is_int()) throw TypeError("'" + std::string(width_v.type_name()) + "' object cannot be interpreted as an integer");
  std::string fill = fill_v.is_undefined() ? " " : text_arg(fill_v, "justify");
  if (ops::code_points(fill).size() != 1) throw TypeError("The fill character must be exactly one character long");
  auto len = static_cast<std::int64_t>(ops::code_points(s).size());
  std::int64_t total = width_v.as_int() - len;
  if (total <= 0) return s;
  // The padding is bounded before it is made.
  in.check_string_size(s.size() + static_cast<std::uint64_t>(total) * fill.size());
  auto rep = [&](std::int64_t n) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += fill;
    return out;
  };
  if (how == '<') return s + rep(total);
  if (how == '>') return rep(total) + s;
  // Python's center puts the extra character on the left when the width and length are both odd.
  std::int64_t left = total / 2 + (total & width_v.as_int() & 1);
  // The right side takes what the left did not, so the two always add up to `total`. Text of
  // length 2 centered in width 5 has total 3 and gets 1 + 1 = 2 on the left and 1 on the right;
  // length 1 in width 4 also has total 3 but gets 1 on the left and 2 on the right.
  return rep(left) + s + rep(total - left);
}

bool str_is(const std::string& s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x80 && !pred(c)) return false;
  return true;
}

// Booleans are accepted because in Python they are integers; floats and numeric text are refused.
std::int64_t int_arg(const Value& v, std::string_view what) {
  if (!v.is_int() && !v.is_bool())
    throw TypeError("'" + std::string(v.type_name()) + "' object cannot be interpreted as an integer" + (what.empty() ? "" : ""));
  return v.as_int();
}

// Runs the text method `name` by comparing it with each known name in turn. Returns false, with
// `out` untouched, when none fits; a bad argument throws instead. Methods whose result can grow
// well beyond the text check it against the string limit while building it.
bool str_method(Interpreter& in, const Value& obj, std::string_view name, CallArgs& args, Value& out) {
  const std::string& s = obj.as_str();
  ArgReader a(args, name);
  auto arg = [&](std::size_t i, std::string_view kw, Value fallback = Value()) { return a.get(i, kw, std::move(fallback)); };
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    out = Value(strip_chars(s, arg(0, "chars"), name != "rstrip", name != "lstrip"));
  } else if (name == "split" || name == "rsplit") {
    Value maxsplit = arg(1, "maxsplit", Value(-1));
    out = Value::list(split(s, arg(0, "sep"), int_arg(maxsplit, ""), name == "rsplit"));
  } else if (name == "splitlines") {
    bool keepends = arg(0, "keepends", Value(false)).truthy();
    std::vector<Value> lines;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = i;
      while (j < s.size() && s[j] != '\n' && s[j] != '\r' && s[j] != '\v' && s[j] != '\f' && s[j] != '\x1c' && s[j] != '\x1d' && s[j] != '\x1e') ++j;
      // `eol` stays at the end of the line's text while `j` moves past the break, with "\r\n"
      // taken as a single break. For "a\r\nb", eol is 1 and j becomes 3, so the first line is "a",
      // or "a\r\n" with keepends. As the loop ends at the end of the text, a final break adds no
      // empty last line.
      std::size_t eol = j;
      if (j < s.size()) {
        if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
        ++j;
      }
      lines.emplace_back(s.substr(i, (keepends ? j : eol) - i));
      i = j;
    }
    out = Value::list(std::move(lines));
  } else if (name == "startswith" || name == "endswith") {
    out = Value(affix_match(s, arg(0, "prefix"), name == "startswith"));
  } else if (name == "upper") {
    out = Value(ops::upper(s));
  } else if (name == "lower") {
    out = Value(ops::lower(s));
  } else if (name == "casefold") {
    out = Value(ops::casefold(s));
  } else if (name == "title") {
    out = Value(ops::title(s));
  } else if (name == "capitalize") {
    out = Value(ops::capitalize(s));
  } else if (name == "swapcase") {
    out = Value(ops::swapcase(s));
  } else if (name == "replace") {
    const std::string& old = text_arg(arg(0, "old"), "replace");
    const std::string& rep = text_arg(arg(1, "new"), "replace");
    std::int64_t count = int_arg(arg(2, "count", Value(-1)), "");
    std::string r;
    // An empty `old` matches before each character and once at the end, hence the loop running to
    // i == cps.size(). Replacing "" with "-" in "ab" gives "-a-b-", or "-a-b" with a count of 2.
    // Going by code points keeps the insertions from splitting a character.
    if (old.empty()) {
      auto cps = ops::code_points(s);
      std::int64_t done = 0;
      for (std::size_t i = 0; i <= cps.size(); ++i) {
        if (count < 0 || done < count) {
          r += rep;
          ++done;
        }
        if (i < cps.size()) r += cps[i];
        in.check_string_size(r.size());
      }
    } else {
      std::size_t i = 0;
      std::int64_t done = 0;
      while (true) {
        // Once `count` replacements are done the search counts as failed, so the rest of the text
        // is copied as it is: "aaa" with "a" replaced by "b" and a count of 2 gives "bba". A
        // negative count sets no limit.
        std::size_t j = (count < 0 || done < count) ? s.find(old, i) : std::string::npos;
        if (j == std::string::npos) {
          r.append(s, i, std::string::npos);
          break;
        }
        r.append(s, i, j - i);
        r += rep;
        // Checked after each replacement, so that a long `rep` with many matches is stopped early
        // and not after the whole result has been built. The check after the loops covers the tail
        // appended last.
        in.check_string_size(r.size());
        i = j + old.size();
        ++done;
      }
    }
    in.check_string_size(r.size());
    out = Value(std::move(r));
  } else if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
    const std::string& sub = text_arg(arg(0, "sub"), std::string(name));
    std::size_t j = (name == "find" || name == "index") ? s.find(sub) : s.rfind(sub);
    if (j == std::string::npos) {
      if (name == "index" || name == "rindex") throw ValueError("substring not found");
      out = Value(-1);
    } else {
      out = Value(cp_index(s, j));
    }
  } else if (name == "count") {
    const std::string& sub = text_arg(arg(0, "sub"), "count");
    std::int64_t n = 0;
    if (sub.empty()) {
      // Empty text is found between all characters and at both ends, so "abc" gives 4.
      n = static_cast<std::int64_t>(ops::code_points(s).size()) + 1;
    } else {
      // The search resumes after the whole match, so overlapping matches are not counted: "aa"
      // occurs twice in "aaaa".
      for (std::size_t i = s.find(sub); i != std::string::npos; i = s.find(sub, i + sub.size())) ++n;
    }
    out = Value(n);
  } else if (name == "join") {
    std::string r;
    std::size_t idx = 0;
    for (const auto& item : in.iterate(arg(0, "iterable"))) {
      if (!item.is_str())
        throw TypeError("sequence item " + std::to_string(idx) + ": expected str instance, " + std::string(item.type_name()) + " found");
      // The separator goes before each item but the first. The same counter gives the position in
      // the error message above, which is why it is raised only after the type check.
      if (idx++) r += s;
      r += item.as_str();
      in.check_string_size(r.size());
    }
    out = Value(std::move(r));
  } else if (name == "format") {
    out = Value(ops::str_format(in, s, args));
  } else if (name == "format_map") {
    if (!args.keyword.empty()) throw TypeError("format_map() takes no keyword arguments");
    if (args.positional.size() != 1)
      throw TypeError("format_map() takes exactly one argument (" + std::to_string(args.positional.size()) + " given)");
    // The mapping's entries are handed to str_format as keyword arguments, so both methods share
    // one formatter. Keys become text through str(), and the whole mapping is copied over, whether
    // or not the format uses each entry.
    CallArgs mapped;
    const Value& m = args.positional[0];
    if (!m.is_dict()) throw TypeError("format_map() argument must be a mapping");
    for (const auto& [k, v] : m.as_dict().items) mapped.keyword.emplace_back(k.str(), v);
    out = Value(ops::str_format(in, s, mapped));
  } else if (name == "isdigit" || name == "isdecimal" || name == "isnumeric") {
    out = Value(str_is(s, ::isdigit));
  } else if (name == "isalpha") {
    out = Value(str_is(s, ::isalpha));
  } else if (name == "isalnum") {
    out = Value(str_is(s, ::isalnum));
  } else if (name == "isspace") {
    out = Value(!s.empty() && std::all_of(s.begin(), s.end(), is_ws));
  } else if (name == "isupper") {
    out = Value(ops::is_upper(s));
  } else if (name == "islower") {
    out = Value(ops::is_lower(s));
  } else if (name == "istitle") {
    out = Value(ops::is_title(s));
  } else if (name == "isidentifier") {
    out = Value(!s.empty() && !std::isdigit(static_cast<unsigned char>(s[0])) &&
                std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }));
  } else if (name == "isprintable") {
    // Empty text is printable, since all_of holds for an empty range; isspace and isidentifier
    // test for empty text because they must give false.
    out = Value(std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }));
  } else if (name == "isascii") {
    out = Value(ops::is_ascii(s));
  } else if (name == "center" || name == "ljust" || name == "rjust") {
    out = Value(justify(in, s, arg(0, "width"), arg(1, "fillchar"), name == "center" ? '^' : name == "ljust" ? '<' : '>'));
  } else if (name == "zfill") {
    std::int64_t width = int_arg(arg(0, "width"), "");
    auto len = static_cast<std::int64_t>(ops::code_points(s).size());
    if (len >= width) {
      out = Value(s);
    } else {
      in.check_string_size(s.size() + static_cast<std::uint64_t>(width - len));
      std::string r = s;
      // Zeros go after a leading sign: "-7" with width 4 becomes "-007". The width counts the sign
      // as a character.
      std::size_t at = (!r.empty() && (r[0] == '+' || r[0] == '-')) ? 1 : 0;
      r.insert(at, static_cast<std::size_t>(width - len), '0');
      out = Value(std::move(r));
    }
  } else if (name == "partition" || name == "rpartition") {
    const std::string& sep = text_arg(arg(0, "sep"), std::string(name));
    if (sep.empty()) throw ValueError("empty separator");
    std::size_t j = name == "partition" ? s.find(sep) : s.rfind(sep);
    if (j == std::string::npos) {
      // When the separator is absent, the whole text goes to the side the search would have
      // reached last: first for partition, last for rpartition. When it is present, "a.b.c" at "."
      // gives "a" and "b.c" from partition, but "a.b" and "c" from rpartition.
      out = name == "partition" ? Value::tuple({Value(s), Value(""), Value("")}) : Value::tuple({Value(""), Value(""), Value(s)});
    } else {
      out = Value::tuple({Value(s.substr(0, j)), Value(sep), Value(s.substr(j + sep.size()))});
    }
  } else if (name == "removeprefix" || name == "removesuffix") {
    const std::string& affix = text_arg(arg(0, "prefix"), std::string(name));
    // compare() cuts its range to the text, so a prefix longer than the text simply does not
    // match. The suffix case needs its own size test, because its start position is an unsigned
    // subtraction.
    if (name == "removeprefix") out = Value(s.compare(0, affix.size(), affix) == 0 ? s.substr(affix.size()) : s);
    else out = Value(affix.size() <= s.size() && s.compare(s.size() - affix.size(), affix.size(), affix) == 0 ? s.substr(0, s.size() - affix.size()) : s);
  } else if (name == "expandtabs") {
    std::int64_t tab = int_arg(arg(0, "tabsize", Value(8)), "");
    std::string r;
    std::int64_t col = 0;
    for (char c : s) {
      if (c == '\t') {
        if (tab > 0) {
          // Fills up to the next multiple of `tab`, always by at least one space: at column 2 with
          // tab size 4 this is 2, at column 4 it is 4. With a tab size of zero or less, tabs are
          // dropped, and the modulo is not reached.
          std::int64_t n = tab - col % tab;
          in.check_string_size(r.size() + static_cast<std::uint64_t>(n));
          r.append(static_cast<std::size_t>(n), ' ');
          col += n;
        }
      } else {
        r += c;
        col = (c == '\n' || c == '\r') ? 0 : col + 1;
      }
      in.check_string_size(r.size());
    }
    out = Value(std::move(r));
  } else {
    return false;
  }
  return true;
}

// Runs a method of a list or tuple. `items` refers to the receiver's own storage, so the changing
// methods work in place. Each branch that stores a value reports it through note_link, so that a
// list which comes to hold itself can be cut loose when the render ends; a new storing method must
// do the same.
bool list_method(Interpreter& in, const Value& obj, std::string_view name, CallArgs& args, Value& out) {
  auto& items = obj.as_list();
  ArgReader a(args, name);
  // Methods that only change the list return none, as in Python; the others overwrite this. It
  // also happens when the name turns out to be unknown, so `out` means something only if the
  // result is true.
  out = Value::none();
  if (name == "index" || name == "count") {
    Value x = a.get(0, "value");
    std::int64_t n = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i] == x) {
        if (name == "index") {
          out = Value(static_cast<std::int64_t>(i));
          return true;
        }
        ++n;
      }
    }
    // Reached by index only when no item was equal, as a match returns from inside the loop. The
    // item's repr is bounded because it could be far larger than the limit for text.
    if (name == "index") throw ValueError(x.repr(in.string_bound()) + " is not in list");
    out = Value(n);
    return true;
  }
  // Tuples share index and count with lists but cannot change, so everything below is unknown to
  // them.
  if (obj.is_tuple()) return false;
  if (name == "append") {
    in.check_list_size(items.size() + 1);
    items.push_back(a.get(0, "object"));
    in.note_link(obj, items.back());
  } else if (name == "extend") {
    // iterate() returns a separate vector, so extending a list with itself reads from that vector
    // and not from storage that the insert may move.
    auto more = in.iterate(a.get(0, "iterable"));
    in.check_list_size(items.size() + more.size());
    for (const auto& item : more) in.note_link(obj, item);
    items.insert(items.end(), more.begin(), more.end());
  } else if (name == "insert") {
    std::int64_t i = int_arg(a.get(0, "index"), "");
    auto n = static_cast<std::int64_t>(items.size());
    // An index out of range is clamped, not refused. With 3 items, -1 becomes 2 and inserts before
    // the last item, -10 becomes 0, and 99 becomes 3, which appends.
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    i = std::min(i, n);
    in.check_list_size(items.size() + 1);
    items.insert(items.begin() + i, a.get(1, "object"));
    in.note_link(obj, items[static_cast<std::size_t>(i)]);
  } else if (name == "pop") {
    if (items.empty()) throw zintra_core::IndexError("pop from empty list");
    std::int64_t i = int_arg(a.get(0, "index", Value(-1)), "");
    auto n = static_cast<std::int64_t>(items.size());
    // Negative indexes count from the end, so the default of -1 takes the last item. Unlike
    // insert, pop refuses an index that is still out of range after this step.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw zintra_core::IndexError("pop index out of range");
    // The item is taken out before the erase, which destroys or overwrites its slot.
    out = items[static_cast<std::size_t>(i)];
    items.erase(items.begin() + i);
  } else if (name == "remove") {
    Value x = a.get(0, "value");
    auto it = std::find(items.begin(), items.end(), x);
    if (it == items.end()) throw ValueError("list.remove(x): x not in list");
    items.erase(it);
  } else if (name == "reverse") {
    std::reverse(items.begin(), items.end());
  } else if (name == "sort") {
    bool reverse = a.get(0, "reverse", Value(false)).truthy();
    std::stable_sort(items.begin(), items.end(), [](const Value& x, const Value& y) { return Value::less(x, y); });
    if (reverse) std::reverse(items.begin(), items.end());
  } else if (name == "copy") {
    out = Value::list(items);
  } else if (name == "clear") {
    items.clear();
  } else {
    return false;
  }
  return true;
}

// Runs a dict method on the receiver's own storage. As with lists, `out` starts as none, and
// stored keys and values are reported through note_link. items, keys and values build new lists,
// so entries added to or removed from the dict later do not show in them.
bool dict_method(Interpreter& in, const Value& obj, std::string_view name, CallArgs& args, Value& out) {
  auto& d = obj.as_dict();
  ArgReader a(args, name);
  out = Value::none();
  if (name == "items") {
    std::vector<Value> items;
    items.reserve(d.items.size());
    for (const auto& [k, v] : d.items) items.push_back(Value::tuple({k, v}));
    out = Value::list(std::move(items));
  } else if (name == "keys") {
    std::vector<Value> keys;
    for (const auto& kv : d.items) keys.push_back(kv.first);
    out = Value::list(std::move(keys));
  } else if (name == "values") {
    std::vector<Value> values;
    for (const auto& kv : d.items) values.push_back(kv.second);
    out = Value::list(std::move(values));
  } else if (name == "get") {
    Value key = a.get(0, "key");
    // The default is used only when the key is missing; a key that is present with the value none
    // gives none.
    if (const Value* v = d.find(key)) out = *v;
    else out = a.get(1, "default", Value::none());
  } else if (name == "pop") {
    Value key = a.get(0, "key");
    if (const Value* v = d.find(key)) {
      // `v` points into the dict, so the value has to be read before erase() makes the pointer
      // invalid.
      out = *v;
      d.erase(key);
    } else if (a.has(1, "default")) {
      out = a.get(1, "default");
    } else {
      throw zintra_core::KeyError(key.repr(in.string_bound()));
    }
  } else if (name == "popitem") {
    if (d.items.empty()) throw zintra_core::KeyError("'popitem(): dictionary is empty'");
    out = Value::tuple({d.items.back().first, d.items.back().second});
    d.items.pop_back();
  } else if (name == "setdefault") {
    Value key = a.get(0, "key");
    if (const Value* v = d.find(key)) {
      out = *v;
    } else {
      out = a.get(1, "default", Value::none());
      // The default is stored as well as returned, even when it is the implied none, so a second
      // call with the same key finds it.
      d.set(key, out);
      in.note_link(obj, key);
      in.note_link(obj, out);
    }
  } else if (name == "update") {
    // The first argument may be a dict or an iterable of two-item iterables. The latter is applied
    // pair by pair, so the pairs before a malformed one remain in the dict when the ValueError is
    // thrown.
    if (!args.positional.empty()) {
      const Value& other = args.positional[0];
      if (other.is_dict()) {
        for (const auto& [k, v] : other.as_dict().items) {
          in.note_link(obj, k);
          in.note_link(obj, v);
        }
        // Copied first: the mapping may be this dict itself.
        auto pairs = other.as_dict().items;
        for (auto& [k, v] : pairs) d.set(std::move(k), std::move(v));
      } else {
        for (const auto& pair : in.iterate(other)) {
          auto kv = in.iterate(pair);
          if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
          in.note_link(obj, kv[0]);
          in.note_link(obj, kv[1]);
          d.set(kv[0], kv[1]);
        }
      }
    }
    // Keywords are applied after the positional argument and therefore win: update({"a": 2}, a=3)
    // leaves 3. Their keys are plain text, which cannot form a cycle, so only the values are
    // reported.
    for (const auto& [k, v] : args.keyword) {
      in.note_link(obj, v);
      d.set(Value(k), v);
    }
  } else if (name == "copy") {
    Value copy = Value::dict();
    // Only the list of entries is copied, so adding or removing keys in one dict leaves the other
    // as it was.
    copy.as_dict().items = d.items;
    out = copy;
  } else if (name == "clear") {
    d.items.clear();
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Entry point for method calls on values: charges for the call, then hands it to the helper for
// the value's kind. Other kinds have no methods here and give false. The receiver and arguments
// are charged before any work is done, so an exhausted budget stops the call first: upper() on
// "abc" costs 2000 + 3 units.
bool Interpreter::call_method(const Value& obj, std::string_view name, CallArgs& args, Value& out) {
  charge_call(obj, args);
  bool found = false;
  if (obj.is_str()) found = str_method(*this, obj, name, args, out);
  else if (obj.is_list()) found = list_method(*this, obj, name, args, out);
  else if (obj.is_dict()) found = dict_method(*this, obj, name, args, out);
  // The result's size is known only now, so it is charged separately: 3 more units for upper() on
  // "abc", or 16 for each entry of a returned list.
  if (found) charge(size_of(out));
  return found;
}

}  // namespace zintra_ridizirad::template_engine
