#pragma once
// Format strategies: how a prompt template is rendered and which keys it uses.
//
// The base fixes the procedure (key defaults merged under the caller's variables, the template
// rendered, extra contents appended); a strategy supplies the template language:
//   StringFormatStrategy  keys between single braces, rendered as Python's str.format
//   JinjaFormatStrategy   a sandboxed Jinja environment (jinja_format_strategy.hpp)
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::prompt_builder {

// Default values of keys (a JSON object). Shared, not copied: a builder and its strategy hold
// the same mapping, as they do in Python.
using KeyDefaults = std::shared_ptr<zintra_core::Json>;

class BasePromptFormattingStrategy {
 public:
  // Null or an empty mapping is replaced by a new empty mapping.
  explicit BasePromptFormattingStrategy(KeyDefaults key_defaults = nullptr);
  virtual ~BasePromptFormattingStrategy() = default;

  // The rendered text of `template_text` followed by `extra_contents`; `variables_map` (a JSON
  // object or null) overrides the key defaults.
  std::vector<schema::MessageContent> format(
      const std::string& template_text, const zintra_core::Json& variables_map = nullptr,
      const std::optional<std::vector<schema::MessageContent>>& extra_contents = std::nullopt) const;

  // The keys the template uses. The base body raises RidiziradNotImplementedError.
  virtual std::set<std::string> extract_keys(const std::string& template_text) const = 0;

  const KeyDefaults& key_defaults() const noexcept { return key_defaults_; }

 protected:
  // Renders with the merged variables. The base body raises RidiziradNotImplementedError.
  virtual std::string render_template(const std::string& template_text, const zintra_core::Json& variables) const = 0;

  KeyDefaults key_defaults_;
};

class StringFormatStrategy : public BasePromptFormattingStrategy {
 public:
  using BasePromptFormattingStrategy::BasePromptFormattingStrategy;

  // Every capture of constants::KEY_EXTRACTOR_REGEX(), untrimmed.
  std::set<std::string> extract_keys(const std::string& template_text) const override;

 protected:
  // Python's template.format(**values) with only the template's own keys; any failure becomes
  // RidiziradValueError "Failed to format the string template. ..." caused by it.
  std::string render_template(const std::string& template_text, const zintra_core::Json& variables) const override;
};

}  // namespace zintra_ridizirad::prompt_builder
