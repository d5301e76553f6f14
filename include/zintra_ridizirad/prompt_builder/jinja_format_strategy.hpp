#pragma once
// The prompt strategy that renders templates in the sandboxed template engine. Besides the
// engine's sandbox, the environments it builds from parameters are sanitised (six filters
// removed, the globals replaced by nine harmless functions) and every template is searched for
// ten dangerous patterns before it is rendered.
//
//   JinjaFormatStrategy s;                                  // restricted: keys in single braces
//   s.format("Hello {name}!", {{"name", "World"}});         // {"Hello World!"}
//   JinjaFormatStrategy d(schema::JinjaEnvType::JINJA_DEFAULT);  // {{ name }}
//   JinjaFormatStrategy c(zintra_core::Json{{"trim_blocks", true}});
#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "zintra_ridizirad/prompt_builder/format_strategy.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"

namespace zintra_ridizirad::prompt_builder {

inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_START_STRING = "{";
inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_END_STRING = "}";
inline constexpr std::array<std::string_view, 6> ALLOWED_JINJA_BOOL_PARAMS = {
    "autoescape", "enable_async", "keep_trailing_newline", "lstrip_blocks", "optimized", "trim_blocks"};
inline constexpr std::array<std::string_view, 9> ALLOWED_JINJA_STR_PARAMS = {
    "block_start_string",   "block_end_string",    "variable_start_string",
    "variable_end_string",  "comment_start_string", "comment_end_string",
    "line_statement_prefix", "line_comment_prefix", "newline_sequence"};
// Both sets together, in code-point order (the order in which refusals list them).
inline constexpr auto ALLOWED_JINJA_ENV_PARAMS = [] {
  std::array<std::string_view, ALLOWED_JINJA_BOOL_PARAMS.size() + ALLOWED_JINJA_STR_PARAMS.size()> all{};
  auto next = std::copy(ALLOWED_JINJA_BOOL_PARAMS.begin(), ALLOWED_JINJA_BOOL_PARAMS.end(), all.begin());
  std::copy(ALLOWED_JINJA_STR_PARAMS.begin(), ALLOWED_JINJA_STR_PARAMS.end(), next);
  std::sort(all.begin(), all.end());
  return all;
}();
inline constexpr std::array<std::string_view, 6> JINJA_DEFAULT_BLACKLISTED_FILTERS = {
    "attr", "escape", "forceescape", "safe", "tojson", "xmlattr"};
// Names of the globals of a sanitised environment (Python's builtins of these names; `range`
// is bounded by the sandbox's max_range_size).
inline constexpr std::array<std::string_view, 9> JINJA_DEFAULT_SAFE_GLOBALS = {
    "range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"};
inline constexpr std::array<std::string_view, 10> JINJA_DANGEROUS_PATTERNS = {
    R"(__[a-zA-Z_]+__)",   R"(import\s+)",  R"(from\s+.*\s+import)", R"(eval\s*\()",    R"(exec\s*\()",
    R"(open\s*\()",        R"(compile\s*\()", R"(getattr\s*\()",     R"(setattr\s*\()", R"(delattr\s*\()"};

// What `environment` may be: a kind (the enum, or its value as text), an environment used as it
// is, or a JSON object of environment parameters. Any other JSON value is refused.
using JinjaEnvironment = std::variant<schema::JinjaEnvType, std::string, template_engine::Environment, zintra_core::Json>;

class JinjaFormatStrategy : public BasePromptFormattingStrategy {
 public:
  explicit JinjaFormatStrategy(JinjaEnvironment environment = schema::JinjaEnvType::RESTRICTED,
                               KeyDefaults key_defaults = nullptr);

  // A validated, sanitised environment built from the allowed parameters.
  static template_engine::Environment create_custom_environment(const zintra_core::Json& env_params);
  // The restricted environment: variables between single braces, sanitised.
  static template_engine::Environment create_default_environment();
  // Removes the blacklisted filters and replaces the globals; changes `env` (shared) in place.
  static template_engine::Environment sanitize_environment(template_engine::Environment env);

  std::set<std::string> extract_keys(const std::string& template_text) const override;
  // Raises RidiziradValueError when the template text matches a dangerous pattern.
  void check_dangerous_pattern(const std::string& template_text) const;

  const template_engine::Environment& jinja_env() const noexcept { return jinja_env_; }

 protected:
  std::string render_template(const std::string& template_text, const zintra_core::Json& variables) const override;

 private:
  template_engine::Environment jinja_env_;
};

}  // namespace zintra_ridizirad::prompt_builder
