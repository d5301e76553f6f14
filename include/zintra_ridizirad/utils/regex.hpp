#pragma once
// Regular expressions with Python's `re` semantics for text patterns, over PCRE2.
//
// Patterns are compiled once (keep a Regex in a function-local static or a member) and are safe
// to share between threads. Matching works on UTF-8 text in the Unicode sense, as Python's `re`
// does for str: \s, \d and \w are Unicode classes, `.` stops only at "\n", `$` also matches
// before a final "\n". Invalid UTF-8 in a subject is no error; such bytes are matched by nothing.
//
//   static const Regex pattern(R"(^(https?://[^:\s/]+):(.+)$)");
//   if (auto m = pattern.match(text)) use(m->group(1), m->group(2));
//
// Positions are byte offsets into the UTF-8 subject. A Match refers to the subject it was made
// from: keep the subject alive while using the Match.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintra_ridizirad::utils {

class Match {
 public:
  // The text of group `index` (0: the whole match); nullopt when the group did not take part.
  // Throws zintra_core::IndexError("no such group") for an index beyond the pattern's groups.
  std::optional<std::string_view> group(std::size_t index = 0) const;
  std::optional<std::string_view> group(std::string_view name) const;
  // group(index) or the empty text, as `m.group(i) or ""`.
  std::string group_or_empty(std::size_t index) const;
  // Groups 1..n (Python's m.groups()).
  std::vector<std::optional<std::string_view>> groups() const;
  // Byte offsets of a group; -1 when it did not take part (Python's m.start/m.end/m.span).
  std::ptrdiff_t start(std::size_t index = 0) const;
  std::ptrdiff_t end(std::size_t index = 0) const;
  std::size_t group_count() const noexcept { return offsets_.size() / 2 - 1; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::ptrdiff_t> offsets_;  // start, end per group; -1 when unset
  std::shared_ptr<const void> code_;     // keeps the compiled pattern for named groups
};

class Regex {
 public:
  // Python's re flags.
  enum Flags : std::uint32_t {
    NONE = 0,
    IGNORECASE = 1u << 0,
    MULTILINE = 1u << 1,
    DOTALL = 1u << 2,
    VERBOSE = 1u << 3,
    ASCII = 1u << 4,  // \s \d \w and case folding in the ASCII sense
  };

  // Compiles `pattern`; throws zintra_core::ValueError with PCRE2's message when it is invalid.
  explicit Regex(std::string_view pattern, std::uint32_t flags = NONE);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const noexcept { return pattern_; }
  std::size_t group_count() const;

  // re.match: anchored at `pos`. re.search: first match from `pos`. re.fullmatch: the whole text.
  std::optional<Match> match(std::string_view text, std::size_t pos = 0) const;
  std::optional<Match> search(std::string_view text, std::size_t pos = 0) const;
  std::optional<Match> fullmatch(std::string_view text) const;
  // re.finditer: every non-overlapping match, empty matches included (Python 3.7+ rules).
  std::vector<Match> finditer(std::string_view text) const;
  // re.findall for patterns with at most one group: the whole match, or group 1 ("" when unset).
  // Patterns with more groups: use finditer.
  std::vector<std::string> findall(std::string_view text) const;
  // re.sub with a replacement template: \1 .. \99, \g<n>, \g<name>, \n \t \r \\ and other
  // escapes as Python reads them. `count` 0 replaces all.
  std::string sub(std::string_view replacement, std::string_view text, std::size_t count = 0) const;
  // re.sub with a function.
  std::string sub(const std::function<std::string(const Match&)>& replacement, std::string_view text,
                  std::size_t count = 0) const;
  // re.split (groups in the pattern are kept in the result, an unset group as "").
  std::vector<std::string> split(std::string_view text, std::size_t maxsplit = 0) const;

 private:
  enum class Mode { anchored, search, full };
  std::optional<Match> run(std::string_view text, std::size_t pos, Mode mode, bool not_empty_at_start) const;

  std::string pattern_;
  [[maybe_unused]] std::uint32_t flags_ = NONE;  // the flags compiled in; nothing reads them back yet
  std::shared_ptr<const void> code_;  // pcre2_code_8, freed with pcre2_code_free
};

// re.escape.
std::string regex_escape(std::string_view text);

}  // namespace zintra_ridizirad::utils
