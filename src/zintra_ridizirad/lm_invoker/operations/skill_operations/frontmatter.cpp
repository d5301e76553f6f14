/*
 * Reads a skill's name from the YAML block at the top of its file and checks it.
 * extract_skill_name runs the whole chain: check the encoding, cut out the block, load it as a
 * mapping, then validate the name field. Up to the YAML load the steps pass views into the
 * caller's data, which must stay alive until then, while the name comes back as an owned string.
 * Failures are raised as SkillOperationError, with one common message for format problems.
 */
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/frontmatter.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {

namespace {

using exceptions::SkillOperationError;

[[noreturn]] void raise_invalid_format(std::string_view class_name, std::exception_ptr cause = nullptr) {
  SkillOperationError error(exceptions::InvokerErrorArgs{
      .message = std::string(INVALID_SKILL_FORMAT_MSG), .class_name = std::string(class_name), .error = cause});
  if (cause) error.set_cause(cause);
  throw error;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the letter 'a'
// (0x61) gives 0x40.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A long quoted name cut to its first and last bytes around "...", each cut moved to a
// character boundary inside the kept part.
std::string cut_quoted(std::string quoted) {
  if (quoted.size() <= MAX_QUOTED_NAME_BYTES) return quoted;
  // The 3 below is the length of "...". If the limit were 20 and the text 50 bytes, head would be
  // 10 and tail 50 - 7 = 43, giving 10 + 3 + 7 = 20 bytes. Moving a cut to a character boundary
  // only shortens the kept part, so the limit holds.
  std::size_t head = MAX_QUOTED_NAME_BYTES / 2;
  while (head > 0 && is_continuation(quoted[head])) --head;
  std::size_t tail = quoted.size() - (MAX_QUOTED_NAME_BYTES - head - 3);
  while (tail < quoted.size() && is_continuation(quoted[tail])) ++tail;
  return quoted.substr(0, head) + "..." + quoted.substr(tail);
}

}  // namespace

std::optional<std::string_view> extract_frontmatter(std::string_view text) {
  const std::size_t start = FRONTMATTER_DELIMITER.size() + 1;
  // The delimiter must be the very first thing in the text and be followed directly by '\n'; a
  // leading blank line, a space or a "\r\n" ending means no frontmatter.
  if (!text.starts_with(FRONTMATTER_DELIMITER) || text.size() < start || text[start - 1] != '\n')
    return std::nullopt;
  std::string closing = "\n";
  closing += FRONTMATTER_DELIMITER;
  // The search begins after the opening line's newline, so that newline cannot double as the one
  // before the closing delimiter. The returned view leaves out both delimiters and the newline
  // before the closing one.
  const std::size_t end = text.find(closing, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

std::string_view decode_skill_file(std::string_view data, std::string_view class_name) {
  try {
    // Called only for the UnicodeError it throws on malformed text; the count is dropped and the
    // same view is returned without a copy.
    zintra_core::pyfmt::code_point_count(data);
  } catch (const zintra_core::exceptions::UnicodeError&) {
    raise_invalid_format(class_name, std::current_exception());
  }
  return data;
}

yaml::Value load_frontmatter(std::optional<std::string_view> content, std::string_view class_name) {
  if (!content) raise_invalid_format(class_name);
  yaml::Value loaded;
  try {
    loaded = yaml::safe_load(*content);
  } catch (const yaml::YAMLError&) {
    raise_invalid_format(class_name, std::current_exception());
  }
  // Valid YAML is not enough: a list such as "- a" or a bare word loads without error but has no
  // fields to read.
  if (!loaded.is_dict()) raise_invalid_format(class_name);
  return loaded;
}

yaml::Value parse_frontmatter(std::string_view data, std::string_view class_name) {
  const std::string_view text = decode_skill_file(data, class_name);
  return load_frontmatter(extract_frontmatter(text), class_name);
}

std::string skill_name_from_frontmatter(const yaml::Value& frontmatter, std::string_view class_name) {
  // A missing field is replaced by a default value, so it meets the same check as a name written
  // as null.
  const yaml::Value value = frontmatter.get(NAME_FIELD).value_or(yaml::Value());
  if (value.is_null() || (value.is_str() && zintra_core::pyfmt::strip(value.as_text()).empty()))
    raise_invalid_format(class_name);
  std::string candidate;
  if (value.is_str()) {
    candidate = value.as_text();
  } else {
    try {
      // YAML types an unquoted name: 2024 loads as a number and is rendered back to "2024" before
      // the pattern check. The limits bound that rendering for nested values, and exceeding them
      // is reported as a format error.
      candidate = value.str(NAME_RENDER_LIMITS);
    } catch (const yaml::LimitError&) {
      raise_invalid_format(class_name, std::current_exception());
    }
  }
  static const utils::Regex pattern{SKILL_NAME_PATTERN};
  // The whole candidate has to match. Stripping was used only for the blank test above, so
  // surrounding spaces are still part of the name here and make it invalid.
  if (pattern.fullmatch(candidate)) return candidate;
  throw SkillOperationError(exceptions::InvokerErrorArgs{
      .message = "Invalid skill name " + cut_quoted(zintra_core::pyfmt::repr(candidate)) +
                 ". Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or trailing hyphen, "
                 "and retry.",
      .class_name = std::string(class_name)});
}

std::string extract_skill_name(std::string_view data, std::string_view class_name) {
  return skill_name_from_frontmatter(parse_frontmatter(data, class_name), class_name);
}

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations
