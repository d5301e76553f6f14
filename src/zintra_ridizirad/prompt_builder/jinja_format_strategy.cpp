/*
 * Renders Jinja template text with a JSON object of variables and reports which variables a
 * template leaves undeclared. The constructor reduces the accepted forms of environment to one
 * template engine environment, which rendering and key extraction then share. The restricted kind
 * and a JSON object of parameters go through the same parameter checks and the same trimming of
 * filters and globals, while a ready-made environment is used as given. Engine failures are turned
 * into RidiziradValueError with the original exception attached as the cause.
 */
#include "zintra_ridizirad/prompt_builder/jinja_format_strategy.hpp"

#include <algorithm>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::prompt_builder {

using zintra_core::Json;
using zintra_ridizirad::exceptions::RidiziradValueError;
namespace te = zintra_ridizirad::template_engine;

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Must be called from inside a catch block, because it picks up the exception being handled. Being
// noreturn, it lets callers with a return value end in the catch block without a return statement.
[[noreturn]] void raise_caused(const std::string& message) {
  auto cause = std::current_exception();
  // Has to come before the wrapping, or a cancellation would reach the caller as an ordinary value
  // error.
  zintra_core::exceptions::rethrow_if_cancelled(cause);
  RidiziradValueError error(message, {.error = cause});
  error.set_cause(cause);
  throw error;
}

// Enum, plain string and JSON string are all matched by the enum's text value in by_kind, so the
// three spellings give the same environment. A string that matches no kind, or JSON that is
// neither string nor object, ends in the throw at the bottom with its printed form.
te::Environment select_environment(const JinjaEnvironment& environment) {
  auto by_kind = [](std::string_view kind) -> std::optional<te::Environment> {
    if (kind == zintra_core::enums::value(schema::JinjaEnvType::RESTRICTED))
      return JinjaFormatStrategy::create_default_environment();
    if (kind == zintra_core::enums::value(schema::JinjaEnvType::JINJA_DEFAULT)) return te::Environment{};
    return std::nullopt;
  };
  if (const auto* env = std::get_if<te::Environment>(&environment)) return *env;
  // The dereference relies on by_kind having a branch for the enumerator, so a new kind needs its
  // branch there first.
  if (const auto* kind = std::get_if<schema::JinjaEnvType>(&environment)) return *by_kind(zintra_core::enums::value(*kind));
  std::string printed;
  if (const auto* text = std::get_if<std::string>(&environment)) {
    if (auto env = by_kind(*text)) return *env;
    printed = zintra_core::pyfmt::repr(*text);
  } else {
    // std::get throws std::bad_variant_access for any other alternative, so a new form of
    // environment needs its own branch above.
    const Json& json = std::get<Json>(environment);
    if (json.is_string())
      if (auto env = by_kind(json.get_ref<const std::string&>())) return *env;
    if (json.is_object()) return JinjaFormatStrategy::create_custom_environment(json);
    printed = zintra_core::pyfmt::repr(json);
  }
  throw RidiziradValueError("Invalid Jinja environment: " + printed + ". Use a supported Jinja environment and retry.");
}

}  // namespace

JinjaFormatStrategy::JinjaFormatStrategy(JinjaEnvironment environment, KeyDefaults key_defaults)
    : BasePromptFormattingStrategy(std::move(key_defaults)), jinja_env_(select_environment(environment)) {}

// Goes through create_custom_environment so that the defaults get the same checks and trimming as
// a caller's parameters. The four names set here must therefore stay in the allowed lists.
te::Environment JinjaFormatStrategy::create_default_environment() {
  Json params = Json::object();
  params["variable_start_string"] = std::string(PROMPT_BUILDER_VARIABLE_START_STRING);
  params["variable_end_string"] = std::string(PROMPT_BUILDER_VARIABLE_END_STRING);
  params["autoescape"] = false;
  params["enable_async"] = false;
  return create_custom_environment(params);
}

// Expects a JSON object. Names are checked before types, and unknown names are collected first so
// that one error lists them together: {"foo": 1, "bar": 2} reports "bar, foo", sorted whatever the
// input order.
te::Environment JinjaFormatStrategy::create_custom_environment(const Json& env_params) {
  std::vector<std::string> rejected;
  Json accepted = Json::object();
  for (const auto& [key, value] : env_params.items()) {
    if (contains(ALLOWED_JINJA_ENV_PARAMS, key)) accepted[key] = value;
    else rejected.push_back(key);
  }
  if (!rejected.empty()) {
    std::sort(rejected.begin(), rejected.end());
    auto join = [](const auto& names) {
      std::string out;
      for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string(n);
      return out;
    };
    throw RidiziradValueError("Unsupported Jinja environment parameters: " + join(rejected) + ". Supported parameters: " +
                              join(ALLOWED_JINJA_ENV_PARAMS) + ". Remove the unsupported parameters and retry.");
  }
  te::EnvironmentOptions options;
  for (const auto& [key, value] : env_params.items()) {
    if (contains(ALLOWED_JINJA_BOOL_PARAMS, key)) {
      if (!value.is_boolean())
        throw RidiziradValueError("Parameter '" + key + "' must be a boolean. Pass a boolean value and retry.");
      bool b = value.get<bool>();
      // The final else takes whatever name is left, here trim_blocks. A name added to
      // ALLOWED_JINJA_BOOL_PARAMS without its own branch would silently set trim_blocks.
      if (key == "autoescape") options.autoescape = b;
      else if (key == "enable_async") options.enable_async = b;
      else if (key == "keep_trailing_newline") options.keep_trailing_newline = b;
      else if (key == "lstrip_blocks") options.lstrip_blocks = b;
      else if (key == "optimized") options.optimized = b;
      else options.trim_blocks = b;
    } else {
      if (!value.is_string())
        throw RidiziradValueError("Parameter '" + key + "' must be a string. Pass a string value and retry.");
      std::string s = value.get<std::string>();
      // The same rule holds for strings: a name allowed but not listed here would end up in
      // newline_sequence.
      if (key == "block_start_string") options.block_start_string = s;
      else if (key == "block_end_string") options.block_end_string = s;
      else if (key == "variable_start_string") options.variable_start_string = s;
      else if (key == "variable_end_string") options.variable_end_string = s;
      else if (key == "comment_start_string") options.comment_start_string = s;
      else if (key == "comment_end_string") options.comment_end_string = s;
      else if (key == "line_statement_prefix") options.line_statement_prefix = s;
      else if (key == "line_comment_prefix") options.line_comment_prefix = s;
      else options.newline_sequence = s;
    }
  }
  // The optional lets the environment be built inside the try block and still be used after it.
  std::optional<te::Environment> env;
  try {
    env.emplace(options);
  } catch (...) {
    raise_caused("Failed to create Jinja environment with params " + zintra_core::pyfmt::repr(accepted) +
                 ". Check the Jinja environment parameters and retry.");
  }
  return sanitize_environment(*env);
}

// Works on its own copy, so the argument's source is not changed. Globals are cleared first and
// the listed ones put back afterwards; in the other order the result would have none.
te::Environment JinjaFormatStrategy::sanitize_environment(te::Environment env) {
  for (auto name : JINJA_DEFAULT_BLACKLISTED_FILTERS) env.remove_filter(name);
  env.clear_globals();
  for (auto name : JINJA_DEFAULT_SAFE_GLOBALS) env.set_global(std::string(name), te::Environment::builtin_function(name));
  return env;
}

// Searches the raw text before any parsing, so a match in plain prose or in a template comment is
// refused as well.
void JinjaFormatStrategy::check_dangerous_pattern(const std::string& template_text) const {
  // Compiled once, on the first call. The order follows JINJA_DANGEROUS_PATTERNS, which is why the
  // index of a match can be used below to print the pattern's source.
  static const std::vector<utils::Regex> patterns = [] {
    std::vector<utils::Regex> out;
    for (auto p : JINJA_DANGEROUS_PATTERNS) out.emplace_back(p, utils::Regex::IGNORECASE);
    return out;
  }();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].search(template_text))
      throw RidiziradValueError("Template contains dangerous pattern: " +
                                zintra_core::pyfmt::repr(JINJA_DANGEROUS_PATTERNS[i]) +
                                ". Remove the pattern from the template and retry.");
  }
}

std::string JinjaFormatStrategy::render_template(const std::string& template_text, const Json& variables) const {
  // Stays outside the try block so that its specific message reaches the caller instead of the
  // general formatting error.
  check_dangerous_pattern(template_text);
  try {
    return jinja_env_.from_string(template_text).render(variables);
  } catch (...) {
    raise_caused("Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.");
  }
}

// Syntax errors surface here, before any rendering. The pattern check is not applied, so a
// template with a refused pattern still yields its keys and fails in render_template.
std::set<std::string> JinjaFormatStrategy::extract_keys(const std::string& template_text) const {
  if (template_text.empty()) return {};
  try {
    return jinja_env_.undeclared_variables(template_text);
  } catch (...) {
    raise_caused("Failed to extract keys from the Jinja template. Check the template syntax and retry.");
  }
}

}  // namespace zintra_ridizirad::prompt_builder
