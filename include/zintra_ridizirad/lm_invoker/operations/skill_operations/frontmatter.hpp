#pragma once
// The front matter of a skill's SKILL.md file and the skill name it gives.
//
// A SKILL.md opens with a YAML block between two lines of three hyphens:
//
//   ---
//   name: pdf-tools
//   description: ...
//   ---
//   (the skill's body)
//
// The skill namespaces take a skill's name from the raw bytes of that file. Each step is a
// function of its own so that a namespace class can chain them through its own overridable
// methods; `class_name` is the namespace's class name, which every SkillOperationError names.
//
//   std::string name = extract_skill_name(bytes, "AnthropicSkillOperations");
//
// Errors: SkillOperationError with INVALID_SKILL_FORMAT_MSG for a file that is not UTF-8 (the
// decoding error as cause), has no front-matter block, is not YAML (the YAMLError as cause),
// does not load to a mapping, or has no usable `name`; "Invalid skill name '...'. ..." for a name
// that breaks the name rule. A YAML failure that is not a YAMLError (a date that does not exist,
// an integer too long to print) propagates unchanged.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_ridizirad/yaml/yaml.hpp"

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {

// 1 to 64 lowercase letters, digits and single hyphens, starting and ending with a letter or digit.
inline constexpr std::string_view SKILL_NAME_PATTERN = "^(?=.{1,64}$)(?!.*--)[a-z0-9]+(?:-[a-z0-9]+)*$";
inline constexpr std::string_view FRONTMATTER_DELIMITER = "---";
inline constexpr std::string_view NAME_FIELD = "name";
inline constexpr std::string_view INVALID_SKILL_FORMAT_MSG =
    "Invalid skill format. The SKILL.md file needs a valid YAML frontmatter block with a `name`. Fix the file "
    "and retry.";

// A name that is not text is printed (Python's str()) before it is checked. Aliases can make a
// short name print to an astronomical length, so printing stops here, and such a name is an
// invalid skill format.
inline constexpr yaml::RenderLimits NAME_RENDER_LIMITS{.max_depth = 256, .max_bytes = 1u << 16};
// The quoted name in the name-rule error is cut around "..." past this many bytes.
inline constexpr std::size_t MAX_QUOTED_NAME_BYTES = 256;

// The front-matter content of a decoded SKILL.md: the text after the opening "---" line up to the
// line feed before the first later line that begins with "---"; nullopt when the text does not
// begin with "---\n" or has no closing line. The result refers into `text`.
std::optional<std::string_view> extract_frontmatter(std::string_view text);

// `data` checked as strict UTF-8 (returned as is), or the invalid-format error whose cause is the
// decoding error.
std::string_view decode_skill_file(std::string_view data, std::string_view class_name);

// The front-matter content loaded as YAML (PyYAML's safe loader) into a mapping. A missing block
// (nullopt), YAML that does not load, and anything but a mapping are the invalid-format error.
yaml::Value load_frontmatter(std::optional<std::string_view> content, std::string_view class_name);

// decode_skill_file, extract_frontmatter and load_frontmatter in a row.
yaml::Value parse_frontmatter(std::string_view data, std::string_view class_name);

// The validated skill name under NAME_FIELD of a loaded front matter: a text as it stands (not
// stripped), any other value as Python's str() prints it (42 -> "42", true -> "True").
std::string skill_name_from_frontmatter(const yaml::Value& frontmatter, std::string_view class_name);

// parse_frontmatter then skill_name_from_frontmatter.
std::string extract_skill_name(std::string_view data, std::string_view class_name);

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations
