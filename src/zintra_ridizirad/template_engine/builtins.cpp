// Jinja's default filters, tests and globals, and the Python builtins the restricted prompt
// environment exposes.
#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

#include "interpreter.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::template_engine {

namespace pyfmt = zintra_core::pyfmt;
using zintra_core::TypeError;
using zintra_core::ValueError;

namespace {

// --- helpers --------------------------------------------------------------------------------------

// str() of a value, within the sandbox's text limit.
std::string soft_str(Interpreter& in, const Value& v) { return in.text_of(v); }

// Jinja's make_attrgetter: a dotted path whose integer parts index.
Value get_path(Interpreter& in, Value item, const Value& attribute, const Value& fallback = Value()) {
  // No attribute means the item is its own key, which lets sort, join, sum, min, max and unique
  // call this unconditionally, whether or not the template named an attribute.
  if (attribute.is_none() || attribute.is_undefined()) return item;
  std::vector<Value> parts;
  if (attribute.is_str()) {
    std::string_view path = attribute.as_str();
    std::size_t i = 0;
    while (true) {
      std::size_t j = path.find('.', i);
      std::string_view part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      // A part made only of digits becomes an integer key, so "users.0.name" is looked up as
      // "users", then index 0, then "name". An empty part is excluded first, because all_of is
      // true on an empty range and stoll would throw on it.
      if (!part.empty() && std::all_of(part.begin(), part.end(), ::isdigit)) parts.emplace_back(static_cast<std::int64_t>(std::stoll(std::string(part))));
      else parts.emplace_back(std::string(part));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  } else {
    // Anything but text is a single key used as it stands, so an integer attribute picks that
    // element from each item.
    parts.push_back(attribute);
  }
  for (const auto& part : parts) {
    item = in.getitem(item, part);
    // The first step that finds nothing ends the walk with the fallback. An undefined fallback
    // counts as none given; the walk then goes on, and getitem decides what the next part does to
    // an undefined value.
    if (item.is_undefined() && !fallback.is_undefined()) return fallback;
  }
  return item;
}

// Python's int(text, base) over ASCII digits: prefixes 0x/0o/0b (which base 0 reads to pick the
// base), single underscores between digits. nullopt where Python raises ValueError;
// OverflowError where its integer would not fit in 64 bits.
std::optional<std::int64_t> parse_int_base(std::string_view t, std::int64_t base) {
  // Zero is the one base outside 2 to 36 that is accepted, meaning that the text's prefix chooses.
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  bool prefixed = false;
  if (i + 1 < t.size() && t[i] == '0') {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i + 1])));
    const std::int64_t prefix_base = c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 0;
    // A prefix counts only when it agrees with the requested base. "0x1F" gives 31 in base 16 or
    // base 0, but "0b1" in base 16 has no prefix at all: its b is a digit, and the result is 0xB1,
    // or 177.
    if (prefix_base && (base == 0 || base == prefix_base)) {
      base = prefix_base;
      i += 2;
      prefixed = true;
    }
  }
  // Base 0 without a prefix is decimal, where a leading zero is allowed only in zero itself.
  const bool leading_zero = base == 0 && i < t.size() && t[i] == '0';
  if (base == 0) base = 10;
  // One underscore may stand between prefix and digits, as in "0x_ff". It is skipped here because
  // the loop refuses an underscore that no digit precedes.
  if (prefixed && i < t.size() && t[i] == '_') ++i;
  std::uint64_t acc = 0;
  bool any = false, underscore = false, nonzero = false, overflow = false;
  for (; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '_') {
      // Refuses a leading underscore and a doubled one; a trailing one is still pending when the
      // loop ends and is refused there. "1_000" gives 1000, while "_1", "1__0" and "1_" give
      // nullopt.
      if (!any || underscore) return std::nullopt;
      underscore = true;
      continue;
    }
    // Letters count from 10 in either case, and any other byte becomes 99, which is above the
    // largest base and so fails the range check below.
    const int d = std::isdigit(c) ? c - '0' : std::isalpha(c) ? std::tolower(c) - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    underscore = false;
    any = true;
    nonzero = nonzero || d != 0;
    const auto b = static_cast<std::uint64_t>(base);
    // Overflow is noted rather than thrown, since a later character may still make the text no
    // number at all. Forty digits followed by "z" in base 10 must return nullopt, not raise
    // OverflowError.
    if (acc > (UINT64_MAX - static_cast<std::uint64_t>(d)) / b) overflow = true;
    else acc = acc * b + static_cast<std::uint64_t>(d);
  }
  // In base 0, "00" is accepted as zero and "010" is refused, while base 10 reads "010" as 10. A
  // bare sign or a bare prefix has no digit and is refused here too.
  if (!any || underscore || (leading_zero && nonzero)) return std::nullopt;
  // The negative side reaches one further than the positive: "-9223372036854775808" is valid and
  // the same digits without the sign overflow. The negation below is done unsigned, because that
  // magnitude has no positive int64 form.
  const std::uint64_t max = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  if (overflow || acc > max) throw OverflowError("integer overflow: the result does not fit in 64 bits");
  return negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
}

// Code points of `s`, counted up to `cap` + 1 at most: the callers only compare with `cap`, and
// a long word must not be counted through again for every line cut from it.
std::int64_t cp_len(std::string_view s, std::int64_t cap) {
  std::int64_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points.
    n += (c & 0xC0) != 0x80;
    if (n > cap + 1) break;
  }
  return n;
}

// The byte length of the first `n` code points of `s`.
std::size_t cp_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Each lead byte uses up one of the n, and the loop stops at the lead byte after the last wanted
  // one, so a multi-byte character is not split. For "aéb" and n = 2 the result is 3: one byte for
  // a, two for é. A text shorter than n gives its whole length.
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
  return i;
}

// Whitespace only (Python's strip() leaves nothing); stops at the first other code point.
bool blank(std::string_view chunk) {
  // Goes one whole code point at a time, so that strip sees complete characters and can recognise
  // whitespace outside ASCII. An empty chunk counts as blank, which text_wrap relies on when it
  // cuts a word at a full line.
  for (std::size_t i = 0; i < chunk.size();) {
    std::size_t n = 1;
    while (i + n < chunk.size() && (static_cast<unsigned char>(chunk[i + n]) & 0xC0) == 0x80) ++n;
    if (!pyfmt::strip(chunk.substr(i, n)).empty()) return false;
    i += n;
  }
  return true;
}

// Python's textwrap.wrap(text, width, expand_tabs=False, replace_whitespace=False,
// break_long_words, break_on_hyphens): the text cut into chunks of words and whitespace, then
// laid into lines of at most `width` code points, whitespace dropped where a line ends.
std::vector<std::string> text_wrap(Interpreter& in, const std::string& text, std::int64_t width, bool break_long_words,
                                   bool break_on_hyphens) {
  static const utils::Regex wordsep(
      R"(([\t\n\x0b\x0c\r ]+|(?<=[\w!"'&.,?])-{2,}(?=\w)|[^\t\n\x0b\x0c\r ]+?(?:-(?:(?<=[^\d\W]{2}-)|(?<=[^\d\W]-[^\d\W]-))(?=[^\d\W]-?[^\d\W])|(?=[\t\n\x0b\x0c\r ]|\Z)|(?<=[\w!"'&.,?])(?=-{2,}\w))))");
  static const utils::Regex wordsep_simple(R"(([\t\n\x0b\x0c\r ]+))");
  // Every pass of the loop below must use up some text. With a width of at least 1, an empty line
  // can take at least one code point of a long word, so the loop ends.
  if (width <= 0) throw ValueError("invalid width " + std::to_string(width) + " (must be > 0)");
  // Without a hyphen both patterns cut the same chunks; the simple one is linear in any text.
  // The hyphen pattern tries several alternatives at every byte, and a text full of hyphens makes
  // a chunk of every few bytes: charged before it runs.
  const bool hyphens = break_on_hyphens && text.find('-') != std::string::npos;
  in.charge(text.size() * (hyphens ? 512 : Interpreter::kItemCost));
  const std::vector<std::string> parts = (hyphens ? wordsep : wordsep_simple).split(text);
  std::vector<std::string_view> chunks;
  // Stored in reverse, so the next chunk is at the back and taking it is a cheap pop_back. The
  // chunks are views into parts, which therefore has to stay alive and unchanged until the lines
  // are built.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty()) chunks.emplace_back(*it);
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string_view> line;
    std::int64_t line_len = 0;
    // Whitespace is dropped at the start of each line but the first, so the text's own indentation
    // survives. With width 9, "hello big world" fills the first line with "hello big"; the space
    // that did not fit is dropped here and "world" begins the second line.
    if (!lines.empty() && blank(chunks.back())) chunks.pop_back();
    while (!chunks.empty()) {
      const std::int64_t l = cp_len(chunks.back(), width);
      if (line_len + l > width) break;
      line.push_back(chunks.back());
      chunks.pop_back();
      line_len += l;
    }
    // Reached with a chunk that no line could hold. A chunk that is merely too long for the rest
    // of this line is left for the next one.
    if (!chunks.empty() && cp_len(chunks.back(), width) > width) {
      // A word longer than a line: cut it (after its last hyphen that fits, when it has one).
      const std::int64_t space_left = width - line_len;
      if (break_long_words) {
        const std::string_view chunk = chunks.back();
        // If the line is already full, space_left is 0 and the piece cut off is empty. The blank
        // check further down removes that piece again, and the next line starts with the whole
        // word.
        std::size_t end = cp_prefix(chunk, static_cast<std::size_t>(space_left));
        if (break_on_hyphens) {
          const std::size_t hyphen = chunk.substr(0, end).rfind('-');
          // The cut falls after a hyphen only if something other than hyphens comes before it, so
          // a run of dashes is cut at the width instead. With 8 columns, "ab12-3456789" gives
          // "ab12-" and leaves "3456789".
          if (hyphen != std::string_view::npos && hyphen > 0 &&
              chunk.substr(0, hyphen).find_first_not_of('-') != std::string_view::npos)
            end = hyphen + 1;
        }
        line.push_back(chunk.substr(0, end));
        // The remainder stays on the stack as a shorter view and is laid out by the next pass,
        // which cuts it again if it is still too long.
        chunks.back() = chunk.substr(end);
      } else if (line.empty()) {
        // With breaking turned off, a long word gets a line to itself that exceeds the width. If
        // the line already holds something, the word waits for the next pass, where the line is
        // empty.
        line.push_back(chunks.back());
        chunks.pop_back();
      }
    }
    // At most one whitespace chunk can end a line, because the split joins each run of ASCII
    // whitespace into one chunk, so a single pop is enough.
    if (!line.empty() && blank(line.back())) line.pop_back();
    if (!line.empty()) {
      std::string joined;
      for (const auto& part : line) joined += part;
      // Work is charged line by line, so a narrow width over a long text meets the interpreter's
      // limit while the lines are being made, not afterwards.
      in.charge(joined.size() + Interpreter::kCallCost);
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

// Lowercases text keys unless case matters and passes other values through. The filters that
// compare or group items build their keys here, so they agree on when two texts count as equal;
// the original item is kept apart and is what they return.
Value sort_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_str()) return Value(ops::lower(v.as_str()));
  return v;
}

using ops::float_to_int;

// Accepts integers, booleans and floats, the last through float_to_int. Text is refused even when
// it looks like a number, so a template has to convert it with the int filter first.
std::int64_t to_int(const Value& v, std::string_view what) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_float()) return float_to_int(v.as_float());
  throw TypeError("'" + std::string(v.type_name()) + "' object cannot be interpreted as an integer" + std::string(what.empty() ? "" : ""));
}

// Python's round(x, n) with round-half-even on the exact binary value.
double py_round(double x, std::int64_t digits) {
  if (!std::isfinite(x)) return x;
  if (digits > 22) return x;
  if (digits < -22) return 0.0 * x;
  // Enough for any finite double: up to 309 integer digits, a sign, a point, the at most 22
  // decimals let through above and the terminator.
  char buf[512];
  if (digits >= 0) {
    // Rounds through decimal text, since formatting works from the exact binary value while
    // scaling by a power of ten would add an error of its own. 2.675 is stored slightly below its
    // decimal form, so two digits give 2.67.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), x);
    return std::strtod(buf, nullptr);
  }
  double p = std::pow(10.0, static_cast<double>(-digits));
  double y = x / p;
  // nearbyint rounds halves to even in the default rounding mode. round(1250, -2) scales to 12.5,
  // which becomes 12, and gives 1200.
  double r = std::nearbyint(y);
  return r * p;
}

// An integer progression that stays three numbers until something iterates it. iterate() then
// creates every element at once, which is why make_range compares size() with the sandbox limit
// before it hands the object out.
class Range : public Object {
 public:
  std::int64_t start, stop, step;
  Range(std::int64_t a, std::int64_t b, std::int64_t s) : start(a), stop(b), step(s) {}
  std::int64_t size() const {
    // In 128 bits: the distance between two 64-bit bounds need not fit in 64.
    const __int128 a = start, b = stop, s = step;
    // The division rounds up so that a partial last step still counts. range(0, 10, 3) gives (10 +
    // 3 - 1) / 3 = 4 elements, and range(10, 0, -3) also gives 4: 10, 7, 4, 1. Bounds that run
    // against the step give 0. The step must not be zero, which make_range ensures.
    __int128 n = 0;
    if (s > 0) n = b > a ? (b - a + s - 1) / s : 0;
    else n = a > b ? (a - b - s - 1) / (-s) : 0;
    // A count beyond 64 bits is clamped to the largest value, not wrapped, so the limit check in
    // make_range still sees a huge number.
    return n > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(n);
  }
  std::string_view type_name() const override { return "range"; }
  std::string repr() const override {
    std::string out = "range(" + std::to_string(start) + ", " + std::to_string(stop);
    if (step != 1) out += ", " + std::to_string(step);
    return out + ")";
  }
  bool iterate(std::vector<Value>& out) const override {
    std::int64_t n = size();
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out.emplace_back(start + i * step);
    return true;
  }
  bool truthy() const override { return size() > 0; }
};

// One result of groupby, readable in two ways: through the attributes grouper and list, or by
// iterating, which yields the same two values in that order.
class GroupTuple : public Object {
 public:
  Value grouper, list;
  std::string_view type_name() const override { return "_GroupTuple"; }
  std::string repr() const override { return "_GroupTuple(grouper=" + grouper.repr() + ", list=" + list.repr() + ")"; }
  bool get_attribute(std::string_view name, Value& out) const override {
    if (name == "grouper") out = grouper;
    else if (name == "list") out = list;
    else return false;
    return true;
  }
  bool iterate(std::vector<Value>& out) const override {
    out = {grouper, list};
    return true;
  }
};

// Hands out its items in turn and starts over after the last. The position lives in the object, so
// every template reference to the same cycler advances it together. The items must not be empty,
// since both the indexing and the modulo depend on that; the cycler global refuses an empty call.
class Cycler : public Object {
 public:
  std::vector<Value> items;
  std::size_t pos = 0;
  std::string_view type_name() const override { return "Cycler"; }
  bool get_attribute(std::string_view name, Value& out) const override {
    // Attribute lookup is const, but next and reset have to move the position, hence the cast.
    // Looking up an attribute changes nothing; only calling the function it returns does.
    auto* self = const_cast<Cycler*>(this);
    if (name == "current") {
      out = items[pos];
    } else if (name == "next") {
      out = Value::function("next", [self](Interpreter&, CallArgs&) {
        // The item is read before the position moves, so the first call returns the first item:
        // with a and b the calls give a, b, a. Afterwards current names the item the next call
        // will return.
        Value v = self->items[self->pos];
        self->pos = (self->pos + 1) % self->items.size();
        return v;
      });
    } else if (name == "reset") {
      out = Value::function("reset", [self](Interpreter&, CallArgs&) {
        self->pos = 0;
        return Value::none();
      });
    } else if (name == "items") {
      out = Value::list(items);
    } else {
      return false;
    }
    return true;
  }
};

// A callable that gives an empty string on its first call and the separator on each later one, so
// a loop can call it before every part and get separators only between parts. The state is never
// reset, so each sequence needs a joiner of its own.
class Joiner : public Object {
 public:
  std::string sep;
  bool used = false;
  std::string_view type_name() const override { return "Joiner"; }
  bool callable() const override { return true; }
  Value call(Interpreter&, CallArgs&) override {
    if (!used) {
      used = true;
      return Value("");
    }
    return Value(sep);
  }
};

// Pairs of a mapping for dictsort, items, urlencode and xmlattr. An undefined value counts as an
// empty mapping, while any other non-mapping is a TypeError. The pairs come from the dict's own
// items method, called through the interpreter.
Value dict_items(Interpreter& in, const Value& v) {
  if (v.is_undefined()) return Value::list();
  if (!v.is_dict()) throw TypeError("Can only get item pairs from a mapping.");
  CallArgs none;
  Value out;
  in.call_method(v, "items", none, out);
  return out;
}

// Shared by select, reject, selectattr and rejectattr. by_attr decides what is tested, keep
// decides which outcome stays, and the result holds the original items, not the attribute that was
// tested.
std::vector<Value> select_items(Interpreter& in, const Value& seq, CallArgs& args, bool by_attr, bool keep) {
  std::vector<Value> items = in.iterate(seq);
  std::size_t off = 0;
  Value attr;
  if (by_attr) {
    if (args.positional.empty()) throw TypeError("Missing parameter for attribute name");
    attr = args.positional[0];
    off = 1;
  }
  std::string test_name;
  CallArgs test_args;
  // After the optional attribute come the test's name and the test's own arguments. For
  // selectattr("age", "ge", 18) the attribute is "age", the test is "ge" and its arguments are
  // [18]. Without a test name, plain truthiness decides and keyword arguments go unused.
  bool has_test = args.positional.size() > off;
  if (has_test) {
    test_name = args.positional[off].str();
    test_args.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(off + 1), args.positional.end());
    test_args.keyword = args.keyword;
  }
  std::vector<Value> out;
  for (auto& item : items) {
    Value v = by_attr ? get_path(in, item, attr) : item;
    bool ok;
    if (has_test) {
      // The test takes its arguments by mutable reference, so each item gets a fresh copy and no
      // call can affect the next one.
      CallArgs a = test_args;
      ok = in.apply_test(test_name, v, a);
    } else {
      ok = v.truthy();
    }
    if (ok == keep) out.push_back(item);
  }
  return out;
}

// --- filters --------------------------------------------------------------------------------------

using Filters = std::vector<std::pair<std::string, FilterFn>>;

// Builds the filter table as a list of pairs, because install_defaults takes the registration
// order from it. Aliases such as d and default, e and escape, count and length share one function
// object's code, so a change to one reaches both names.
Filters default_filters() {
  Filters f;
  auto add = [&](std::string name, FilterFn fn) { f.emplace_back(std::move(name), std::move(fn)); };

  add("abs", [](Interpreter&, const Value& v, CallArgs&) -> Value {
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    if (v.is_int() || v.is_bool()) {
      // The most negative integer has no positive counterpart in 64 bits, so negating it would be
      // undefined behaviour in C++.
      if (v.as_int() == INT64_MIN) throw OverflowError("integer overflow");
      return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
    }
    if (v.is_undefined()) v.raise_undefined();
    throw TypeError("bad operand type for abs(): '" + std::string(v.type_name()) + "'");
  });
  add("attr", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "attr");
    // Attributes only: a dict's items are not its attributes.
    return in.getattr(v, in.text_of(a.get(0, "name")), false);
  });
  add("batch", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "batch");
    std::int64_t n = to_int(a.get(0, "linecount"), "");
    if (n <= 0) throw ValueError("batch size must be positive");
    bool fill = a.has(1, "fill_with");
    Value fill_with = a.get(1, "fill_with", Value::none());
    // A batch is padded up to its size: bounded before any padding is made.
    if (fill && !fill_with.is_none()) in.check_list_size(static_cast<std::uint64_t>(n));
    std::vector<Value> out, tmp;
    for (auto& item : in.iterate(v)) {
      // A full batch is moved out only when another item arrives, so the last one, full or not, is
      // always handled after the loop. Batching 1 to 7 by 3 with fill "x" gives [1,2,3], [4,5,6],
      // [7,x,x]. An empty input gives an empty list, with no padded batch.
      if (static_cast<std::int64_t>(tmp.size()) == n) {
        out.push_back(Value::list(std::move(tmp)));
        tmp.clear();
      }
      tmp.push_back(item);
    }
    if (!tmp.empty()) {
      if (fill && !fill_with.is_none())
        while (static_cast<std::int64_t>(tmp.size()) < n) tmp.push_back(fill_with);
      out.push_back(Value::list(std::move(tmp)));
    }
    return Value::list(std::move(out));
  });
  add("capitalize", [](Interpreter& in, const Value& v, CallArgs&) { return Value(ops::capitalize(soft_str(in, v))); });
  add("center", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "center");
    CallArgs m;
    m.positional.push_back(a.get(0, "width", Value(80)));
    Value out;
    in.call_method(Value(soft_str(in, v)), "center", m, out);
    return out;
  });
  FilterFn length = [](Interpreter&, const Value& v, CallArgs&) { return Value(ops::length(v)); };
  add("count", length);
  FilterFn default_fn = [](Interpreter&, const Value& v, CallArgs& args) {
    ArgReader a(args, "default");
    Value fallback = a.get(0, "default_value", Value(""));
    bool boolean = a.get(1, "boolean", Value(false)).truthy();
    // By default only an undefined value is replaced, so 0, "" and none pass through. Setting
    // boolean widens this to every falsy value.
    if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
    return v;
  };
  add("d", default_fn);
  add("default", default_fn);
  add("dictsort", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "dictsort");
    bool case_sensitive = a.get(0, "case_sensitive", Value(false)).truthy();
    std::string by = a.get(1, "by", Value("key")).str();
    bool reverse = a.get(2, "reverse", Value(false)).truthy();
    if (by != "key" && by != "value") throw zintra_core::exceptions::Exception("You can only sort by either \"key\" or \"value\"");
    std::vector<Value> items = in.iterate(dict_items(in, v));
    std::size_t pos = by == "key" ? 0 : 1;
    // sorted(..., reverse=True) keeps equal items in their order: a reversed comparison, not a
    // reversed result.
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
      const Value a = sort_key(x.as_list()[pos], case_sensitive), b = sort_key(y.as_list()[pos], case_sensitive);
      return reverse ? Value::less(b, a) : Value::less(a, b);
    });
    return Value::list(std::move(items));
  });
  FilterFn escape = [](Interpreter& in, const Value& v, CallArgs&) {
    // Text already flagged as markup is returned unchanged, which keeps a second escape from
    // turning "&lt;" into "&amp;lt;". forceescape omits this check and escapes regardless.
    if (v.is_safe()) return v;
    return Value(ops::html_escape(soft_str(in, v)), true);
  };
  add("e", escape);
  add("escape", escape);
  add("filesizeformat", [](Interpreter&, const Value& v, CallArgs& args) {
    ArgReader a(args, "filesizeformat");
    bool binary = a.get(0, "binary", Value(false)).truthy();
    double bytes = v.is_str() ? std::strtod(v.as_str().c_str(), nullptr) : v.as_float();
    double base = binary ? 1024 : 1000;
    const char* prefixes[] = {binary ? "KiB" : "kB", binary ? "MiB" : "MB", binary ? "GiB" : "GB", binary ? "TiB" : "TB",
                              binary ? "PiB" : "PB", binary ? "EiB" : "EB", binary ? "ZiB" : "ZB", binary ? "YiB" : "YB"};
    if (bytes == 1) return Value("1 Byte");
    if (bytes < base) return Value(std::to_string(static_cast<std::int64_t>(bytes)) + " Bytes");
    char buf[64];
    double unit = base;
    for (int i = 0; i < 8; ++i) {
      // unit is one power above the prefix being tried, which is why the formula multiplies by
      // base again. For 1500 decimal bytes the first unit is 1000000, and 1000 * 1500 / 1000000
      // prints as "1.5 kB". The last prefix takes everything larger.
      unit = std::pow(base, i + 2);
      if (bytes < unit || i == 7) {
        std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, prefixes[i]);
        return Value(buf);
      }
    }
    return Value(buf);
  });
  add("first", [](Interpreter& in, const Value& v, CallArgs&) {
    auto items = in.iterate(v);
    if (items.empty()) return Value::undefined("No first item, sequence was empty.");
    return items.front();
  });
  add("float", [](Interpreter&, const Value& v, CallArgs& args) {
    ArgReader a(args, "float");
    Value fallback = a.get(0, "default", Value(0.0));
    if (v.is_number()) return Value(v.as_float());
    if (v.is_str()) {
      if (auto f = pyfmt::parse_float(v.as_str())) return Value(*f);
    }
    return fallback;
  });
  add("forceescape", [](Interpreter& in, const Value& v, CallArgs&) { return Value(ops::html_escape(soft_str(in, v)), true); });
  add("format", [](Interpreter& in, const Value& v, CallArgs& args) {
    // Percent formatting takes either a tuple for plain placeholders or a mapping for named ones,
    // so a call that mixes the two has no single meaning and is refused.
    if (!args.positional.empty() && !args.keyword.empty())
      throw zintra_core::exceptions::Exception("can't handle positional and keyword arguments at the same time");
    Value params;
    if (!args.keyword.empty()) {
      params = Value::dict();
      for (const auto& [k, x] : args.keyword) params.as_dict().set(Value(k), x);
    } else {
      params = Value::tuple(args.positional);
    }
    return Value(ops::percent_format(in, soft_str(in, v), params));
  });
  add("groupby", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "groupby");
    Value attribute = a.get(0, "attribute");
    Value fallback = a.get(1, "default", Value());
    bool case_sensitive = a.get(2, "case_sensitive", Value(false)).truthy();
    std::vector<std::pair<Value, Value>> keyed;
    for (auto& item : in.iterate(v)) {
      Value key = get_path(in, item, attribute, fallback);
      // A missing grouping key is an error unless a default was given, in which case get_path has
      // already put that default in its place.
      if (key.is_undefined()) key.raise_undefined();
      keyed.emplace_back(sort_key(key, case_sensitive), item);
    }
    // Grouping merges only neighbours, so equal keys have to be brought together first. The sort
    // is stable, so the items of a group keep their input order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return Value::less(x.first, y.first); });
    std::vector<Value> out;
    for (std::size_t i = 0; i < keyed.size();) {
      std::vector<Value> group;
      std::size_t j = i;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) group.push_back(keyed[j++].second);
      auto g = std::make_shared<GroupTuple>();
      // Without case sensitivity the sort key was lowercased, so the shown name is read again from
      // the group's first item: "A" and "a" form one group named after whichever came first. This
      // has to happen before the next statement moves the group away.
      g->grouper = case_sensitive ? keyed[i].first : get_path(in, group.front(), attribute, fallback);
      g->list = Value::list(std::move(group));
      out.push_back(Value::object(g));
      i = j;
    }
    return Value::list(std::move(out));
  });
  add("indent", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "indent");
    Value width = a.get(0, "width", Value(4));
    bool first = a.get(1, "first", Value(false)).truthy();
    bool blank = a.get(2, "blank", Value(false)).truthy();
    // The size is checked before the string of spaces is allocated, so a huge width fails without
    // using the memory. A negative width counts as 0, and a text width is itself used as the
    // indentation.
    if (!width.is_str()) in.check_string_size(static_cast<std::uint64_t>(std::max<std::int64_t>(0, to_int(width, ""))));
    std::string indention = width.is_str() ? width.as_str() : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, to_int(width, ""))), ' ');
    // The added newline lets splitlines preserve one that was already at the end. "a\n" becomes
    // "a\n\n", which splits into "a" and an empty line and joins back to "a\n"; without it the
    // final newline would be lost.
    std::string s = soft_str(in, v) + "\n";
    CallArgs none;
    Value lines_v;
    in.call_method(Value(s), "splitlines", none, lines_v);
    auto& lines = lines_v.as_list();
    std::string rv;
    // The two branches differ only in empty lines. With width 2, "a\n\nb" becomes "a\n\n  b"
    // normally and "a\n  \n  b" when blank is set. Both leave the first line alone, since the
    // first option adds its indentation afterwards.
    if (blank) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) rv += "\n" + indention;
        rv += lines[i].as_str();
      }
    } else {
      rv = lines.empty() ? std::string() : lines[0].as_str();
      if (lines.size() > 1) {
        rv += "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) {
          if (i > 1) rv += "\n";
          const std::string& line = lines[i].as_str();
          rv += line.empty() ? line : indention + line;
        }
      }
    }
    if (first) rv = indention + rv;
    in.check_string_size(rv.size());
    return Value(std::move(rv), v.is_safe());
  });
  add("int", [](Interpreter&, const Value& v, CallArgs& args) {
    ArgReader a(args, "int");
    Value fallback = a.get(0, "default", Value(0));
    std::int64_t base = to_int(a.get(1, "base", Value(10)), "");
    if (v.is_int() || v.is_bool()) return Value(v.as_int());
    // Jinja tries int(value), then int(float(value)), and gives the default where that fails
    // too; only an infinite float value's OverflowError goes through.
    if (v.is_float()) {
      if (std::isnan(v.as_float())) return fallback;
      return Value(float_to_int(v.as_float()));
    }
    if (!v.is_str()) return fallback;
    std::string t = pyfmt::strip(v.as_str());
    if (auto i = parse_int_base(t, base)) return Value(*i);
    // A second attempt for base 10 alone. Text that fails there goes on to the float parse, which
    // ignores the base: "3.7" gives 3, and "12" in base 2, not being binary, still ends up as 12.
    if (base == 10)
      if (auto i = pyfmt::parse_int(t)) return Value(*i);
    std::optional<double> f = pyfmt::parse_float(t);
    // Text that reads as infinity or NaN gives the default here, unlike an infinite float value,
    // which goes to float_to_int above.
    if (!f || !std::isfinite(*f)) return fallback;
    return Value(float_to_int(*f));
  });
  add("items", [](Interpreter& in, const Value& v, CallArgs&) { return dict_items(in, v); });
  add("join", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "join");
    std::string sep = a.get(0, "d", Value("")).str();
    Value attribute = a.get(1, "attribute", Value::none());
    std::string out;
    bool first = true;
    bool escape = in.env().options.autoescape;
    for (auto& item : in.iterate(v)) {
      if (!first) out += sep;
      first = false;
      Value x = get_path(in, item, attribute);
      if (escape && !x.is_safe()) out += ops::html_escape(in.text_of(x));
      else x.append_str(out, in.string_bound(out.size()));
      // Checked after every item, so joining many items stops soon after the limit is crossed, not
      // once the whole text exists.
      in.check_string_size(out.size());
    }
    return Value(std::move(out), escape);
  });
  add("last", [](Interpreter& in, const Value& v, CallArgs&) {
    auto items = in.iterate(v);
    if (items.empty()) return Value::undefined("No last item, sequence was empty.");
    return items.back();
  });
  add("length", length);
  add("list", [](Interpreter& in, const Value& v, CallArgs&) { return Value::list(in.iterate(v)); });
  add("lower", [](Interpreter& in, const Value& v, CallArgs&) { return Value(ops::lower(soft_str(in, v))); });
  add("map", [](Interpreter& in, const Value& v, CallArgs& args) {
    std::vector<Value> out;
    Value attribute;
    Value fallback;
    bool by_attr = false;
    for (auto& [k, x] : args.keyword) {
      if (k == "attribute") {
        attribute = x;
        by_attr = true;
      } else if (k == "default") {
        fallback = x;
      }
    }
    // An attribute keyword selects lookup mode, where each item is replaced by the value at that
    // path and any filter name is ignored. Otherwise the first positional argument names a filter
    // and the remaining arguments are passed to it, copied anew for each item.
    if (by_attr) {
      for (auto& item : in.iterate(v)) out.push_back(get_path(in, item, attribute, fallback));
      return Value::list(std::move(out));
    }
    if (args.positional.empty()) throw zintra_core::exceptions::Exception("map requires a filter argument");
    std::string name = args.positional[0].str();
    CallArgs rest;
    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    rest.keyword = args.keyword;
    for (auto& item : in.iterate(v)) {
      CallArgs a = rest;
      out.push_back(in.apply_filter(name, item, a));
    }
    return Value::list(std::move(out));
  });
  // Builds both the min and the max filter. Keys are compared but the original item is returned,
  // so max by an attribute gives the whole object.
  auto minmax = [](bool want_max) {
    return [want_max](Interpreter& in, const Value& v, CallArgs& args) -> Value {
      ArgReader a(args, want_max ? "max" : "min");
      bool case_sensitive = a.get(0, "case_sensitive", Value(false)).truthy();
      Value attribute = a.get(1, "attribute", Value::none());
      auto items = in.iterate(v);
      if (items.empty()) return Value::undefined(std::string("No aggregated item, sequence was empty."));
      std::size_t best = 0;
      Value best_key = sort_key(get_path(in, items[0], attribute), case_sensitive);
      for (std::size_t i = 1; i < items.size(); ++i) {
        Value key = sort_key(get_path(in, items[i], attribute), case_sensitive);
        // The comparison is strict, so among equal keys the first item wins for min as well as
        // max.
        if (want_max ? Value::less(best_key, key) : Value::less(key, best_key)) {
          best = i;
          best_key = key;
        }
      }
      return items[best];
    };
  };
  add("max", minmax(true));
  add("min", minmax(false));
  add("pprint", [](Interpreter& in, const Value& v, CallArgs&) {
    std::string out;
    v.append_repr(out, in.string_bound());
    return Value(std::move(out));
  });
  add("random", [](Interpreter& in, const Value& v, CallArgs&) {
    auto items = in.iterate(v);
    if (items.empty()) throw zintra_core::IndexError("Cannot choose from an empty sequence");
    // One generator per thread, seeded on that thread's first use, so concurrent renders need no
    // lock. The distribution includes both ends, hence size - 1, which needs the check for an
    // empty sequence above.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
  });
  add("reject", [](Interpreter& in, const Value& v, CallArgs& args) { return Value::list(select_items(in, v, args, false, false)); });
  add("rejectattr", [](Interpreter& in, const Value& v, CallArgs& args) { return Value::list(select_items(in, v, args, true, false)); });
  add("replace", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "replace");
    CallArgs m;
    m.positional = {Value(a.get(0, "old").str()), Value(a.get(1, "new").str())};
    Value count = a.get(2, "count", Value::none());
    // A count of none is left out of the call, so the string method's own default applies.
    if (!count.is_none()) m.positional.push_back(count);
    Value out;
    in.call_method(Value(soft_str(in, v)), "replace", m, out);
    return out;
  });
  add("reverse", [](Interpreter& in, const Value& v, CallArgs&) {
    if (v.is_str()) {
      // Text is reversed by code points and comes back as text; reversing bytes would break every
      // multi-byte character. Other values are iterated and give a list.
      auto cps = ops::code_points(v.as_str());
      std::string out;
      for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
      return Value(std::move(out));
    }
    auto items = in.iterate(v);
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  });
  add("round", [](Interpreter&, const Value& v, CallArgs& args) -> Value {
    ArgReader a(args, "round");
    std::int64_t precision = to_int(a.get(0, "precision", Value(0)), "");
    std::string method = a.get(1, "method", Value("common")).str();
    if (method != "common" && method != "ceil" && method != "floor")
      throw TypeError("method must be common, ceil or floor");
    if (!v.is_number()) {
      if (v.is_undefined()) v.raise_undefined();
      throw TypeError("type " + std::string(v.type_name()) + " doesn't define __round__ method");
    }
    if (method == "common") {
      if (!v.is_float()) return Value(v.as_int());
      return Value(py_round(v.as_float(), precision));
    }
    double p = std::pow(10.0, static_cast<double>(precision));
    // ceil and floor scale the value, round it to a whole number and scale back: 2.123 with
    // precision 2 and ceil goes from 212.3 to 213 and then 2.13. The result is a float even for an
    // integer input.
    double x = v.as_float() * p;
    return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / p);
  });
  add("safe", [](Interpreter& in, const Value& v, CallArgs&) { return v.is_safe() ? v : Value(soft_str(in, v), true); });
  add("select", [](Interpreter& in, const Value& v, CallArgs& args) { return Value::list(select_items(in, v, args, false, true)); });
  add("selectattr", [](Interpreter& in, const Value& v, CallArgs& args) { return Value::list(select_items(in, v, args, true, true)); });
  add("slice", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "slice");
    std::int64_t slices = to_int(a.get(0, "slices"), "");
    if (slices <= 0) throw ValueError("slices must be positive");
    in.check_list_size(static_cast<std::uint64_t>(slices));
    Value fill_with = a.get(1, "fill_with", Value::none());
    auto seq = in.iterate(v);
    auto length = static_cast<std::int64_t>(seq.size());
    std::int64_t per = length / slices, extra = length % slices, offset = 0;
    std::vector<Value> out;
    for (std::int64_t i = 0; i < slices; ++i) {
      // offset counts the slices so far that took one extra item. Ten items in 3 slices give per =
      // 3 and extra = 1: the first slice covers 0 to 4, the next 4 to 7 and the last 7 to 10.
      // Since offset grows between start and end, each slice begins exactly where the previous one
      // ended.
      std::int64_t start = offset + i * per;
      if (i < extra) ++offset;
      std::int64_t end = offset + (i + 1) * per;
      std::vector<Value> tmp(seq.begin() + start, seq.begin() + end);
      // Slices that got no extra item receive one filler. When the items divide evenly, extra is 0
      // and every slice gets one, so 9 items in 3 slices have 4 entries each.
      if (!fill_with.is_none() && i >= extra) tmp.push_back(fill_with);
      out.push_back(Value::list(std::move(tmp)));
    }
    return Value::list(std::move(out));
  });
  add("sort", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "sort");
    bool reverse = a.get(0, "reverse", Value(false)).truthy();
    bool case_sensitive = a.get(1, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(2, "attribute", Value::none());
    auto items = in.iterate(v);
    // Several attributes separated by commas sort by each in turn (Jinja's multi-attribute getter).
    std::vector<Value> attributes;
    if (attribute.is_str() && attribute.as_str().find(',') != std::string::npos) {
      std::string_view rest = attribute.as_str();
      while (true) {
        std::size_t comma = rest.find(',');
        // When no comma is left, the substring runs to the end, so the last name is added before
        // the loop stops. Names are not trimmed: a space after a comma becomes part of the path.
        attributes.emplace_back(std::string(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    std::vector<std::pair<Value, Value>> keyed;
    for (auto& item : items) {
      if (attributes.empty()) {
        // Keys are worked out once per item and stored beside it, so the sort does no lookups.
        // With several attributes the key is a list of the separate keys, in the order they were
        // named.
        keyed.emplace_back(sort_key(get_path(in, item, attribute), case_sensitive), item);
        continue;
      }
      std::vector<Value> key;
      for (const auto& a : attributes) key.push_back(sort_key(get_path(in, item, a), case_sensitive));
      keyed.emplace_back(Value::list(std::move(key)), item);
    }
    // Reversal swaps the operands of the comparison, so items with equal keys stay in input order
    // in both directions.
    if (reverse)
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return Value::less(y.first, x.first); });
    else
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return Value::less(x.first, y.first); });
    std::vector<Value> out;
    for (auto& kv : keyed) out.push_back(kv.second);
    return Value::list(std::move(out));
  });
  add("string", [](Interpreter& in, const Value& v, CallArgs&) { return v.is_str() ? v : Value(soft_str(in, v)); });
  add("striptags", [](Interpreter& in, const Value& v, CallArgs&) {
    std::string s = soft_str(in, v), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Comments are tried before tags because a comment may contain ">". In "<!-- a > b -->x" the
      // tag rule would stop at the first ">" and leave the rest of the comment in the text.
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t e = s.find("-->", i);
        if (e != std::string::npos) {
          // Points at the last character of the closing marker; the loop's own increment then
          // moves past it.
          i = e + 2;
          continue;
        }
      }
      // A "<" with no ">" anywhere after it is kept as ordinary text.
      if (s[i] == '<') {
        std::size_t e = s.find('>', i);
        if (e != std::string::npos) {
          i = e;
          continue;
        }
      }
      out += s[i];
    }
    // Collapse whitespace as Markup.striptags does.
    std::string collapsed;
    bool space = false;
    for (char c : out) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        // A space is only remembered here and written when the next visible character arrives, so
        // runs shrink to one and trailing whitespace disappears. Nothing is remembered while the
        // output is empty, which drops leading whitespace.
        space = !collapsed.empty();
      } else {
        if (space) collapsed += ' ';
        space = false;
        collapsed += c;
      }
    }
    return Value(collapsed);
  });
  add("sum", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "sum");
    Value attribute = a.get(0, "attribute", Value::none());
    Value total = a.get(1, "start", Value(0));
    // Adds through the template's own addition, beginning with start, so an empty sequence returns
    // start itself. Summing values that are not numbers needs a start of a matching type.
    for (auto& item : in.iterate(v)) total = ops::add(in, total, get_path(in, item, attribute));
    return total;
  });
  add("title", [](Interpreter& in, const Value& v, CallArgs&) { return Value(ops::jinja_title(soft_str(in, v))); });
  add("tojson", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "tojson");
    std::string text = ops::json_dumps(in, v, a.get(0, "indent", Value::none()), true, true, Value());
    std::string out;
    for (char c : text) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        case '\'': out += "\\u0027"; break;
        default: out += c;
      }
    }
    return Value(std::move(out), true);
  });
  add("trim", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "trim");
    CallArgs m;
    Value chars = a.get(0, "chars", Value::none());
    if (!chars.is_none()) m.positional.push_back(chars);
    Value out;
    in.call_method(Value(soft_str(in, v)), "strip", m, out);
    return out;
  });
  add("truncate", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "truncate");
    std::string s = soft_str(in, v);
    std::int64_t len = to_int(a.get(0, "length", Value(255)), "");
    bool killwords = a.get(1, "killwords", Value(false)).truthy();
    std::string end = a.get(2, "end", Value("...")).str();
    Value leeway_v = a.get(3, "leeway", Value::none());
    std::int64_t leeway = leeway_v.is_none() ? 5 : to_int(leeway_v, "");
    auto end_len = static_cast<std::int64_t>(ops::code_points(end).size());
    if (len < end_len) throw zintra_core::exceptions::Exception("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(len));
    if (leeway < 0) throw zintra_core::exceptions::Exception("expected leeway >= 0, got " + std::to_string(leeway));
    auto cps = ops::code_points(s);
    // Text may exceed the length by up to the leeway and stay whole. With length 10 and the
    // default leeway of 5, anything up to 15 code points is returned unchanged.
    if (static_cast<std::int64_t>(cps.size()) <= len + leeway) return Value(s);
    std::string head;
    // The end marker counts towards the length, so only the rest is kept of the text. The earlier
    // check that length is at least the marker's size keeps this count from going negative.
    for (std::int64_t i = 0; i < len - end_len; ++i) head += cps[static_cast<std::size_t>(i)];
    if (killwords) return Value(head + end);
    // Cuts back to the last space so that no word is split. "the quick brown fox" with length 10
    // keeps "the qui" and becomes "the..."; with killwords it is "the qui...". A head without any
    // space is used as it is.
    std::size_t space = head.rfind(' ');
    if (space != std::string::npos) head = head.substr(0, space);
    return Value(head + end);
  });
  add("unique", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "unique");
    bool case_sensitive = a.get(0, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(1, "attribute", Value::none());
    // A set of the keys seen, as Jinja keeps one: linear in the items, and unhashable keys fail.
    struct Hash {
      std::size_t operator()(const Value& x) const { return x.hash(); }
    };
    std::unordered_set<Value, Hash> seen;
    std::vector<Value> out;
    for (auto& item : in.iterate(v)) {
      Value key = sort_key(get_path(in, item, attribute), case_sensitive);
      // The first item with a given key is kept, in input order. The key may be lowercased or an
      // attribute, but the item itself is what goes into the result.
      if (seen.insert(key).second) out.push_back(item);
    }
    return Value::list(std::move(out));
  });
  add("upper", [](Interpreter& in, const Value& v, CallArgs&) { return Value(ops::upper(soft_str(in, v))); });
  add("urlencode", [](Interpreter& in, const Value& v, CallArgs&) {
    // Text is quoted keeping '/'; query pairs are quoted for a query string (space as '+').
    auto quote = [](const std::string& s, bool for_qs) {
      static const char* hex = "0123456789ABCDEF";
      std::string out;
      // Works on bytes, so each byte of a multi-byte character gets its own escape: é becomes
      // %C3%A9. In a query string "a b/c" becomes "a+b%2Fc", and as plain text it becomes
      // "a%20b/c".
      for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
          out += static_cast<char>(c);
        } else if (for_qs && c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      return out;
    };
    if (v.is_str()) return Value(quote(v.as_str(), false));
    // A mapping contributes its items, and any other iterable must already hold pairs. {"q": "a
    // b"} gives "q=a+b". An element with fewer than two entries makes at() throw.
    std::vector<Value> pairs = v.is_dict() ? in.iterate(dict_items(in, v)) : in.iterate(v);
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      auto kv = in.iterate(pairs[i]);
      if (i) out += '&';
      out += quote(kv.at(0).str(), true) + "=" + quote(kv.at(1).str(), true);
    }
    return Value(out);
  });
  add("wordcount", [](Interpreter& in, const Value& v, CallArgs&) {
    std::string s = soft_str(in, v);
    std::int64_t n = 0;
    bool in_word = false;
    for (unsigned char c : s) {
      // Every byte of a non-ASCII character counts as part of a word, so "café" is one word.
      // Punctuation separates: "don't" counts as two.
      bool w = std::isalnum(c) || c == '_' || c >= 0x80;
      if (w && !in_word) ++n;
      in_word = w;
    }
    return Value(n);
  });
  add("wordwrap", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "wordwrap");
    std::int64_t width = to_int(a.get(0, "width", Value(79)), "");
    bool break_long_words = a.get(1, "break_long_words", Value(true)).truthy();
    Value wrapstring = a.get(2, "wrapstring", Value::none());
    std::string wrap = wrapstring.is_none() ? in.env().options.newline_sequence : in.text_of(wrapstring);
    bool break_on_hyphens = a.get(3, "break_on_hyphens", Value(true)).truthy();
    // Each line on its own, so that the text's own line breaks (blank lines too) stay.
    CallArgs none;
    Value lines;
    in.call_method(Value(soft_str(in, v)), "splitlines", none, lines);
    std::string out;
    bool first = true;
    for (const auto& line : lines.as_list()) {
      // An empty input line gives no parts in the loop below, so the separator written here is all
      // it contributes, and that is what preserves blank lines. The size is checked before each
      // append.
      in.check_string_size(out.size() + wrap.size());
      if (!first) out += wrap;
      first = false;
      bool first_part = true;
      for (const auto& part : text_wrap(in, line.as_str(), width, break_long_words, break_on_hyphens)) {
        in.check_string_size(out.size() + wrap.size() + part.size());
        if (!first_part) out += wrap;
        first_part = false;
        out += part;
      }
    }
    return Value(std::move(out));
  });
  add("xmlattr", [](Interpreter& in, const Value& v, CallArgs& args) {
    ArgReader a(args, "xmlattr");
    bool autospace = a.get(0, "autospace", Value(true)).truthy();
    std::string out;
    for (auto& pair : in.iterate(dict_items(in, v))) {
      const auto& kv = pair.as_list();
      // A missing or none value drops the whole attribute, so a template can switch one off:
      // {"class": "x", "id": none} gives class="x" alone.
      if (kv[1].is_none() || kv[1].is_undefined()) continue;
      std::string key = kv[0].str();
      // Any of these characters would end the attribute name early, so a key could add further
      // attributes or close the tag. HTML escaping does not cover spaces, slashes or equals signs,
      // hence the refusal.
      if (key.find_first_of(" />=\t\n\f") != std::string::npos) throw ValueError("Invalid character in attribute name: " + pyfmt::repr(key));
      if (!out.empty()) out += ' ';
      out += ops::html_escape(key) + "=\"" + ops::html_escape(kv[1].str()) + "\"";
    }
    // The leading space lets the filter directly follow a tag name. With nothing to print there is
    // no space either.
    if (autospace && !out.empty()) out = " " + out;
    return Value(out, true);
  });
  return f;
}

// --- tests ----------------------------------------------------------------------------------------

using Tests = std::vector<std::pair<std::string, TestFn>>;

// Builds the test table in the same form as the filters. Operator spellings and word forms, such
// as ">=" and "ge", are registered with one shared function, so they cannot drift apart.
Tests default_tests() {
  Tests t;
  auto add = [&](std::string name, TestFn fn) { t.emplace_back(std::move(name), std::move(fn)); };
  auto arg0 = [](CallArgs& args, std::string_view name) {
    ArgReader a(args, name);
    // The argument may come by position or under one of the listed names. Checking first
    // guarantees that either positional or keyword has an entry before one is read; if both do,
    // the positional one wins.
    if (!a.has(0, "other") && !a.has(0, "b") && !a.has(0, "num") && !a.has(0, "seq"))
      throw TypeError(std::string(name) + "() missing 1 required positional argument");
    if (!args.positional.empty()) return args.positional[0];
    return args.keyword.front().second;
  };
  add("boolean", [](Interpreter&, const Value& v, CallArgs&) { return v.is_bool(); });
  add("callable", [](Interpreter&, const Value& v, CallArgs&) { return v.is_object() && v.as_object().callable(); });
  add("defined", [](Interpreter&, const Value& v, CallArgs&) { return !v.is_undefined(); });
  add("divisibleby", [arg0](Interpreter& in, const Value& v, CallArgs& args) {
    Value n = arg0(args, "divisibleby");
    Value r = ops::mod(in, v, n);
    return r == Value(0);
  });
  TestFn eq = [arg0](Interpreter&, const Value& v, CallArgs& args) { return v == arg0(args, "eq"); };
  add("==", eq);
  add("eq", eq);
  add("equalto", eq);
  add("escaped", [](Interpreter&, const Value& v, CallArgs&) { return v.is_safe(); });
  add("even", [](Interpreter&, const Value& v, CallArgs&) {
    if (!v.is_int() && !v.is_bool()) throw TypeError("not all arguments converted during string formatting");
    // Compared with 0 because C++ keeps the sign of the left operand: -3 % 2 is -1, so an odd test
    // written as == 1 would miss negative numbers.
    return v.as_int() % 2 == 0;
  });
  add("false", [](Interpreter&, const Value& v, CallArgs&) { return v.is_bool() && !v.as_bool(); });
  add("filter", [](Interpreter& in, const Value& v, CallArgs&) { return v.is_str() && in.env().filters.count(v.as_str()) > 0; });
  add("float", [](Interpreter&, const Value& v, CallArgs&) { return v.is_float(); });
  TestFn ge = [arg0](Interpreter&, const Value& v, CallArgs& args) {
    Value o = arg0(args, "ge");
    // Values offer only a strict "less" and equality, so "at least" is built from the two.
    // Swapping the operands turns "less" into "greater".
    return Value::less(o, v) || v == o;
  };
  add(">=", ge);
  add("ge", ge);
  TestFn gt = [arg0](Interpreter&, const Value& v, CallArgs& args) { return Value::less(arg0(args, "gt"), v); };
  add(">", gt);
  add("greaterthan", gt);
  add("gt", gt);
  // The operands swap roles here: the tested value is the member and the argument is the
  // container.
  add("in", [arg0](Interpreter&, const Value& v, CallArgs& args) { return ops::contains(arg0(args, "in"), v); });
  add("integer", [](Interpreter&, const Value& v, CallArgs&) { return v.is_int(); });
  add("iterable", [](Interpreter&, const Value& v, CallArgs&) {
    std::vector<Value> tmp;
    // An object shows whether it is iterable only by being iterated, so its elements go into a
    // scratch vector that is thrown away.
    return v.is_str() || v.is_list() || v.is_dict() || v.is_undefined() || (v.is_object() && v.as_object().iterate(tmp));
  });
  TestFn le = [arg0](Interpreter&, const Value& v, CallArgs& args) {
    Value o = arg0(args, "le");
    return Value::less(v, o) || v == o;
  };
  add("<=", le);
  add("le", le);
  add("lower", [](Interpreter& in, const Value& v, CallArgs&) { return ops::is_lower(in.text_of(v)); });
  TestFn lt = [arg0](Interpreter&, const Value& v, CallArgs& args) { return Value::less(v, arg0(args, "lt")); };
  add("<", lt);
  add("lessthan", lt);
  add("lt", lt);
  add("mapping", [](Interpreter&, const Value& v, CallArgs&) { return v.is_dict(); });
  TestFn ne = [arg0](Interpreter&, const Value& v, CallArgs& args) { return !(v == arg0(args, "ne")); };
  add("!=", ne);
  add("ne", ne);
  add("none", [](Interpreter&, const Value& v, CallArgs&) { return v.is_none(); });
  add("number", [](Interpreter&, const Value& v, CallArgs&) { return v.is_number(); });
  add("odd", [](Interpreter&, const Value& v, CallArgs&) {
    if (!v.is_int() && !v.is_bool()) throw TypeError("not all arguments converted during string formatting");
    return v.as_int() % 2 != 0;
  });
  add("sameas", [arg0](Interpreter&, const Value& v, CallArgs& args) {
    // Imitates Python's "is". Kinds must match first, so true is not the same as 1. Scalars here
    // are compared by rules of their own, floats never match even when equal, and the remaining
    // kinds compare by identity, so two equal lists built separately are different.
    Value o = arg0(args, "sameas");
    if (v.kind() != o.kind()) return false;
    switch (v.kind()) {
      case Value::Kind::None:
      case Value::Kind::Undefined:
        return true;
      case Value::Kind::Bool:
        return v.as_bool() == o.as_bool();
      case Value::Kind::Int:
        // CPython caches small integers, so `is` holds for them.
        return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
      case Value::Kind::Float:
        return false;
      default:
        return v.identity() == o.identity();
    }
  });
  add("sequence", [](Interpreter&, const Value& v, CallArgs&) { return v.is_str() || v.is_list() || v.is_dict(); });
  add("string", [](Interpreter&, const Value& v, CallArgs&) { return v.is_str(); });
  add("test", [](Interpreter& in, const Value& v, CallArgs&) { return v.is_str() && in.env().tests.count(v.as_str()) > 0; });
  add("true", [](Interpreter&, const Value& v, CallArgs&) { return v.is_bool() && v.as_bool(); });
  add("undefined", [](Interpreter&, const Value& v, CallArgs&) { return v.is_undefined(); });
  add("upper", [](Interpreter& in, const Value& v, CallArgs&) { return ops::is_upper(in.text_of(v)); });
  return t;
}

// --- globals --------------------------------------------------------------------------------------

Value make_range(Interpreter& in, CallArgs& args) {
  if (!args.keyword.empty()) throw TypeError("range() takes no keyword arguments");
  std::int64_t a = 0, b = 0, s = 1;
  auto num = [](const Value& v) {
    if (!v.is_int() && !v.is_bool())
      throw TypeError("'" + std::string(v.type_name()) + "' object cannot be interpreted as an integer");
    return v.as_int();
  };
  switch (args.positional.size()) {
    case 1:
      b = num(args.positional[0]);
      break;
    case 2:
      a = num(args.positional[0]);
      b = num(args.positional[1]);
      break;
    case 3:
      a = num(args.positional[0]);
      b = num(args.positional[1]);
      s = num(args.positional[2]);
      break;
    default:
      throw TypeError("range expected at most 3 arguments, got " + std::to_string(args.positional.size()));
  }
  if (s == 0) throw ValueError("range() arg 3 must not be zero");
  auto range = std::make_shared<Range>(a, b, s);
  // Bounded before the range exists: iterating or listing a huge range must never start.
  if (static_cast<std::uint64_t>(range->size()) > in.limits().max_range_size)
    throw SandboxLimitError("max_range_size", in.limits().max_range_size, "range() is too large");
  return Value::object(range);
}

Value aggregate(Interpreter& in, CallArgs& args, bool want_max) {
  const char* name = want_max ? "max" : "min";
  std::vector<Value> items;
  // A single argument is the sequence to search, while several are the candidates themselves:
  // max([3, 7]) and max(3, 7) both give 7.
  if (args.positional.size() == 1) items = in.iterate(args.positional[0]);
  else if (args.positional.size() > 1) items = args.positional;
  else throw TypeError(std::string(name) + " expected at least 1 argument, got 0");
  // The default is used only when there is nothing to compare. It points into args, which outlives
  // this call. Any other keyword is an error.
  const Value* fallback = nullptr;
  for (auto& [k, v] : args.keyword) {
    if (k == "default") fallback = &v;
    else throw TypeError(std::string(name) + "() got an unexpected keyword argument " + pyfmt::repr(k));
  }
  if (items.empty()) {
    if (fallback) return *fallback;
    throw ValueError(std::string(name) + "() arg is an empty sequence");
  }
  Value best = items[0];
  for (std::size_t i = 1; i < items.size(); ++i)
    if (want_max ? Value::less(best, items[i]) : Value::less(items[i], best)) best = items[i];
  return best;
}

}  // namespace

namespace ops {
// Used by the tojson filter. It sets up the options, walks the value once to check it and estimate
// the output size, and only then converts and encodes it.
std::string json_dumps(Interpreter& in, const Value& v, const Value& indent, bool sort_keys, bool ensure_ascii,
                       const Value& separators) {
  zintra_core::pyfmt::DumpsOptions options;
  // Every line repeats the indent: a large one is refused before any line is made.
  if (indent.is_int() || indent.is_bool()) {
    in.check_string_size(static_cast<std::uint64_t>(std::max<std::int64_t>(0, indent.as_int())));
    options.indent = static_cast<int>(std::max<std::int64_t>(0, indent.as_int()));
  } else if (indent.is_str()) {
    in.check_string_size(indent.as_str().size());
    // Only the length of a text indent is used, so an indent of two tabs gives two spaces per
    // level.
    options.indent = static_cast<int>(indent.as_str().size());
  }
  options.sort_keys = sort_keys;
  options.ensure_ascii = ensure_ascii;
  if (separators.is_list()) {
    auto seps = in.iterate(separators);
    if (seps.size() == 2) {
      options.item_separator = seps[0].str();
      options.key_separator = seps[1].str();
    }
  }
  // Walked as json.dumps walks it before anything is built: values JSON cannot hold fail as they do
  // there, a container met inside itself is json.dumps' circular reference, and the text's size
  // (separators and indentation included) is added up, so that a dump too large stops here.
  const std::uint64_t item_sep = options.item_separator ? options.item_separator->size() : 2;
  const std::uint64_t key_sep = options.key_separator ? options.key_separator->size() : 2;
  const std::uint64_t indent_width = options.indent ? static_cast<std::uint64_t>(*options.indent) : 0;
  std::uint64_t size = 0;
  // Adds to the running total and checks it at once, so the walk itself stops as soon as the
  // estimate passes the string limit.
  auto grow = [&](std::uint64_t n) {
    size += n;
    in.check_string_size(size);
  };
  // Holds the containers currently being walked, from the outermost to the present one. A
  // container is removed when it is finished, so the same list may appear twice side by side; only
  // meeting it inside itself counts as circular.
  std::vector<const void*> active;
  std::function<void(const Value&, std::uint64_t)> check = [&](const Value& x, std::uint64_t depth) {
    if (x.is_undefined()) throw TypeError("Object of type Undefined is not JSON serializable");
    if (x.is_object()) {
      if (x.object_as<Namespace>()) throw TypeError("Object of type Namespace is not JSON serializable");
      throw TypeError("Object of type " + std::string(x.type_name()) + " is not JSON serializable");
    }
    if (!x.is_list() && !x.is_dict()) {
      // Text counts its bytes and two quotes, and every other scalar a flat 4. Escapes and long
      // numbers can make the real text longer, which is why the finished string is checked once
      // more at the end.
      grow(x.is_str() ? x.as_str().size() + 2 : 4);
      return;
    }
    if (std::find(active.begin(), active.end(), x.identity()) != active.end()) throw ValueError("Circular reference detected");
    // The walk recurses once per level, so the depth bound protects the call stack. The conversion
    // below is reached only by values that passed it.
    if (depth >= kMaxValueDepth) throw RecursionError("maximum recursion depth exceeded while encoding a JSON object");
    active.push_back(x.identity());
    // With an indent of 2, an item of the outermost container costs its separator, a newline and 2
    // spaces, and one level further in it costs 4 spaces. The closing bracket's own line is added
    // with the two brackets below.
    const std::uint64_t per_item = item_sep + (options.indent ? 1 + indent_width * (depth + 1) : 0);
    grow(2 + (options.indent ? 1 + indent_width * depth : 0));
    if (x.is_list())
      for (const auto& i : x.as_list()) {
        grow(per_item);
        check(i, depth + 1);
      }
    if (x.is_dict())
      for (const auto& [k, val] : x.as_dict().items) {
        if (!(k.is_str() || k.is_number() || k.is_none()))
          throw TypeError("keys must be str, int, float, bool or None, not " + std::string(k.type_name()));
        grow(per_item + key_sep);
        check(k, depth + 1);
        check(val, depth + 1);
      }
    active.pop_back();
  };
  check(v, 0);
  std::string out = zintra_core::pyfmt::json_dumps(v.to_json(), options);
  in.check_string_size(out.size());
  return out;
}

}  // namespace ops

// Returns the function for a name, or raises KeyError for one it does not know. install_defaults
// makes only six of these names template globals; others, such as len and zip, are obtained only
// by asking for them here.
Value Environment::builtin_function(std::string_view name) {
  if (name == "range") return Value::function("range", make_range);
  if (name == "len")
    return Value::function("len", [](Interpreter&, CallArgs& args) {
      if (args.positional.size() != 1) throw TypeError("len() takes exactly one argument (" + std::to_string(args.positional.size()) + " given)");
      return Value(ops::length(args.positional[0]));
    });
  if (name == "enumerate")
    return Value::function("enumerate", [](Interpreter& in, CallArgs& args) {
      ArgReader a(args, "enumerate");
      auto items = in.iterate(a.get(0, "iterable"));
      std::int64_t start = a.get(1, "start", Value(0)).as_int();
      std::vector<Value> out;
      out.reserve(items.size());
      // The pairs are built at once as a list, not produced lazily, so the result can be indexed
      // and looped over repeatedly.
      for (std::size_t i = 0; i < items.size(); ++i) out.push_back(Value::tuple({Value(start + static_cast<std::int64_t>(i)), items[i]}));
      return Value::list(std::move(out));
    });
  if (name == "zip")
    return Value::function("zip", [](Interpreter& in, CallArgs& args) {
      std::vector<std::vector<Value>> seqs;
      for (auto& p : args.positional) seqs.push_back(in.iterate(p));
      std::vector<Value> out;
      if (seqs.empty()) return Value::list();
      std::size_t n = seqs[0].size();
      // Rows stop at the shortest input. With no arguments there is no first sequence to measure,
      // hence the early return of an empty list.
      for (auto& s : seqs) n = std::min(n, s.size());
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<Value> row;
        for (auto& s : seqs) row.push_back(s[i]);
        out.push_back(Value::tuple(std::move(row)));
      }
      return Value::list(std::move(out));
    });
  if (name == "max") return Value::function("max", [](Interpreter& in, CallArgs& args) { return aggregate(in, args, true); });
  if (name == "min") return Value::function("min", [](Interpreter& in, CallArgs& args) { return aggregate(in, args, false); });
  if (name == "sum")
    return Value::function("sum", [](Interpreter& in, CallArgs& args) {
      ArgReader a(args, "sum");
      Value total = a.get(1, "start", Value(0));
      for (auto& item : in.iterate(a.get(0, "iterable"))) total = ops::add(in, total, item);
      return total;
    });
  if (name == "abs")
    return Value::function("abs", [](Interpreter& in, CallArgs& args) {
      if (args.positional.size() != 1) throw TypeError("abs() takes exactly one argument (" + std::to_string(args.positional.size()) + " given)");
      CallArgs none;
      // Runs the registered filter of the same name, so the function and the filter give the same
      // results and errors, including the overflow check.
      return in.apply_filter("abs", args.positional[0], none);
    });
  if (name == "round")
    return Value::function("round", [](Interpreter&, CallArgs& args) -> Value {
      ArgReader a(args, "round");
      Value x = a.get(0, "number");
      Value nd = a.get(1, "ndigits", Value::none());
      if (!x.is_number()) throw TypeError("type " + std::string(x.type_name()) + " doesn't define __round__ method");
      // Without ndigits the result is an integer, and halves go to even: round(2.5) is 2 and
      // round(3.5) is 4. With ndigits, even 0, a float stays a float.
      if (nd.is_none()) {
        if (!x.is_float()) return Value(x.as_int());
        double f = x.as_float();
        if (std::isnan(f)) throw ValueError("cannot convert float NaN to integer");
        return Value(float_to_int(std::nearbyint(f)));
      }
      if (!x.is_float()) {
        std::int64_t d = nd.as_int();
        if (d >= 0) return Value(x.as_int());
        return Value(float_to_int(py_round(static_cast<double>(x.as_int()), d)));
      }
      return Value(py_round(x.as_float(), nd.as_int()));
    });
  if (name == "dict")
    return Value::function("dict", [](Interpreter& in, CallArgs& args) {
      Value d = Value::dict();
      CallArgs update = args;
      Value ignored;
      // Construction is left to the dict's own update method, so dict() accepts whatever update
      // accepts, positional or keyword.
      in.call_method(d, "update", update, ignored);
      return d;
    });
  if (name == "namespace")
    return Value::function("namespace", [](Interpreter& in, CallArgs& args) {
      auto ns = std::make_shared<Namespace>();
      for (auto& p : args.positional) {
        if (p.is_dict()) {
          for (auto& [k, v] : p.as_dict().items) ns->attrs.set(k, v);
        } else {
          for (auto& pair : in.iterate(p)) {
            auto kv = in.iterate(pair);
            if (kv.size() != 2) throw ValueError("dictionary update sequence element has wrong length");
            ns->attrs.set(kv[0], kv[1]);
          }
        }
      }
      // Keywords are set after the positional mappings and pairs, so for a repeated name the
      // keyword comes last.
      for (auto& [k, v] : args.keyword) ns->attrs.set(Value(k), v);
      return Value::object(ns);
    });
  if (name == "cycler")
    return Value::function("cycler", [](Interpreter&, CallArgs& args) {
      // Cycler indexes its items and takes a modulo by their number without checking, so an empty
      // one must not be created.
      if (args.positional.empty()) throw zintra_core::RuntimeError("at least one item has to be provided");
      auto c = std::make_shared<Cycler>();
      c->items = args.positional;
      return Value::object(c);
    });
  if (name == "joiner")
    return Value::function("joiner", [](Interpreter&, CallArgs& args) {
      ArgReader a(args, "joiner");
      auto j = std::make_shared<Joiner>();
      j->sep = a.get(0, "sep", Value(", ")).str();
      return Value::object(j);
    });
  if (name == "lipsum")
    return Value::function("lipsum", [](Interpreter& in, CallArgs& args) {
      ArgReader a(args, "lipsum");
      std::int64_t n = a.get(0, "n", Value(5)).as_int();
      bool html = a.get(1, "html", Value(true)).truthy();
      static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do", "eiusmod", "tempor"};
      static thread_local std::mt19937 rng{std::random_device{}()};
      std::string out;
      for (std::int64_t p = 0; p < n; ++p) {
        std::string para;
        int count = std::uniform_int_distribution<int>(20, 100)(rng);
        for (int w = 0; w < count; ++w) {
          if (w) para += ' ';
          // The upper bound has to match the last index of the word table above, which has twelve
          // entries. Change the two together.
          para += words[std::uniform_int_distribution<int>(0, 11)(rng)];
        }
        // Each paragraph has at least 20 words, so there is always a first character to
        // capitalise.
        para[0] = static_cast<char>(std::toupper(para[0]));
        para += '.';
        if (!out.empty()) out += "\n\n";
        out += html ? "<p>" + para + "</p>" : para;
        // Checked after each paragraph, so a very large n stops at the string limit. An n of zero
        // or less skips the loop and gives empty text.
        in.check_string_size(out.size());
      }
      return Value(out, html);
    });
  throw zintra_core::KeyError(pyfmt::repr(name));
}

// Fills an environment's tables with the defaults. A name enters the order list only when it is
// new, so installing over an existing entry replaces the function but keeps its position and adds
// no duplicate to the order.
void install_defaults(Environment::State& state) {
  for (auto& [name, fn] : default_filters()) {
    if (!state.filters.count(name)) state.filter_order.push_back(name);
    state.filters[name] = std::move(fn);
  }
  for (auto& [name, fn] : default_tests()) {
    if (!state.tests.count(name)) state.test_order.push_back(name);
    state.tests[name] = std::move(fn);
  }
  for (const char* name : {"range", "dict", "lipsum", "cycler", "joiner", "namespace"})
    state.globals.emplace_back(name, Environment::builtin_function(name));
}

}  // namespace zintra_ridizirad::template_engine
