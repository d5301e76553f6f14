#pragma once
// Builds the messages of a model call from a system template and a user template.
//
//   PromptBuilder builder("You are {role}.", "Answer: {question}");
//   auto messages = builder.format({{"role", "a tutor"}, {"question", "2+2?"}});
//   // {Message::system({"You are a tutor."}), Message::user({"Answer: 2+2?"})}
//
//   PromptBuilder jinja("", "{% for d in docs %}{d}\n{% endfor %}", nullptr, std::nullopt, true);
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/prompt_builder/format_strategy.hpp"
#include "zintra_ridizirad/prompt_builder/jinja_format_strategy.hpp"
#include "zintra_ridizirad/schema/history_formatter.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::prompt_builder {

// A history formatter, or the JSON object of its fields (validated as the record validates).
using HistoryFormatterArg = std::variant<schema::HistoryFormatter, zintra_core::Json>;

class PromptBuilder {
 public:
  // At least one template must be non-empty (RidiziradValueError otherwise). `key_defaults` is
  // shared with the strategy, not copied. `jinja_env` is used only when `use_jinja` is true.
  explicit PromptBuilder(std::string system_template = "", std::string user_template = "",
                         KeyDefaults key_defaults = nullptr,
                         std::optional<HistoryFormatterArg> history_formatter = std::nullopt, bool use_jinja = false,
                         JinjaEnvironment jinja_env = schema::JinjaEnvType::RESTRICTED);
  virtual ~PromptBuilder() = default;

  // The constructor's keyword form: the six parameters by their names. Values are JSON
  // (templates as text, key defaults as an object, the history formatter's fields, the flag, the
  // Jinja environment as a kind's value or an object of parameters; null for the default) or
  // handles of the parameter's C++ type (KeyDefaults, schema::HistoryFormatter,
  // template_engine::Environment, schema::JinjaEnvType, JinjaEnvironment). TypeError
  // "PromptBuilder.__init__() got an unexpected keyword argument 'x'" for another keyword, and for
  // a value of the wrong type.
  static PromptBuilder from_kwargs(const zintra_core::Kwargs& kwargs);

  // The system message (when there is a system template), the formatted history, then the user
  // message (when there is a user template) holding the rendered text and `extra_contents`.
  // `kwargs` is the JSON object of the template values (Python's **kwargs).
  std::vector<schema::Message> format(const std::optional<std::vector<schema::Message>>& history,
                                      const std::optional<std::vector<schema::MessageContent>>& extra_contents,
                                      const zintra_core::Json& kwargs = zintra_core::json_object()) const;
  std::vector<schema::Message> format(const zintra_core::Json& kwargs = zintra_core::json_object()) const {
    return format(std::nullopt, std::nullopt, kwargs);
  }

  // Raises for keys of `prompt_key_set` that neither `kwargs` nor the key defaults supply; warns
  // about supplied keys that no template uses.
  void validate_kwargs(const std::set<std::string>& prompt_key_set, const zintra_core::Json& kwargs) const;
  // Raises unless the history is user/assistant pairs.
  void validate_history(const std::vector<schema::Message>& history) const;

  // The logger's name: the class of the instance, so a subclass logs under its own name.
  virtual std::string class_name() const { return "PromptBuilder"; }

  std::string system_template;
  std::string user_template;
  KeyDefaults key_defaults;
  schema::HistoryFormatter history_formatter;
  std::shared_ptr<BasePromptFormattingStrategy> strategy;
  // The keys of each template, and both together; derived once, at construction.
  std::set<std::string> system_prompt_key_set;
  std::set<std::string> user_prompt_key_set;
  std::set<std::string> prompt_key_set;

 private:
  zintra_core::Logger logger() const;
};

}  // namespace zintra_ridizirad::prompt_builder
