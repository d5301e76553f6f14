#pragma once
// A catalog of named prompt builders, one per record:
//
//   name | system          | user          | kwargs
//   qa   | You are {role}. | Q: {question} | {"key_defaults": {"role": "a tutor"}}
//
// "kwargs" holds the builder's further keywords (key_defaults, history_formatter, use_jinja,
// jinja_env). Builders are shared, never copied: an LM invoker catalog's prompt selection attaches
// the very builder held here.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_ridizirad/catalog/catalog.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"

namespace zintra_ridizirad::catalog {

inline constexpr std::array<std::string_view, 4> PROMPT_BUILDER_REQUIRED_COLUMNS = {"name", "system", "user", "kwargs"};

class PromptBuilderCatalog
    : public BaseCatalog<PromptBuilderCatalog, std::shared_ptr<prompt_builder::PromptBuilder>> {
 public:
  // The builder's own errors pass unchanged: both templates empty, a keyword it does not take
  // ("PromptBuilder.__init__() got an unexpected keyword argument 'x'"), a repeated template, or a
  // `kwargs` cell whose JSON is not an object ("PromptBuilder() argument after ** must be a
  // mapping, not list").
  static std::pair<std::string, std::shared_ptr<prompt_builder::PromptBuilder>> init_component(
      const Record& data, const ObjectRegistry* objects = nullptr);
};

}  // namespace zintra_ridizirad::catalog
