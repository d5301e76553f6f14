// Lexer and parser. The lexer follows Jinja's state machine (root text, tags, raw blocks, line
// statements and comments, whitespace control) so that whitespace comes out exactly as Jinja
// produces it; the parser is a recursive descent over Jinja's grammar.
#include "parser.hpp"

#include <algorithm>
#include <cstring>

#include "interpreter.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/template_engine/errors.hpp"

namespace zintra_ridizirad::template_engine {

namespace {

using namespace ast;

// Line feeds in template data and string literals become the environment's newline sequence.
std::string normalize_newlines(const std::string& text, const std::string& newline_sequence) {
  // A lone '\n' is what the lexer already produces, so the text passes through unchanged. With
  // "\r\n" as the sequence, "a\nb" becomes "a\r\nb"; a '\r' already in the text is copied as it
  // is.
  if (newline_sequence == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += newline_sequence;
    else out += c;
  }
  return out;
}

// A line statement is reported with BlockBegin and BlockEnd as well, so the parser cannot tell it
// from an ordinary block tag. Comments and raw blocks have no tokens of their own: the first
// vanish, the second become Data.
enum class Tok {
  Data,
  BlockBegin,
  BlockEnd,
  VariableBegin,
  VariableEnd,
  Name,
  String,
  Integer,
  Float,
  Op,
  Eof,
};

// The four tag tokens leave both value and constant empty. A String token also leaves value empty
// and carries its decoded text in constant, so the parser must read the field that goes with the
// type.
struct Token {
  Tok type;
  std::string value;  // names, operators, raw data
  Value constant;     // strings and numbers
  int line = 1;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, which lets UTF-8 names through without decoding them. The
// parameter is unsigned because std::isalpha is undefined for negative char values.
bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

int count_newlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Turns the source into one flat token list, one tag or stretch of text at a time. Positions are
// byte offsets into the normalised copy src_, while line_ and line_starting_ carry state from one
// tag to the next, so the lex_ methods must consume the source in order. The options are held by
// reference and must outlive the object.
class Lexer {
 public:
  Lexer(std::string_view source, const EnvironmentOptions& options) : opt_(options) {
    // Line breaks are normalised to \n; one trailing newline is dropped unless kept.
    src_.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      char c = source[i];
      if (c == '\r') {
        // Skipping the '\n' of a "\r\n" pair keeps it from counting twice: "a\r\nb\rc" becomes
        // "a\nb\nc". Line counting later on looks at '\n' alone and depends on this.
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        src_ += '\n';
      } else {
        src_ += c;
      }
    }
    // Just one newline goes, so "x\n\n" still ends in "x\n".
    if (!opt_.keep_trailing_newline && !src_.empty() && src_.back() == '\n') src_.pop_back();

    // The order field is the rank of each token name in alphabetical order, and the higher rank is
    // tried first on a tie. With "{{", "{#" and "{%", all two long, the order is variable,
    // comment, block.
    struct Rule {
      std::size_t len;
      int order;
      Kind kind;
    };
    // Longer delimiters first; on equal length Jinja's reverse sort by token name decides.
    std::vector<Rule> rules = {{opt_.comment_start_string.size(), 1, Kind::Comment},
                               {opt_.block_start_string.size(), 0, Kind::Block},
                               {opt_.variable_start_string.size(), 4, Kind::Variable}};
    if (opt_.line_statement_prefix) rules.push_back({opt_.line_statement_prefix->size(), 3, Kind::LineStatement});
    if (opt_.line_comment_prefix) rules.push_back({opt_.line_comment_prefix->size(), 2, Kind::LineComment});
    // Length has to come first because one prefix may begin another: with "#" for line statements
    // and "##" for line comments, trying "#" first would turn every comment into a statement.
    std::sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
      if (a.len != b.len) return a.len > b.len;
      return a.order > b.order;
    });
    for (const auto& r : rules) order_.push_back(r.kind);
  }

  // Each lex_root call consumes the text up to a tag plus that tag, or all that is left, and
  // returns where to go on. The final Eof token is added even for an empty source; the parser
  // needs it as a stop. The tokens are moved out, so a Lexer can be run once.
  std::vector<Token> run() {
    std::size_t pos = 0;
    while (pos < src_.size()) pos = lex_root(pos);
    tokens_.push_back({Tok::Eof, "", Value(), line_});
    return std::move(tokens_);
  }

 private:
  // Raw is never put into order_; lex_root tries it ahead of the others because a raw tag would
  // also match as an ordinary block start.
  enum class Kind { Raw, Comment, Block, Variable, LineStatement, LineComment };

  [[noreturn]] void fail(const std::string& message) const { throw TemplateSyntaxError(message, line_); }

  // A position equal to src_.size() is allowed and simply fails to match a non-empty string, but
  // anything beyond it makes std::string::compare throw std::out_of_range. Callers therefore move
  // past text only after it has matched.
  bool starts_with(std::size_t pos, std::string_view what) const {
    return src_.compare(pos, what.size(), what) == 0;
  }

  // Newlines are skipped too and line_ is left alone, so a caller that consumes the skipped part
  // has to count its newlines.
  std::size_t skip_ws(std::size_t pos) const {
    while (pos < src_.size() && is_space(src_[pos])) ++pos;
    return pos;
  }

  // Matches a tag start at `pos`; returns the end of the start (with its sign) or npos.
  std::size_t match_start(std::size_t pos, Kind kind, char& sign, std::size_t& raw_end) const {
    // The caller reuses one sign variable for several attempts. On "{%- if" the Raw attempt reads
    // '-' and then fails, and that leftover must not reach the next kind.
    sign = 0;
    // A sign directly after the start string belongs to whitespace control, not to the expression:
    // "{{-5}}" strips the text before it and prints 5, while "{{ -5}}" prints a negative number.
    auto sign_at = [&](std::size_t p) -> std::size_t {
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
        sign = src_[p];
        return p + 1;
      }
      return p;
    };
    switch (kind) {
      // The whole tag has to match, end string included. "{% rawdata %}" gets past "raw" but finds
      // "data" where the end should be, so it is left to be lexed as a normal block.
      case Kind::Raw: {
        if (!starts_with(pos, opt_.block_start_string)) return std::string::npos;
        std::size_t p = sign_at(pos + opt_.block_start_string.size());
        p = skip_ws(p);
        if (!starts_with(p, "raw")) return std::string::npos;
        p = skip_ws(p + 3);
        // (?:\-END\s*|END)
        if (src_.compare(p, 1, "-") == 0 && starts_with(p + 1, opt_.block_end_string)) {
          raw_end = skip_ws(p + 1 + opt_.block_end_string.size());
        } else if (starts_with(p, opt_.block_end_string)) {
          // Unlike match_block_end, this form does not drop a following newline under trim_blocks,
          // so the raw text starts right after the end string.
          raw_end = p + opt_.block_end_string.size();
        } else {
          return std::string::npos;
        }
        // For this kind the caller merely tests the result against npos; the position to continue
        // from is raw_end.
        return p;
      }
      case Kind::Comment:
        if (!starts_with(pos, opt_.comment_start_string)) return std::string::npos;
        return sign_at(pos + opt_.comment_start_string.size());
      case Kind::Block:
        if (!starts_with(pos, opt_.block_start_string)) return std::string::npos;
        return sign_at(pos + opt_.block_start_string.size());
      case Kind::Variable:
        if (!starts_with(pos, opt_.variable_start_string)) return std::string::npos;
        return sign_at(pos + opt_.variable_start_string.size());
      // The match begins at the start of the line, not at the prefix. The indentation is thus part
      // of the tag and is not emitted as text.
      case Kind::LineStatement: {
        if (pos != 0 && src_[pos - 1] != '\n') return std::string::npos;
        std::size_t p = pos;
        while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\v')) ++p;
        if (!starts_with(p, *opt_.line_statement_prefix)) return std::string::npos;
        return sign_at(p + opt_.line_statement_prefix->size());
      }
      case Kind::LineComment: {
        // A match may begin at a line start or right after a non-blank character, which makes the
        // blanks before the comment part of it. In "x   ## note" it begins just after "x", so the
        // three spaces disappear as well.
        if (!(pos == 0 || src_[pos - 1] == '\n' || !is_space(src_[pos - 1]))) return std::string::npos;
        std::size_t p = pos;
        while (p < src_.size() && is_space(src_[p]) && src_[p] != '\n' && src_[p] != '\r') ++p;
        if (!starts_with(p, *opt_.line_comment_prefix)) return std::string::npos;
        return sign_at(p + opt_.line_comment_prefix->size());
      }
    }
    return std::string::npos;
  }

  void emit_data(std::string text, bool stripped_newlines_count) {
    (void)stripped_newlines_count;
    // Two adjacent tags have no text between them, and skipping the empty piece spares the parser
    // a pointless Data token. The token takes line_ as the line where the text starts, so callers
    // advance line_ after this call, not before.
    if (text.empty()) return;
    tokens_.push_back({Tok::Data, std::move(text), Value(), line_});
  }

  // Applies the start tag's whitespace control to the text before it.
  std::string control_text(std::string_view text, char sign, bool variable, int& stripped_lines) const {
    stripped_lines = 0;
    // A '-' removes all trailing whitespace, across line breaks and for variable tags too,
    // whatever lstrip_blocks says.
    if (sign == '-') {
      std::string stripped = zintra_core::pyfmt::rstrip(text);
      stripped_lines = count_newlines(text.substr(stripped.size()));
      return stripped;
    }
    // A '+' switches lstrip_blocks off for this one tag. Variable tags are exempt because they
    // print into the line, where the indentation before them matters.
    if (sign != '+' && opt_.lstrip_blocks && !variable) {
      std::size_t nl = text.rfind('\n');
      std::size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
      // Blanks are dropped only when the tag is the first thing on its line. Text "a\n  " becomes
      // "a\n". Text without a newline qualifies only if the previous tag ended at a line start, so
      // the blanks in "{% x %}  {% y %}" stay.
      if (l_pos > 0 || line_starting_) {
        std::string_view tail = text.substr(l_pos);
        if (!tail.empty() && std::all_of(tail.begin(), tail.end(), is_space)) return std::string(text.substr(0, l_pos));
      }
    }
    return std::string(text);
  }

  std::size_t lex_root(std::size_t pos) {
    // Every position is tried as the start of a tag, from left to right, and the first kind that
    // matches wins. Inside a kind nothing is consumed on failure, so a stray "{" stays ordinary
    // text.
    for (std::size_t p = pos; p < src_.size(); ++p) {
      char sign = 0;
      std::size_t raw_end = 0;
      std::size_t start_end = match_start(p, Kind::Raw, sign, raw_end);
      Kind kind = Kind::Raw;
      if (start_end == std::string::npos) {
        for (Kind k : order_) {
          start_end = match_start(p, k, sign, raw_end);
          if (start_end != std::string::npos) {
            kind = k;
            break;
          }
        }
      }
      if (start_end == std::string::npos) continue;

      int stripped = 0;
      std::string text = control_text(std::string_view(src_).substr(pos, p - pos), sign, kind == Kind::Variable, stripped);
      emit_data(std::move(text), false);
      // The count runs over the source slice, not the emitted text, so newlines removed by '-'
      // still move the line number. It comes before the begin token is pushed, which gives that
      // token the line of the tag itself.
      line_ += count_newlines(std::string_view(src_).substr(pos, p - pos));
      switch (kind) {
        case Kind::Raw:
          // This has to be set before lex_raw, whose control_text call reads it to decide whether
          // blanks at the very start of the raw text are indentation.
          line_starting_ = raw_end > 0 && src_[raw_end - 1] == '\n';
          return lex_raw(raw_end);
        case Kind::Comment:
          return lex_comment(start_end);
        case Kind::Block:
          tokens_.push_back({Tok::BlockBegin, "", Value(), line_});
          return lex_tag(start_end, TagEnd::Block);
        case Kind::Variable:
          tokens_.push_back({Tok::VariableBegin, "", Value(), line_});
          return lex_tag(start_end, TagEnd::Variable);
        case Kind::LineStatement:
          tokens_.push_back({Tok::BlockBegin, "", Value(), line_});
          return lex_tag(start_end, TagEnd::LineStatement);
        case Kind::LineComment: {
          // The search stops at the newline without consuming it. The line break then opens the
          // next piece of text and is still written out, and line_starting_ is false because that
          // text begins at the end of a line.
          std::size_t end = src_.find('\n', start_end);
          if (end == std::string::npos) end = src_.size();
          line_starting_ = false;
          return end;
        }
      }
    }
    // No further tag was found, so the remainder is emitted untouched; whitespace control needs a
    // tag to act.
    emit_data(src_.substr(pos), false);
    line_ += count_newlines(std::string_view(src_).substr(pos));
    return src_.size();
  }

  // Matches a block end (+END, -END\s*, END\n?) at pos; returns its end or npos.
  std::size_t match_block_end(std::size_t pos, const std::string& end) const {
    // The three ends differ in what they swallow after them: '+' nothing, '-' all whitespace, and
    // the plain form one newline under trim_blocks. With that option, "%}\n\nx" leaves "\nx".
    if (src_.compare(pos, 1, "+") == 0 && starts_with(pos + 1, end)) return pos + 1 + end.size();
    if (src_.compare(pos, 1, "-") == 0 && starts_with(pos + 1, end)) return skip_ws(pos + 1 + end.size());
    if (starts_with(pos, end)) {
      std::size_t e = pos + end.size();
      if (opt_.trim_blocks && e < src_.size() && src_[e] == '\n') ++e;
      return e;
    }
    return std::string::npos;
  }

  // The content is not tokenised and comments do not nest, so the first end string closes the
  // comment, even inside quotes. On failure line_ has not moved yet, and the error names the line
  // where the comment opened.
  std::size_t lex_comment(std::size_t pos) {
    for (std::size_t p = pos; p < src_.size(); ++p) {
      std::size_t e = match_block_end(p, opt_.comment_end_string);
      if (e != std::string::npos) {
        line_ += count_newlines(std::string_view(src_).substr(pos, e - pos));
        line_starting_ = e > 0 && src_[e - 1] == '\n';
        return e;
      }
    }
    fail("Missing end of comment tag");
  }

  // Everything up to a complete endraw tag is plain text, other tags included. Something like "{%
  // endraw x %}" does not match as an end, and the search goes on behind it.
  std::size_t lex_raw(std::size_t pos) {
    const std::string& bs = opt_.block_start_string;
    for (std::size_t p = pos; p < src_.size(); ++p) {
      if (!starts_with(p, bs)) continue;
      std::size_t q = p + bs.size();
      char sign = 0;
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) sign = src_[q++];
      q = skip_ws(q);
      if (!starts_with(q, "endraw")) continue;
      q = skip_ws(q + 6);
      std::size_t e = match_block_end(q, opt_.block_end_string);
      if (e == std::string::npos) continue;
      int stripped = 0;
      // The sign of the endraw tag controls the end of the raw text, in the same way that a start
      // tag controls the text before it.
      std::string text = control_text(std::string_view(src_).substr(pos, p - pos), sign, false, stripped);
      emit_data(std::move(text), false);
      // The slice runs to e and so covers both the raw text and the endraw tag with any whitespace
      // it swallowed.
      line_ += count_newlines(std::string_view(src_).substr(pos, e - pos));
      line_starting_ = src_[e - 1] == '\n';
      return e;
    }
    fail("Missing end of raw directive");
  }

  enum class TagEnd { Block, Variable, LineStatement };

  // Emits the tokens inside one tag and then its end token, and returns the position behind the
  // tag. Each round of the loop first looks for the tag end, then for whitespace, a float, an
  // integer, a name, a string and last an operator; the order matters where two could match.
  std::size_t lex_tag(std::size_t pos, TagEnd end_kind) {
    std::vector<char> balance;
    const std::size_t n = src_.size();
    while (true) {
      // The end string counts only while no bracket is open. In "{{ {'a': {}} }}" the first "}}"
      // closes the two dicts, because balance still holds two entries there, and only the second
      // one ends the tag.
      if (balance.empty()) {
        std::size_t e = std::string::npos;
        if (end_kind == TagEnd::Block) {
          e = match_block_end(pos, opt_.block_end_string);
        } else if (end_kind == TagEnd::Variable) {
          const std::string& ve = opt_.variable_end_string;
          // This test comes before the operators, so a '-' directly in front of the end string
          // strips the whitespace behind the tag and is not read as a minus. A '+' has no such
          // role here, and trim_blocks does not apply to variables.
          if (src_.compare(pos, 1, "-") == 0 && starts_with(pos + 1, ve)) e = skip_ws(pos + 1 + ve.size());
          else if (starts_with(pos, ve)) e = pos + ve.size();
        } else {
          std::size_t q = skip_ws(pos);
          if (q >= n) {
            e = n;
          } else {
            // The statement ends when the whitespace ahead contains a newline, and it ends after
            // the last one. For "\n\n  text" both newlines go and the two blanks stay as text.
            // Within open brackets this is not checked, so a statement may run over several lines
            // there.
            std::size_t nl = src_.rfind('\n', q == 0 ? 0 : q - 1);
            if (nl != std::string::npos && nl >= pos) e = nl + 1;
          }
        }
        if (e != std::string::npos) {
          tokens_.push_back({end_kind == TagEnd::Variable ? Tok::VariableEnd : Tok::BlockEnd, "", Value(), line_});
          line_ += count_newlines(std::string_view(src_).substr(pos, e - pos));
          line_starting_ = e > 0 && src_[e - 1] == '\n';
          return e;
        }
      }
      // The end was tested first, so reaching the end of the source here means an unclosed tag. A
      // line statement may end with the source and gets here only with a bracket still open.
      if (pos >= n) {
        if (end_kind == TagEnd::LineStatement) fail("unexpected end of line statement");
        fail(std::string("unexpected end of template, expected '") +
             (end_kind == TagEnd::Variable ? "end of print statement" : "end of statement block") + "'.");
      }
      char c = src_[pos];
      if (is_space(c)) {
        std::size_t q = skip_ws(pos);
        line_ += count_newlines(std::string_view(src_).substr(pos, q - pos));
        pos = q;
        continue;
      }
      // Floats must be tried before integers, or "1.5" would come out as 1, "." and 5.
      if (std::size_t q = match_float(pos); q != std::string::npos) {
        std::string text;
        // Underscores group digits in the source but std::strtod would stop at them, so "1_000.5"
        // is converted as "1000.5".
        for (std::size_t i = pos; i < q; ++i)
          if (src_[i] != '_') text += src_[i];
        tokens_.push_back({Tok::Float, text, Value(std::strtod(text.c_str(), nullptr)), line_});
        pos = q;
        continue;
      }
      if (is_digit(c)) {
        pos = lex_integer(pos);
        continue;
      }
      if (is_name_start(static_cast<unsigned char>(c))) {
        std::size_t q = pos;
        while (q < n && is_name_char(static_cast<unsigned char>(src_[q]))) ++q;
        tokens_.push_back({Tok::Name, src_.substr(pos, q - pos), Value(), line_});
        pos = q;
        continue;
      }
      if (c == '\'' || c == '"') {
        pos = lex_string(pos);
        continue;
      }
      // The two-character operators stand first because the first match is taken; otherwise "//"
      // would be split into two "/" and "<=" into "<" and "=".
      static const char* const ops[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[", "]",
                                        "(", ")", "{", "}", ">", "<", "=", ".", ":", "|", ",", ";"};
      const char* op = nullptr;
      for (const char* candidate : ops)
        if (starts_with(pos, candidate)) {
          op = candidate;
          break;
        }
      // The reported offset is a byte position in the newline-normalised source, so it can be
      // lower than in the original when that has "\r\n" breaks.
      if (!op) fail(std::string("unexpected char ") + zintra_core::pyfmt::repr(std::string(1, c)) + " at " + std::to_string(pos));
      std::string o(op);
      if (o == "{" || o == "(" || o == "[") {
        // What is stored is the closer to expect, so a later closer needs one comparison. "(]"
        // thus fails here, before the parser sees any token.
        balance.push_back(o == "{" ? '}' : o == "(" ? ')' : ']');
      } else if (o == "}" || o == ")" || o == "]") {
        if (balance.empty()) fail("unexpected '" + o + "'");
        char expected = balance.back();
        balance.pop_back();
        if (expected != o[0]) fail("unexpected '" + o + "', expected '" + std::string(1, expected) + "'");
      }
      tokens_.push_back({Tok::Op, o, Value(), line_});
      pos += o.size();
    }
  }

  // (?<!\.)(\d+_)*\d+((\.(\d+_)*\d+)?e[+\-]?(\d+_)*\d+|\.(\d+_)*\d+)
  std::size_t match_float(std::size_t pos) const {
    if (!is_digit(src_[pos])) return std::string::npos;
    // A number directly after a dot is never a float. In "a.0.1" the lexer must deliver 0, "." and
    // 1 as separate tokens so that the parser can read two lookups; without this test it would see
    // 0.1.
    if (pos > 0 && src_[pos - 1] == '.') return std::string::npos;
    // Returns the end of a digit group, or npos if none starts at p. An underscore is taken only
    // between two digits: "1_000" matches whole, while "1__0" and "1_" stop after the 1.
    auto digits = [&](std::size_t p) -> std::size_t {  // (\d+_)*\d+
      if (p >= src_.size() || !is_digit(src_[p])) return std::string::npos;
      std::size_t q = p;
      while (true) {
        while (q < src_.size() && is_digit(src_[q])) ++q;
        if (q + 1 < src_.size() && src_[q] == '_' && is_digit(src_[q + 1])) {
          ++q;
          continue;
        }
        return q;
      }
    };
    std::size_t q = digits(pos);
    auto exponent = [&](std::size_t p) -> std::size_t {
      if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
        std::size_t r = p + 1;
        if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) ++r;
        return digits(r);
      }
      return std::string::npos;
    };
    // A fraction needs a digit after the dot, so "1.foo" falls through and becomes an integer.
    // "1.5e3" is taken with its exponent; in "1.5e" the exponent has no digits, so the float ends
    // after the 5.
    if (q < src_.size() && src_[q] == '.') {
      std::size_t f = digits(q + 1);
      if (f != std::string::npos) {
        std::size_t e = exponent(f);
        return e != std::string::npos ? e : f;
      }
    }
    // Without a fraction only an exponent makes this a float: "2e5" does, and a plain "25" yields
    // npos and is left to lex_integer.
    return exponent(q);
  }

  // Expects a digit at pos and relies on match_float having refused it. Returns the position after
  // the literal.
  std::size_t lex_integer(std::size_t pos) {
    std::size_t q = pos;
    int base = 10;
    // std::strchr also finds the terminating zero of its string, so a NUL byte after the "0" would
    // pass as a base letter without the last test.
    if (src_[pos] == '0' && pos + 1 < src_.size() && std::strchr("bBoOxX", src_[pos + 1]) && src_[pos + 1] != 0) {
      char b = static_cast<char>(std::tolower(src_[pos + 1]));
      base = b == 'b' ? 2 : b == 'o' ? 8 : 16;
      q = pos + 2;
      auto ok = [&](char c) {
        if (base == 2) return c == '0' || c == '1';
        if (base == 8) return c >= '0' && c <= '7';
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      };
      std::size_t start = q;
      while (q < src_.size()) {
        if (ok(src_[q])) ++q;
        else if (src_[q] == '_' && q + 1 < src_.size() && ok(src_[q + 1])) q += 2;
        else break;
      }
      // No valid digit follows the base letter, so the prefix was not one: "0xg" is the integer 0
      // followed by the name "xg".
      if (q == start) {
        base = 10;
        q = pos + 1;  // just "0"
      }
    } else if (src_[pos] == '0') {
      // After a leading zero only more zeros belong to the number. "007" therefore gives the
      // integer 0 and then a separate integer 7, and is not read as octal or as 7.
      q = pos + 1;
      while (q < src_.size()) {
        if (src_[q] == '0') ++q;
        else if (src_[q] == '_' && q + 1 < src_.size() && src_[q + 1] == '0') q += 2;
        else break;
      }
    } else {
      q = pos + 1;
      while (q < src_.size()) {
        if (is_digit(src_[q])) ++q;
        else if (src_[q] == '_' && q + 1 < src_.size() && is_digit(src_[q + 1])) q += 2;
        else break;
      }
    }
    std::string text;
    // The two characters of a base prefix are left out because the base is passed to std::strtoull
    // separately.
    for (std::size_t i = (base == 10 ? pos : pos + 2); i < q; ++i)
      if (src_[i] != '_') text += src_[i];
    // std::strtoull sets errno on overflow but never clears it, so an old ERANGE would otherwise
    // be taken for a failure of this number.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, base);
    // Values are stored as signed 64 bit, so 9223372036854775807 is the largest literal. A minus
    // is a token of its own, which means that the digits 9223372036854775808 are refused after a
    // minus sign too.
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX))
      fail("integer literal too large");
    tokens_.push_back({Tok::Integer, src_.substr(pos, q - pos), Value(static_cast<std::int64_t>(v)), line_});
    return q;
  }

  std::size_t lex_string(std::size_t pos) {
    char quote = src_[pos];
    std::size_t q = pos + 1;
    std::string value;
    // A string may run over several lines and moves line_ as it goes, so the starting line is kept
    // for the token.
    int start_line = line_;
    while (true) {
      if (q >= src_.size()) fail("unexpected char " + zintra_core::pyfmt::repr(std::string(1, quote)) + " at " + std::to_string(pos));
      char c = src_[q];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        value += c;
        ++q;
        continue;
      }
      if (q + 1 >= src_.size()) fail("unexpected end of string");
      char e = src_[q + 1];
      q += 2;
      // Reads exactly count hex digits and advances q past them; fewer is an error. For "\x41" the
      // value is 4 * 16 + 1 = 65, the letter A.
      auto hex = [&](int count) -> std::uint32_t {
        std::uint32_t cp = 0;
        for (int i = 0; i < count; ++i, ++q) {
          if (q >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[q])))
            fail("truncated \\xXX escape");
          char h = src_[q];
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : std::tolower(h) - 'a' + 10);
        }
        return cp;
      };
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        // A backslash at the end of a line joins the two lines: neither character goes into the
        // value, but the line still counts.
        case '\n': ++line_; break;
        case 'x': ops::append_utf8(value, hex(2)); break;
        case 'u': ops::append_utf8(value, hex(4)); break;
        case 'U': ops::append_utf8(value, hex(8)); break;
        default:
          // Octal escapes take up to three digits. "\101" is computed as 1, then 1 * 8 + 0 = 8,
          // then 8 * 8 + 1 = 65; a fourth digit would be ordinary text.
          if (e >= '0' && e <= '7') {
            std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
            for (int i = 0; i < 2 && q < src_.size() && src_[q] >= '0' && src_[q] <= '7'; ++i, ++q)
              cp = cp * 8 + static_cast<std::uint32_t>(src_[q] - '0');
            ops::append_utf8(value, cp);
          } else {
            // An unknown escape keeps its backslash, so "\d" stays two characters long, as
            // patterns written in templates expect.
            value += '\\';
            value += e;
          }
      }
    }
    // This runs after the escapes are decoded, so a written "\n" escape is converted just like a
    // real line break in the string.
    if (opt_.newline_sequence != "\n") value = normalize_newlines(value, opt_.newline_sequence);
    tokens_.push_back({Tok::String, "", Value(std::move(value)), start_line});
    return q + 1;
  }

 private:
  const EnvironmentOptions& opt_;
  std::string src_;
  std::vector<Kind> order_;
  std::vector<Token> tokens_;
  // Line of the next source character to be consumed; every method that moves the position over
  // newlines must add them here, or later tokens and errors point to the wrong line.
  int line_ = 1;
  // Whether the next text begins at the start of a line. The beginning of the template does, hence
  // true; after that each consumed tag sets it.
  bool line_starting_ = true;
};

// --- parser -------------------------------------------------------------------------------------

class Parser {
 public:
  // The token list must end with Eof, since cur() indexes it without a check and next() refuses to
  // step past the last entry. The list is not changed afterwards, which keeps references returned
  // by cur() and next() valid while parsing moves on.
  Parser(std::vector<Token> tokens, const EnvironmentOptions& options) : toks_(std::move(tokens)), opt_(options) {}

  std::shared_ptr<ast::Template> parse() {
    auto tmpl = std::make_shared<ast::Template>();
    // An empty list of end tags means that the body runs to the end of the template.
    tmpl->body = subparse({});
    return tmpl;
  }

 private:
  const Token& cur() const { return toks_[pos_]; }
  // Peeks one token ahead without consuming; at the end it repeats the last token.
  const Token& look() const { return toks_[std::min(pos_ + 1, toks_.size() - 1)]; }
  // Returns the token being consumed, not the new current one. On Eof the position stays put, so
  // repeated calls are harmless and keep returning Eof.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool is_op(const char* op) const { return cur().type == Tok::Op && cur().value == op; }
  bool is_name(const char* name) const { return cur().type == Tok::Name && cur().value == name; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(const char* name) {
    if (!is_name(name)) return false;
    next();
    return true;
  }

  // Tokens are named by role, since their value may be empty; names and operators fall to the
  // default and show their own text.
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::Eof: return "end of template";
      case Tok::BlockBegin: return "begin of statement block";
      case Tok::BlockEnd: return "end of statement block";
      case Tok::VariableBegin: return "begin of print statement";
      case Tok::VariableEnd: return "end of print statement";
      case Tok::Data: return "template data / text";
      case Tok::String: return "string";
      case Tok::Integer: return "integer";
      case Tok::Float: return "float";
      default: return t.value;
    }
  }

  [[noreturn]] void fail(const std::string& message, int line = -1) const {
    throw TemplateSyntaxError(message, line < 0 ? cur().line : line);
  }

  void expect_op(const char* op) {
    if (!skip_op(op)) {
      if (cur().type == Tok::Eof) fail(std::string("unexpected end of template, expected '") + op + "'.");
      fail(std::string("expected token '") + op + "', got '" + describe(cur()) + "'");
    }
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) {
      if (cur().type == Tok::Eof) fail("unexpected end of template, expected 'name'.");
      fail("expected token 'name', got '" + describe(cur()) + "'");
    }
    return next().value;
  }
  void expect_name(const char* name) {
    if (!skip_name(name)) {
      if (cur().type == Tok::Eof) fail(std::string("unexpected end of template, expected '") + name + "'.");
      fail(std::string("expected token '") + name + "', got '" + describe(cur()) + "'");
    }
  }
  void expect(Tok type, const char* what) {
    if (cur().type != type) {
      if (cur().type == Tok::Eof) fail(std::string("unexpected end of template, expected '") + what + "'.");
      fail(std::string("expected token '") + what + "', got '" + describe(cur()) + "'");
    }
    next();
  }

  // Only meaningful after the BlockBegin of a tag has been consumed, or inside an expression: it
  // compares the current name with the given keywords and consumes nothing.
  bool at_end_tokens(const std::vector<const char*>& ends) const {
    if (cur().type != Tok::Name) return false;
    for (const char* e : ends)
      if (cur().value == e) return true;
    return false;
  }

  // Parses text, prints and statements until one of end_tokens opens a tag, or to Eof. In the
  // first case the BlockBegin is already consumed and the end tag's name is current, so the caller
  // can see which one it was. Reaching Eof is not an error here; parse_statements checks for it.
  Body subparse(const std::vector<const char*>& end_tokens) {
    Body body;
    std::unique_ptr<Output> data;
    auto flush = [&] {
      if (data) body.push_back(std::move(data));
      data.reset();
    };
    // Neighbouring text and print expressions share one Output node, created on first use with the
    // line of its first part. "a{{ b }}c" gives a single Output with three nodes.
    auto out = [&]() -> Output& {
      if (!data) data = std::make_unique<Output>(cur().line);
      return *data;
    };
    if (!end_tokens.empty()) end_stack_.push_back(end_tokens);
    while (cur().type != Tok::Eof) {
      const Token& t = cur();
      if (t.type == Tok::Data) {
        out().nodes.push_back(std::make_unique<Const>(Value(normalize_newlines(t.value, opt_.newline_sequence)), t.line));
        next();
      } else if (t.type == Tok::VariableBegin) {
        next();
        auto expr = parse_tuple(false, true, {}, false);
        out().nodes.push_back(std::move(expr));
        expect(Tok::VariableEnd, "end of print statement");
      } else if (t.type == Tok::BlockBegin) {
        // The collected output must go into the body before the statement does, or the text would
        // be rendered after the tag that follows it.
        flush();
        next();
        // End tags have to be recognised before parse_statement, which knows none of them and
        // would report an unknown tag. The entry is popped on this path because the code after the
        // loop is not reached.
        if (!end_tokens.empty() && at_end_tokens(end_tokens)) {
          end_stack_.pop_back();
          return body;
        }
        body.push_back(parse_statement());
        expect(Tok::BlockEnd, "end of statement block");
      } else {
        fail("internal parsing error");
      }
    }
    flush();
    if (!end_tokens.empty()) end_stack_.pop_back();
    return body;
  }

  // Builds the message for an unknown tag, or for the end of the template when name is null. In
  // "{% if a %}{% for x in y %}{% endif %}" the tag endif is expected by the outer if, though not
  // by the innermost for, so it is reported as a nesting mistake.
  [[noreturn]] void fail_ut_eof(const std::string* name, int line) const {
    std::vector<std::string> expected;
    for (const auto& ends : end_stack_)
      for (const char* e : ends) expected.emplace_back(e);
    std::string looking;
    if (!end_stack_.empty())
      for (const char* e : end_stack_.back()) looking += (looking.empty() ? "'" : " or '") + std::string(e) + "'";
    std::string message = name ? "Encountered unknown tag '" + *name + "'." : std::string("Unexpected end of template.");
    if (!looking.empty()) {
      if (name && std::find(expected.begin(), expected.end(), *name) != expected.end())
        message += " You probably made a nesting mistake. Jinja is expecting this tag, but currently looking for " + looking + ".";
      else
        message += " Jinja was looking for the following tags: " + looking + ".";
    }
    if (!tag_stack_.empty()) message += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    throw TemplateSyntaxError(message, line);
  }

  // Call with the position at the end of an opening tag; a colon before the end, as in "{% if x:
  // %}", is accepted. With drop_needle the name of the end tag is consumed, otherwise the caller
  // inspects it. Either way the closing BlockEnd is left for whoever goes on.
  Body parse_statements(const std::vector<const char*>& end_tokens, bool drop_needle) {
    skip_op(":");
    expect(Tok::BlockEnd, "end of statement block");
    Body body = subparse(end_tokens);
    if (cur().type == Tok::Eof) {
      // On Eof subparse has already popped its end tags, so they are put back to let the message
      // name them. The call after it throws, so nobody has to remove them.
      end_stack_.push_back(end_tokens);
      fail_ut_eof(nullptr, cur().line);
    }
    if (drop_needle) next();
    return body;
  }

  // Expects the tag name as current token and returns with the BlockEnd of the last tag still
  // unread, which subparse then consumes.
  StmtPtr parse_statement() {
    const Token& t = cur();
    if (t.type != Tok::Name) fail("tag name expected");
    std::string tag = t.value;
    int line = t.line;
    static const char* const known[] = {"if", "for", "set", "macro", "call", "filter", "with", "print"};
    bool is_known = std::any_of(std::begin(known), std::end(known), [&](const char* k) { return tag == k; }) ||
                    (opt_.loop_controls && (tag == "break" || tag == "continue")) ||
                    (opt_.generation_tag && tag == "generation");
    if (tag == "block" || tag == "extends" || tag == "include" || tag == "import" || tag == "from" ||
        tag == "autoescape")
      throw TemplateSyntaxError("The tag '" + tag + "' is not supported: templates render on their own, without a loader.", line);
    // Tested before the tag is pushed on tag_stack_, so the message names the enclosing block as
    // the innermost open one.
    if (!is_known) fail_ut_eof(&tag, line);
    // Held until the statement is complete, so each block nested in another costs one level.
    Nesting nesting(*this);
    tag_stack_.push_back(tag);
    // The destructor takes the tag off on every return below as well as when an exception passes,
    // so tag_stack_ always lists just the open blocks.
    struct Pop {
      std::vector<std::string>& s;
      ~Pop() { s.pop_back(); }
    } pop{tag_stack_};
    if (tag == "if") return parse_if();
    if (tag == "for") return parse_for();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "call") return parse_call_block();
    if (tag == "filter") return parse_filter_block();
    if (tag == "with") return parse_with();
    // "{% print a, b %}" gives one Output with two nodes, printed one after the other, not a tuple
    // as "{{ a, b }}" would.
    if (tag == "print") {
      next();
      auto out = std::make_unique<Output>(line);
      while (cur().type != Tok::BlockEnd) {
        if (!out->nodes.empty()) expect_op(",");
        out->nodes.push_back(parse_expression());
      }
      return out;
    }
    if (tag == "break" || tag == "continue") {
      next();
      return std::make_unique<LoopControl>(tag == "break" ? StmtKind::Break : StmtKind::Continue, line);
    }
    next();
    auto gen = std::make_unique<Generation>(line);
    gen->body = parse_statements({"endgeneration"}, true);
    return gen;
  }

  std::unique_ptr<If> parse_if() {
    int line = next().line;
    auto result = std::make_unique<If>(line);
    // Points to the branch being filled. Every elif is appended to the first If's list, so a long
    // row of them stays flat, and the final else belongs to the first If too.
    If* node = result.get();
    while (true) {
      // Inline conditions are switched off here, so an "if" after the test is not swallowed and
      // fails as a syntax error.
      node->test = parse_tuple(false, false, {}, false);
      node->body = parse_statements({"elif", "else", "endif"}, false);
      const Token& t = next();
      if (t.value == "elif") {
        result->elifs.push_back(std::make_unique<If>(cur().line));
        node = result->elifs.back().get();
        continue;
      }
      if (t.value == "else") result->else_ = parse_statements({"endif"}, true);
      break;
    }
    return result;
  }

  std::unique_ptr<For> parse_for() {
    int line = next().line;
    auto node = std::make_unique<For>(line);
    // The target is read from primaries only. A full expression would take "x in items" as a
    // comparison and leave no "in" for the loop.
    node->target = parse_assign_target(true, false, {"in"}, false);
    expect_name("in");
    // Inline conditions must be off: in "for x in xs if x > 1" the "if" starts the loop's filter
    // and is not part of the iterable. The end word allows a trailing comma before "recursive".
    node->iter = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) node->test = parse_expression();
    node->recursive = skip_name("recursive");
    node->body = parse_statements({"endfor", "else"}, false);
    if (next().value != "endfor") node->else_ = parse_statements({"endfor"}, true);
    return node;
  }

  StmtPtr parse_set() {
    int line = next().line;
    // Only set accepts "ns.attr" as a target, hence the last argument.
    auto target = parse_assign_target(true, false, {}, true);
    if (skip_op("=")) {
      auto node = std::make_unique<Assign>(line);
      node->target = std::move(target);
      node->value = parse_tuple(false, true, {}, false);
      return node;
    }
    // No "=" follows, so this is the block form, where the rendered body is the value. A chain as
    // in "{% set x | upper %}" starts from a null node because the body takes the place of its
    // input.
    auto node = std::make_unique<AssignBlock>(line);
    node->target = std::move(target);
    if (is_op("|")) node->filter = parse_filter_chain(nullptr, false);
    node->body = parse_statements({"endset"}, true);
    return node;
  }

  void parse_signature(MacroDef& def) {
    expect_op("(");
    while (!is_op(")")) {
      if (!def.args.empty()) expect_op(",");
      std::string name = expect_name();
      // Defaults are stored without gaps for the last arguments: (a, b=1, c=2) has three args and
      // two defaults, so defaults[0] belongs to b. Refusing an argument without default after one
      // that has it keeps this mapping valid.
      if (skip_op("=")) def.defaults.push_back(parse_expression());
      else if (!def.defaults.empty()) fail("non-default argument follows default argument");
      def.args.push_back(name);
    }
    expect_op(")");
  }

  StmtPtr parse_macro() {
    int line = next().line;
    auto node = std::make_unique<Macro>(line);
    node->def = std::make_shared<MacroDef>();
    node->def->name = expect_name();
    parse_signature(*node->def);
    node->def->body = parse_statements({"endmacro"}, true);
    return node;
  }

  StmtPtr parse_call_block() {
    int line = next().line;
    auto node = std::make_unique<CallBlock>(line);
    node->def = std::make_shared<MacroDef>();
    // The block body is stored as a macro named "caller", with optional parameters before the
    // call, as in "{% call(user) list() %}".
    node->def->name = "caller";
    if (is_op("(")) parse_signature(*node->def);
    ExprPtr call = parse_expression();
    // The outermost node must be the call itself, so "list()|upper" is refused as a filter. The
    // check also makes the static_cast below valid.
    if (call->kind != ExprKind::Call) fail("expected call", line);
    node->call.reset(static_cast<Call*>(call.release()));
    node->def->body = parse_statements({"endcall"}, true);
    return node;
  }

  StmtPtr parse_filter_block() {
    int line = next().line;
    auto node = std::make_unique<FilterBlock>(line);
    // The first filter stands without "|", as in "{% filter upper|trim %}".
    node->filter = parse_filter_chain(nullptr, true);
    node->body = parse_statements({"endfilter"}, true);
    return node;
  }

  StmtPtr parse_with() {
    int line = next().line;
    auto node = std::make_unique<With>(line);
    while (cur().type != Tok::BlockEnd) {
      // Targets and values grow together, so targets[i] belongs to values[i]. An empty list, "{%
      // with %}", is accepted and just opens a block.
      if (!node->targets.empty()) expect_op(",");
      auto target = parse_assign_target(true, false, {}, false);
      // parse_assign_target marks its names as Store, and this overrides the mark throughout the
      // target, tuples included.
      set_ctx(*target, NameCtx::Param);
      node->targets.push_back(std::move(target));
      expect_op("=");
      node->values.push_back(parse_expression());
    }
    node->body = parse_statements({"endwith"}, true);
    return node;
  }

  static void set_ctx(Expr& e, NameCtx ctx) {
    if (e.kind == ExprKind::Name) static_cast<Name&>(e).ctx = ctx;
    if (e.kind == ExprKind::Tuple || e.kind == ExprKind::List) {
      auto& seq = static_cast<Sequence&>(e);
      seq.ctx = ctx;
      for (auto& item : seq.items) set_ctx(*item, ctx);
    }
  }

  // A tuple or list is assignable if every item is, checked recursively. "{% set true = 1 %}"
  // fails because parse_primary has already made a constant of the word.
  static bool can_assign(const Expr& e) {
    if (e.kind == ExprKind::Name) {
      const auto& n = static_cast<const Name&>(e).name;
      return n != "true" && n != "false" && n != "none" && n != "True" && n != "False" && n != "None";
    }
    if (e.kind == ExprKind::NSRef) return true;
    if (e.kind == ExprKind::Tuple || e.kind == ExprKind::List) {
      for (const auto& item : static_cast<const Sequence&>(e).items)
        if (!can_assign(*item)) return false;
      return true;
    }
    return false;
  }

  static const char* node_type_name(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Const: return "const";
      case ExprKind::Getattr: return "getattr";
      case ExprKind::Getitem: return "getitem";
      case ExprKind::Call: return "call";
      case ExprKind::Filter: return "filter";
      case ExprKind::Test: return "test";
      case ExprKind::Dict: return "dict";
      default: return "expr";
    }
  }

  ExprPtr parse_assign_target(bool with_tuple, bool name_only, const std::vector<const char*>& extra_end,
                              bool with_namespace) {
    ExprPtr target;
    // The second token decides, before anything is consumed. Without with_namespace the dot is
    // left over and the caller fails on it.
    if (with_namespace && look().type == Tok::Op && look().value == ".") {
      int line = cur().line;
      std::string name = expect_name();
      next();
      std::string attr = expect_name();
      return std::make_unique<NSRef>(name, attr, line);
    }
    if (name_only) {
      int line = cur().line;
      return std::make_unique<Name>(expect_name(), NameCtx::Store, line);
    }
    target = with_tuple ? parse_tuple(true, true, extra_end, false) : parse_primary();
    // parse_primary creates names for reading, so they have to be switched to Store down through
    // nested tuples.
    set_ctx(*target, NameCtx::Store);
    if (!can_assign(*target)) fail(std::string("can't assign to '") + node_type_name(*target) + "'", target->line);
    return target;
  }

  bool is_tuple_end(const std::vector<const char*>& extra_end) const {
    if (cur().type == Tok::VariableEnd || cur().type == Tok::BlockEnd || is_op(")")) return true;
    return at_end_tokens(extra_end);
  }

  // The comma makes the tuple, not the parentheses: "1" returns the bare expression, "1," a tuple
  // of one. Nothing at all is an error unless explicit_parentheses is set, in which case "()"
  // gives an empty tuple.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const std::vector<const char*>& extra_end,
                      bool explicit_parentheses) {
    int line = cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      // Tested after the comma was consumed, which is what permits a trailing comma.
      if (is_tuple_end(extra_end)) break;
      if (simplified) args.push_back(parse_primary());
      else args.push_back(parse_expression(with_condexpr));
      if (is_op(",")) is_tuple = true;
      else break;
      line = cur().line;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parentheses) fail("Expected an expression, got '" + describe(cur()) + "'");
    }
    auto tuple = std::make_unique<Sequence>(ExprKind::Tuple, line);
    tuple->items = std::move(args);
    return tuple;
  }

  // Entry point for a full expression. From here precedence rises with each call: or, and, not,
  // comparisons, + and -, ~, then * / // %, ** and the signs.
  ExprPtr parse_expression(bool with_condexpr = true) {
    Nesting nesting(*this);
    if (!with_condexpr) return parse_or();
    int line = cur().line;
    ExprPtr expr1 = parse_or();
    while (skip_name("if")) {
      nesting.deeper();
      auto cond = std::make_unique<CondExpr>(line);
      cond->test = parse_or();
      // The else part recurses, so "a if x else b if y else c" groups as a if x else (b if y else
      // c). Without an else, expr2 stays unset.
      if (skip_name("else")) cond->expr2 = parse_expression(true);
      cond->expr1 = std::move(expr1);
      expr1 = std::move(cond);
      line = cur().line;
    }
    return expr1;
  }

  ExprPtr parse_or() {
    int line = cur().line;
    ExprPtr left = parse_and();
    // Starts at zero and counts one level per operator, since "a or b or c" becomes (a or b) or c
    // and each step pushes the left side deeper.
    Nesting chain(*this, false);
    while (skip_name("or") && (chain.deeper(), true)) left = std::make_unique<Logical>(ExprKind::Or, std::move(left), parse_and(), line);
    return left;
  }

  ExprPtr parse_and() {
    int line = cur().line;
    ExprPtr left = parse_not();
    Nesting chain(*this, false);
    while (skip_name("and") && (chain.deeper(), true)) left = std::make_unique<Logical>(ExprKind::And, std::move(left), parse_not(), line);
    return left;
  }

  // Binds looser than comparisons: "not a == b" negates the whole comparison.
  ExprPtr parse_not() {
    if (is_name("not")) {
      Nesting nesting(*this);
      int line = next().line;
      return std::make_unique<Unary>(ExprKind::Not, parse_not(), line);
    }
    return parse_compare();
  }

  // A chain such as 1 < x < 10 becomes one Compare holding both operators with their right
  // operands, instead of comparing a truth value with 10.
  ExprPtr parse_compare() {
    int line = cur().line;
    ExprPtr expr = parse_math1();
    std::vector<Operand> ops;
    while (true) {
      std::optional<CmpOp> op;
      if (cur().type == Tok::Op) {
        const std::string& v = cur().value;
        if (v == "==") op = CmpOp::Eq;
        else if (v == "!=") op = CmpOp::Ne;
        else if (v == "<") op = CmpOp::Lt;
        else if (v == "<=") op = CmpOp::Le;
        else if (v == ">") op = CmpOp::Gt;
        else if (v == ">=") op = CmpOp::Ge;
        if (op) next();
      }
      if (!op && skip_name("in")) op = CmpOp::In;
      // Both words are checked before either is consumed, so a "not" without "in" is left in place
      // for the caller.
      if (!op && is_name("not") && look().type == Tok::Name && look().value == "in") {
        next();
        next();
        op = CmpOp::NotIn;
      }
      if (!op) break;
      ops.push_back({*op, parse_math1()});
    }
    if (ops.empty()) return expr;
    auto cmp = std::make_unique<Compare>(std::move(expr), line);
    cmp->ops = std::move(ops);
    return cmp;
  }

  ExprPtr parse_math1() {
    int line = cur().line;
    // The operands are concatenations, so "~" binds tighter than "+": a ~ 1 + 2 groups as (a ~ 1)
    // + 2.
    ExprPtr left = parse_concat();
    Nesting chain(*this, false);
    while (is_op("+") || is_op("-")) {
      chain.deeper();
      BinOpKind op = next().value == "+" ? BinOpKind::Add : BinOpKind::Sub;
      left = std::make_unique<BinOp>(op, std::move(left), parse_concat(), line);
    }
    return left;
  }

  ExprPtr parse_concat() {
    int line = cur().line;
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    // All parts go into one flat node, so a long row of "~" adds no depth and needs no Nesting
    // count.
    auto concat = std::make_unique<Concat>(line);
    concat->nodes.push_back(std::move(first));
    while (skip_op("~")) concat->nodes.push_back(parse_math2());
    return concat;
  }

  ExprPtr parse_math2() {
    int line = cur().line;
    ExprPtr left = parse_pow();
    Nesting chain(*this, false);
    while (cur().type == Tok::Op) {
      const std::string& v = cur().value;
      BinOpKind op;
      if (v == "*") op = BinOpKind::Mul;
      else if (v == "/") op = BinOpKind::Div;
      else if (v == "//") op = BinOpKind::FloorDiv;
      else if (v == "%") op = BinOpKind::Mod;
      else break;
      next();
      chain.deeper();
      left = std::make_unique<BinOp>(op, std::move(left), parse_pow(), line);
    }
    return left;
  }

  ExprPtr parse_pow() {
    int line = cur().line;
    // Signs are read as part of each operand and the loop groups from the left: -2 ** 2 is (-2) **
    // 2, and 2 ** 3 ** 2 is (2 ** 3) ** 2.
    ExprPtr left = parse_unary(true);
    Nesting chain(*this, false);
    while (skip_op("**") && (chain.deeper(), true)) left = std::make_unique<BinOp>(BinOpKind::Pow, std::move(left), parse_unary(true), line);
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    int line = cur().line;
    ExprPtr node;
    Nesting nesting(*this, false);
    if (is_op("-") || is_op("+")) nesting.deeper();
    // The operand of a sign is parsed without filters, which are then applied to the signed value:
    // -1|abs is (-1)|abs. Attribute access and calls do bind tighter, so -x.y negates x.y.
    if (skip_op("-")) node = std::make_unique<Unary>(ExprKind::Neg, parse_unary(false), line);
    else if (skip_op("+")) node = std::make_unique<Unary>(ExprKind::Pos, parse_unary(false), line);
    else node = parse_primary();
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    int line = t.line;
    if (t.type == Tok::Name) {
      std::string v = next().value;
      if (v == "true" || v == "True") return std::make_unique<Const>(Value(true), line);
      if (v == "false" || v == "False") return std::make_unique<Const>(Value(false), line);
      if (v == "none" || v == "None") return std::make_unique<Const>(Value::none(), line);
      return std::make_unique<Name>(v, NameCtx::Load, line);
    }
    if (t.type == Tok::String) {
      // Adjacent string literals are joined as in Python, so 'a' 'b' is the single constant "ab".
      std::string buf = next().constant.as_str();
      while (cur().type == Tok::String) buf += next().constant.as_str();
      return std::make_unique<Const>(Value(std::move(buf)), line);
    }
    if (t.type == Tok::Integer || t.type == Tok::Float) return std::make_unique<Const>(next().constant, line);
    if (skip_op("(")) {
      ExprPtr node = parse_tuple(false, true, {}, true);
      expect_op(")");
      return node;
    }
    if (is_op("[")) {
      next();
      auto list = std::make_unique<Sequence>(ExprKind::List, line);
      while (!is_op("]")) {
        if (!list->items.empty()) expect_op(",");
        // Checked again after the comma, so [1, 2,] is accepted; the dict literal below does the
        // same.
        if (is_op("]")) break;
        list->items.push_back(parse_expression());
      }
      expect_op("]");
      return list;
    }
    if (is_op("{")) {
      next();
      auto dict = std::make_unique<DictLit>(line);
      while (!is_op("}")) {
        if (!dict->items.empty()) expect_op(",");
        if (is_op("}")) break;
        ExprPtr key = parse_expression();
        expect_op(":");
        dict->items.emplace_back(std::move(key), parse_expression());
      }
      expect_op("}");
      return dict;
    }
    if (t.type == Tok::Eof) fail("unexpected end of template, expected an expression.");
    fail("unexpected '" + describe(t) + "'");
  }

  ExprPtr parse_postfix(ExprPtr node) {
    Nesting chain(*this, false);
    while (true) {
      // Each lookup or call wraps the node before it, so a chain like x.a.b costs one level per
      // step even though this is a loop.
      if (is_op(".") || is_op("[") || is_op("(")) chain.deeper();
      if (is_op(".") || is_op("[")) node = parse_subscript(std::move(node));
      else if (is_op("(")) node = parse_call(std::move(node));
      else break;
    }
    return node;
  }

  ExprPtr parse_filter_expr(ExprPtr node) {
    Nesting chain(*this, false);
    while (true) {
      // Calls are accepted after filters and tests, but a dot is not: in "x|first.name" it is read
      // as part of the filter name.
      if (is_op("|") || is_name("is") || is_op("(")) chain.deeper();
      if (is_op("|")) node = parse_filter_chain(std::move(node), false);
      else if (is_name("is")) node = parse_test(std::move(node));
      else if (is_op("(")) node = parse_call(std::move(node));
      else break;
    }
    return node;
  }

  ExprPtr parse_subscript(ExprPtr node) {
    const Token& t = next();
    int line = t.line;
    if (t.value == ".") {
      const Token& attr = next();
      if (attr.type == Tok::Name) return std::make_unique<Getattr>(std::move(node), attr.value, line);
      if (attr.type != Tok::Integer) fail("expected name or number", attr.line);
      // A number after the dot is an item lookup, so x.0 means x[0].
      return std::make_unique<Getitem>(std::move(node), std::make_unique<Const>(attr.constant, attr.line), line);
    }
    std::vector<ExprPtr> args;
    while (!is_op("]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    ExprPtr arg;
    if (args.size() == 1) {
      arg = std::move(args[0]);
    } else {
      // More than one entry forms a tuple key, so x[1, 2] looks up the pair (1, 2).
      auto tuple = std::make_unique<Sequence>(ExprKind::Tuple, line);
      tuple->items = std::move(args);
      arg = std::move(tuple);
    }
    return std::make_unique<Getitem>(std::move(node), std::move(arg), line);
  }

  // Returns a plain expression unless a colon turns up; the parts left out of a slice stay unset.
  // In "[::2]" the first colon is taken here, the second shows that stop is missing, and step
  // becomes 2.
  ExprPtr parse_subscribed() {
    int line = cur().line;
    auto slice = std::make_unique<Slice>(line);
    if (skip_op(":")) {
      // start omitted
    } else {
      ExprPtr node = parse_expression();
      if (!is_op(":")) return node;
      next();
      slice->start = std::move(node);
    }
    if (is_op(":")) {
      // stop omitted
    } else if (!is_op("]") && !is_op(",")) {
      slice->stop = parse_expression();
    }
    if (skip_op(":")) {
      if (!is_op("]") && !is_op(",")) slice->step = parse_expression();
    }
    return slice;
  }

  // Positional arguments come first; keywords may follow *args but not **kwargs; each starred form
  // may appear once, and nothing may follow **kwargs except a trailing comma. Violations are
  // reported at the line of the opening parenthesis.
  CallArgsNode parse_call_args() {
    int line = cur().line;
    expect_op("(");
    CallArgsNode call;
    bool require_comma = false;
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (!is_op(")")) {
      if (require_comma) {
        expect_op(",");
        if (is_op(")")) break;
      }
      if (skip_op("*")) {
        ensure(!call.dyn_args && !call.dyn_kwargs);
        call.dyn_args = parse_expression();
      } else if (skip_op("**")) {
        ensure(!call.dyn_kwargs);
        // One token of lookahead tells a keyword from an expression. "==" is a different token, so
        // f(a == 1) stays positional.
        call.dyn_kwargs = parse_expression();
      } else if (cur().type == Tok::Name && look().type == Tok::Op && look().value == "=") {
        ensure(!call.dyn_kwargs);
        std::string key = next().value;
        next();
        call.kwargs.push_back({key, parse_expression()});
      } else {
        ensure(!call.dyn_args && !call.dyn_kwargs && call.kwargs.empty());
        call.args.push_back(parse_expression());
      }
      require_comma = true;
    }
    expect_op(")");
    return call;
  }

  ExprPtr parse_call(ExprPtr node) {
    int line = cur().line;
    auto call = std::make_unique<Call>(std::move(node), line);
    call->call = parse_call_args();
    return call;
  }

  // Builds the chain inside out: x|f|g gives a g filter around an f filter around x. A null node
  // ends up in the innermost filter and marks the form whose input is a block body. start_inline
  // lets the first name come without "|" and is cleared after it.
  std::unique_ptr<Filter> parse_filter_chain(ExprPtr node, bool start_inline) {
    std::unique_ptr<Filter> result;
    Nesting chain(*this, false);
    while (is_op("|") || start_inline) {
      chain.deeper();
      if (!start_inline) next();
      int line = cur().line;
      std::string name = expect_name();
      while (skip_op(".")) name += "." + expect_name();
      auto filter = std::make_unique<Filter>(result ? ExprPtr(std::move(result)) : std::move(node), name, line);
      if (is_op("(")) filter->call = parse_call_args();
      result = std::move(filter);
      start_inline = false;
    }
    return result;
  }

  ExprPtr parse_test(ExprPtr node) {
    int line = next().line;
    // "x is not defined" becomes a negation around the test; the word is not part of the test's
    // name.
    bool negated = skip_name("not");
    std::string name = expect_name();
    while (skip_op(".")) name += "." + expect_name();
    auto test = std::make_unique<Test>(std::move(node), name, line);
    if (is_op("(")) {
      test->call = parse_call_args();
    } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Integer ||
                cur().type == Tok::Float || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      // An argument without parentheses is a single primary with its lookups and calls, with no
      // operators: "x is divisibleby 3" passes 3. The words else, or and and are excluded above
      // because they continue the surrounding expression.
      ExprPtr arg = parse_postfix(parse_primary());
      test->call.args.push_back(std::move(arg));
    }
    if (negated) return std::make_unique<Unary>(ExprKind::Not, std::move(test), line);
    return test;
  }

  // Every level of the tree costs stack when it is analysed, rendered and freed, so the depth is
  // bounded here: recursion (parentheses, brackets, blocks, unary operators) and chains that nest
  // their left operand (a + b + c, x.a.b, x|f|g) both count.
  class Nesting {
   public:
    // With enter set one level is counted at once, for real recursion; without it the object
    // starts at zero and a loop calls deeper() for each link.
    explicit Nesting(Parser& parser, bool enter = true) : p_(parser) {
      if (enter) deeper();
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Gives back exactly the levels this object took, so siblings do not add up and depth_
    // reflects the current nesting alone.
    ~Nesting() { p_.depth_ -= levels_; }
    void deeper() {
      ++levels_;
      // A depth equal to the limit is still allowed: with a limit of 3 the fourth level throws.
      if (++p_.depth_ > p_.opt_.limits.max_nesting_depth)
        p_.fail("the template nests blocks and expressions more than " +
                std::to_string(p_.opt_.limits.max_nesting_depth) + " levels deep (sandbox limit max_nesting_depth)");
    }

   private:
    Parser& p_;
    std::uint64_t levels_ = 0;
  };

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  std::uint64_t depth_ = 0;
  const EnvironmentOptions& opt_;
  // The end tags awaited by each open body, innermost last; used for error messages. The pointers
  // refer to string literals and so stay valid.
  std::vector<std::vector<const char*>> end_stack_;
  std::vector<std::string> tag_stack_;
};

}  // namespace

// The lexer relies on these rules without testing them. An empty delimiter would match at every
// position, and of two equal start strings only the kind tried first could ever be recognised.
void validate_options(const EnvironmentOptions& o) {
  if (o.block_start_string.empty() || o.block_end_string.empty() || o.variable_start_string.empty() ||
      o.variable_end_string.empty() || o.comment_start_string.empty() || o.comment_end_string.empty())
    throw TemplateError("delimiters must not be empty");
  if (o.block_start_string == o.variable_start_string || o.block_start_string == o.comment_start_string ||
      o.variable_start_string == o.comment_start_string)
    throw TemplateError("block, variable and comment start strings must be different.");
  if (o.newline_sequence != "\n" && o.newline_sequence != "\r\n" && o.newline_sequence != "\r")
    throw TemplateError("newline_sequence set to unknown line ending string.");
}

// The lexer finishes the whole source before parsing begins, so a lexical error near the end is
// reported ahead of a syntax error near the top. Both helpers keep a reference to options but live
// only during this call. Errors leave as exceptions, so a returned pointer is never null.
std::shared_ptr<ast::Template> parse_template(std::string_view source, const EnvironmentOptions& options) {
  Lexer lexer(source, options);
  Parser parser(lexer.run(), options);
  auto tmpl = parser.parse();
  annotate_template(*tmpl);
  return tmpl;
}

}  // namespace zintra_ridizirad::template_engine
