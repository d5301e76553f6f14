/*
 * Offers Python's `re` operations on top of PCRE2. The constructor translates the pattern and
 * compiles it once; each matching method then goes through run, directly or by way of finditer, on
 * which findall, sub and split are built. Groups are handed out as views of the subject text, so
 * that text must outlive the Match. Positions and offsets count bytes, not characters.
 */
#include "zintra_ridizirad/utils/regex.hpp"

// Must stand before the include: it makes the generic pcre2_ names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

const pcre2_code* as_code(const std::shared_ptr<const void>& code) {
  return static_cast<const pcre2_code*>(code.get());
}

// PCRE2's text for an error code. It leaves the buffer unwritten for a code it does not know (and
// cuts a text that does not fit), so the buffer starts zeroed and the result is checked.
std::string error_message(int code) {
  PCRE2_UCHAR buffer[256] = {};
  if (pcre2_get_error_message(code, buffer, sizeof buffer) == PCRE2_ERROR_BADDATA)
    return "unknown error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Rewrites the few Python escapes whose PCRE2 meaning differs:
//   \s  Python's class also holds U+001C..U+001F (str.isspace), PCRE2's does not;
//   \Z  is the very end in Python (PCRE2's \z);
//   \UXXXXXXXX is written \u{XXXXXXXX} for PCRE2 (\uXXXX and \xXX are read as Python reads them
//   through PCRE2_ALT_BSUX).
std::string translate(std::string_view pattern, bool ascii) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is consumed as a pair, so "\[" or "\]" never changes in_class. A lone backslash at
    // the end falls through and is copied for PCRE2 to judge.
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      if (next == 's' && !ascii) {
        // Inside a class the extra range can simply join the members; outside it needs brackets of
        // its own. "[\s,]" becomes "[\s\x1c-\x1f,]".
        out += in_class ? "\\s\\x1c-\\x1f" : "[\\s\\x1c-\\x1f]";
      } else if (next == 'S' && !ascii && !in_class) {
        out += "[^\\s\\x1c-\\x1f]";
      } else if (next == 'Z' && !in_class) {
        out += "\\z";
      } else if (next == 'U' && i + 10 <= pattern.size()) {
        bool hex = true;
        for (std::size_t k = i + 2; k < i + 10; ++k) hex = hex && is_hex(pattern[k]);
        if (hex) {
          out += "\\u{" + std::string(pattern.substr(i + 2, 8)) + "}";
          i += 8;
        } else {
          out += "\\U";
        }
      } else {
        out += c;
        out += next;
      }
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// A parsed replacement template: literal texts and group references.
struct TemplatePart {
  // A part is a literal when group is negative and group_name is empty; otherwise the name, if
  // set, or else the number says which group to insert.
  std::string literal;
  long group = -1;
  std::string group_name;
};

// Text and simple escapes gather in literal, which is flushed before each reference and at the
// end, so the parts keep template order: "a\1b" gives "a", group 1, "b".
std::vector<TemplatePart> parse_template(std::string_view repl) {
  std::vector<TemplatePart> parts;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) parts.push_back({std::move(literal)});
    // A moved-from string has an unspecified value; clearing it makes the next literal start
    // empty.
    literal.clear();
  };
  for (std::size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c != '\\' || i + 1 == repl.size()) {
      literal += c;
      continue;
    }
    char next = repl[++i];
    if (next == 'g' && i + 1 < repl.size() && repl[i + 1] == '<') {
      std::size_t close = repl.find('>', i + 2);
      if (close == std::string_view::npos) throw zintra_core::ValueError("missing >, unterminated name");
      std::string name(repl.substr(i + 2, close - i - 2));
      flush();
      TemplatePart part;
      // All digits means a number, so "\g<0>" inserts the whole match.
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        part.group = std::stol(name);
      else
        part.group_name = name;
      parts.push_back(std::move(part));
      i = close;
    } else if (next >= '1' && next <= '9') {
      long group = next - '0';
      // A second digit is always taken: "\12" is group 12. Group 1 followed by a "2" is written
      // "\g<1>2".
      if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') group = group * 10 + (repl[++i] - '0');
      flush();
      parts.push_back({"", group});
    } else {
      switch (next) {
        case 'n': literal += '\n'; break;
        case 't': literal += '\t'; break;
        case 'r': literal += '\r'; break;
        case 'f': literal += '\f'; break;
        case 'v': literal += '\v'; break;
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case '0': literal += '\0'; break;
        case '\\': literal += '\\'; break;
        default:
          // Unknown letters are an error, while other characters keep their backslash: "\." stays
          // as two characters.
          if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))
            throw zintra_core::ValueError(std::string("bad escape \\") + next);
          literal += '\\';
          literal += next;
      }
    }
  }
  flush();
  return parts;
}

}  // namespace

// --- Match ------------------------------------------------------------------------------------

std::optional<std::string_view> Match::group(std::size_t index) const {
  if (index > group_count()) throw zintra_core::IndexError("no such group");
  std::ptrdiff_t s = offsets_[2 * index], e = offsets_[2 * index + 1];
  // A start of -1 marks a group that took no part in the match. That differs from a group that
  // matched the empty string, which gives an empty view.
  if (s < 0) return std::nullopt;
  return subject_.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  std::string key(name);
  // The name is resolved in the compiled pattern, which the Match keeps alive through code_. The
  // copy in key supplies the terminating null the call needs.
  int number = pcre2_substring_number_from_name(as_code(code_), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) throw zintra_core::IndexError("no such group");
  return group(static_cast<std::size_t>(number));
}

std::string Match::group_or_empty(std::size_t index) const {
  auto g = group(index);
  return g ? std::string(*g) : std::string();
}

std::vector<std::optional<std::string_view>> Match::groups() const {
  std::vector<std::optional<std::string_view>> out;
  for (std::size_t i = 1; i <= group_count(); ++i) out.push_back(group(i));
  return out;
}

// Gives -1 for a group that took no part, so check before using it as an index.
std::ptrdiff_t Match::start(std::size_t index) const {
  if (index > group_count()) throw zintra_core::IndexError("no such group");
  return offsets_[2 * index];
}

std::ptrdiff_t Match::end(std::size_t index) const {
  if (index > group_count()) throw zintra_core::IndexError("no such group");
  return offsets_[2 * index + 1];
}

// --- Regex ------------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, std::uint32_t flags) : pattern_(pattern), flags_(flags) {
  bool ascii = (flags & ASCII) != 0;
  std::string translated = translate(pattern, ascii);
  // PCRE2_MATCH_INVALID_UTF lets a subject with malformed UTF-8 be searched around the bad bytes
  // instead of failing the whole call.
  std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX;
  // Without UCP, \w, \d and \b know only ASCII; translate takes the same flag so that \s follows
  // suit.
  if (!ascii) options |= PCRE2_UCP;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & VERBOSE) options |= PCRE2_EXTENDED;

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // Fixes "\n" as the only line break for ".", "^" and "$", whatever default the PCRE2 library was
  // built with.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                   &error_code, &error_offset, context);
  pcre2_compile_context_free(context);
  if (!code) {
    throw zintra_core::ValueError(error_message(error_code) + " at position " + std::to_string(error_offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; interpretation stays the fallback
  // Copies of the Regex and the matches it returns share this one compiled pattern; the last owner
  // frees it.
  code_ = std::shared_ptr<const void>(code, [](const void* p) {
    pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(p)));
  });
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const {
  std::uint32_t count = 0;
  pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::optional<Match> Regex::run(std::string_view text, std::size_t pos, Mode mode, bool not_empty_at_start) const {
  // A position equal to the size is allowed, since an empty match can stand at the very end.
  if (pos > text.size()) return std::nullopt;
  // Sized from the pattern, so there is room for each group's offsets; the unique_ptr frees it on
  // the throwing path too.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(as_code(code_), nullptr), &pcre2_match_data_free);
  std::uint32_t options = 0;
  if (mode == Mode::anchored) options |= PCRE2_ANCHORED;
  // Anchoring the end inside the match makes PCRE2 backtrack to reach it: "a|ab" matches all of
  // "ab", where checking the end afterwards would see only "a".
  if (mode == Mode::full) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  if (not_empty_at_start) options |= PCRE2_NOTEMPTY_ATSTART;
  // An empty view may carry a null pointer, which PCRE2 refuses even for length 0.
  static const char empty = '\0';
  const char* subject = text.data() ? text.data() : &empty;
  // The whole text goes in with a start offset, not a substring, so lookbehind and \b see what
  // precedes pos, and offsets count from the start of the text.
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), pos, options,
                       data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    throw zintra_core::RuntimeError("regular expression match failed: " + error_message(rc));
  }
  std::size_t pairs = group_count() + 1;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.subject_ = text;
  m.code_ = code_;
  m.offsets_.resize(2 * pairs, -1);
  for (std::size_t i = 0; i < pairs; ++i) {
    // rc is one more than the highest group that matched. For "(a)|(b)|(c)" on "b" it is 3: group
    // 1 is PCRE2_UNSET and group 3 lies beyond rc, so both keep -1.
    if (i >= static_cast<std::size_t>(rc) || ovector[2 * i] == PCRE2_UNSET) continue;
    m.offsets_[2 * i] = static_cast<std::ptrdiff_t>(ovector[2 * i]);
    m.offsets_[2 * i + 1] = static_cast<std::ptrdiff_t>(ovector[2 * i + 1]);
  }
  return m;
}

std::optional<Match> Regex::match(std::string_view text, std::size_t pos) const {
  return run(text, pos, Mode::anchored, false);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t pos) const {
  return run(text, pos, Mode::search, false);
}

std::optional<Match> Regex::fullmatch(std::string_view text) const { return run(text, 0, Mode::full, false); }

// Collects the matches from left to right without overlap. "a*" on "ba" gives an empty match at 0,
// then "a" at 1, then an empty match at 2.
std::vector<Match> Regex::finditer(std::string_view text) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= text.size()) {
    // After an empty match, the next one may start at the same place only if it is not empty.
    auto m = run(text, pos, Mode::search, after_empty);
    if (!m) break;
    std::size_t s = static_cast<std::size_t>(m->start()), e = static_cast<std::size_t>(m->end());
    after_empty = s == e;
    pos = e;
    out.push_back(std::move(*m));
    // Nothing non-empty can start at the end of the text, so another run would be wasted.
    if (after_empty && pos == text.size()) break;
  }
  return out;
}

std::vector<std::string> Regex::findall(std::string_view text) const {
  std::vector<std::string> out;
  // Without groups the whole match is returned; with groups, only the first one, as "" where it
  // took no part.
  std::size_t index = group_count() == 0 ? 0 : 1;
  for (const auto& m : finditer(text)) out.push_back(m.group_or_empty(index));
  return out;
}

std::string Regex::sub(std::string_view replacement, std::string_view text, std::size_t count) const {
  // Parsed before matching, so a malformed template throws even when nothing matches.
  auto parts = parse_template(replacement);
  return sub(
      [&](const Match& m) {
        std::string out;
        for (const auto& part : parts) {
          if (part.group < 0 && part.group_name.empty())
            out += part.literal;
          else if (!part.group_name.empty())
            out += std::string(m.group(part.group_name).value_or(""));
          else
            out += m.group_or_empty(static_cast<std::size_t>(part.group));
        }
        return out;
      },
      text, count);
}

// A count of 0 replaces all matches. They are collected before the first call of replacement, so
// what it returns is never searched again.
std::string Regex::sub(const std::function<std::string(const Match&)>& replacement, std::string_view text,
                       std::size_t count) const {
  std::string out;
  std::size_t last = 0, done = 0;
  for (const auto& m : finditer(text)) {
    if (count && done == count) break;
    out.append(text.substr(last, static_cast<std::size_t>(m.start()) - last));
    out += replacement(m);
    last = static_cast<std::size_t>(m.end());
    ++done;
  }
  out.append(text.substr(last));
  return out;
}

// Captured groups go between the pieces: "(,)" on "a,b" gives "a", ",", "b". A maxsplit of 0 sets
// no limit.
std::vector<std::string> Regex::split(std::string_view text, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0, done = 0;
  for (const auto& m : finditer(text)) {
    if (maxsplit && done == maxsplit) break;
    out.emplace_back(text.substr(last, static_cast<std::size_t>(m.start()) - last));
    for (std::size_t i = 1; i <= m.group_count(); ++i) out.push_back(m.group_or_empty(i));
    last = static_cast<std::size_t>(m.end());
    ++done;
  }
  // The rest is added even when empty, so the result holds at least one string: the whole text
  // when nothing matched.
  out.emplace_back(text.substr(last));
  return out;
}

std::string regex_escape(std::string_view text) {
  // Python 3.7+: only characters with a special meaning are escaped.
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  // Going byte by byte is fine for UTF-8, because the bytes of a multi-byte character are never
  // ASCII. "a.b" becomes "a\.b".
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zintra_ridizirad::utils
