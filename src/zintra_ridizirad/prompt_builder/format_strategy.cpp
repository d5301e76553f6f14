/*
 * Renders a prompt template with its variables into message contents. The base class merges key
 * defaults with the caller's variables, calls render_template() and places any extra contents
 * after the rendered text. Its own extract_keys() and render_template() throw, so a usable
 * strategy overrides them; the string strategy finds keys with a regular expression and fills them
 * in by Python-style formatting.
 */
#include "zintra_ridizirad/prompt_builder/format_strategy.hpp"

#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::prompt_builder {

using zintra_core::Json;
using zintra_ridizirad::exceptions::RidiziradNotImplementedError;
using zintra_ridizirad::exceptions::RidiziradValueError;

// Null, non-object or empty defaults become a new empty object, so other methods can use
// key_defaults_ without a null check.
BasePromptFormattingStrategy::BasePromptFormattingStrategy(KeyDefaults key_defaults)
    : key_defaults_(key_defaults && key_defaults->is_object() && !key_defaults->empty()
                        ? std::move(key_defaults)
                        : std::make_shared<Json>(Json::object())) {}

std::vector<schema::MessageContent> BasePromptFormattingStrategy::format(
    const std::string& template_text, const Json& variables_map,
    const std::optional<std::vector<schema::MessageContent>>& extra_contents) const {
  Json all_variables = Json::object();
  for (const auto& [k, v] : key_defaults_->items()) all_variables[k] = v;
  // The caller's values win: defaults {a: 1, b: 2} with variables {b: 3} give {a: 1, b: 3}.
  // Variables that are not an object are ignored.
  if (variables_map.is_object())
    for (const auto& [k, v] : variables_map.items()) all_variables[k] = v;
  std::vector<schema::MessageContent> content;
  content.emplace_back(render_template(template_text, all_variables));
  if (extra_contents) content.insert(content.end(), extra_contents->begin(), extra_contents->end());
  return content;
}

std::set<std::string> BasePromptFormattingStrategy::extract_keys(const std::string&) const {
  throw RidiziradNotImplementedError();
}

std::string BasePromptFormattingStrategy::render_template(const std::string&, const Json&) const {
  throw RidiziradNotImplementedError();
}

std::set<std::string> StringFormatStrategy::extract_keys(const std::string& template_text) const {
  std::set<std::string> keys;
  for (auto& key : constants::KEY_EXTRACTOR_REGEX().findall(template_text)) keys.insert(std::move(key));
  return keys;
}

std::string StringFormatStrategy::render_template(const std::string& template_text, const Json& variables) const {
  try {
    std::vector<std::pair<std::string, template_engine::Value>> named;
    // Just the keys found in the template are passed on, so surplus variables have no effect. The
    // defaults are consulted again for direct calls that did not go through format().
    for (const auto& key : extract_keys(template_text)) {
      auto it = variables.find(key);
      if (it != variables.end()) {
        named.emplace_back(key, template_engine::Value::from_json(*it));
        continue;
      }
      auto def = key_defaults_->find(key);
      if (def == key_defaults_->end()) throw zintra_core::KeyError(key);
      named.emplace_back(key, template_engine::Value::from_json(*def));
    }
    return template_engine::python_str_format(template_text, named);
  } catch (...) {
    // Cancellation must leave unchanged, so it is tested before any other failure, a missing key
    // included, is wrapped with the original as its cause.
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    RidiziradValueError error(
        "Failed to format the string template. Check that all template placeholders have values, then retry.",
        {.error = std::current_exception()});
    error.set_cause(std::current_exception());
    throw error;
  }
}

}  // namespace zintra_ridizirad::prompt_builder
