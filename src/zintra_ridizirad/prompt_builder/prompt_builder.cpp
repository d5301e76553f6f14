/*
 * Builds a list of chat messages from a system template, an optional history and a user template.
 * The constructor chooses the formatting strategy and records the keys used by both templates;
 * format then checks the supplied and default keys against that record, renders, and returns
 * system, history and user messages in that order. from_kwargs is a second way in, which converts
 * loosely typed keyword arguments and hands them to the same constructor.
 */
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::prompt_builder {

using zintra_core::Json;
using zintra_ridizirad::exceptions::RidiziradValueError;

namespace {

// Python's text form of a set of names: {'a', 'b'} (sorted here, so the text is stable).
std::string set_text(const std::set<std::string>& names) {
  std::string out = "{";
  // The opening brace already counts as one character, so a size above 1 means a name has been
  // written and a separator is due.
  for (const auto& n : names) out += (out.size() > 1 ? ", " : "") + zintra_core::pyfmt::repr(n);
  return out + "}";
}

// Prints the whole history in list form for the two error messages of validate_history.
std::string history_text(const std::vector<schema::Message>& history) {
  std::string out = "[";
  for (std::size_t i = 0; i < history.size(); ++i) out += (i ? ", " : "") + history[i].repr();
  return out + "]";
}

}  // namespace

PromptBuilder::PromptBuilder(std::string system_template_, std::string user_template_, KeyDefaults key_defaults_,
                             std::optional<HistoryFormatterArg> history_formatter_, bool use_jinja,
                             JinjaEnvironment jinja_env)
    : system_template(std::move(system_template_)), user_template(std::move(user_template_)) {
  // An empty string counts as a template that was not given. from_kwargs relies on this, since it
  // passes an empty string for an absent or null template.
  if (system_template.empty() && user_template.empty())
    throw RidiziradValueError(
        "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.");
  // A null handle, a non-object and an empty object are all replaced by a fresh object, so
  // key_defaults can be dereferenced later without a check. A non-empty object stays shared with
  // the caller, but entries added later to an object that was passed in empty are not seen.
  key_defaults = key_defaults_ && key_defaults_->is_object() && !key_defaults_->empty()
                     ? std::move(key_defaults_)
                     : std::make_shared<Json>(Json::object());
  if (history_formatter_) {
    if (const auto* json = std::get_if<Json>(&*history_formatter_)) history_formatter = schema::HistoryFormatter::from_json(*json);
    else history_formatter = std::get<schema::HistoryFormatter>(*history_formatter_);
  }
  if (use_jinja) strategy = std::make_shared<JinjaFormatStrategy>(std::move(jinja_env), key_defaults);
  else strategy = std::make_shared<StringFormatStrategy>(key_defaults);
  // Templates are analysed once; formatting calls only render.
  system_prompt_key_set = strategy->extract_keys(system_template);
  user_prompt_key_set = strategy->extract_keys(user_template);
  // format validates against this union, in which a key used by both templates counts once: {a, b}
  // and {b, c} give {a, b, c}.
  prompt_key_set = system_prompt_key_set;
  prompt_key_set.insert(user_prompt_key_set.begin(), user_prompt_key_set.end());
}

// Typed handles are tried before JSON values for the arguments that can have both. A null value is
// treated like an absent argument, so the default applies, while a value of another type raises a
// TypeError naming the argument.
PromptBuilder PromptBuilder::from_kwargs(const zintra_core::Kwargs& kwargs) {
  kwargs.expect_only("PromptBuilder.__init__",
                     {"system_template", "user_template", "key_defaults", "history_formatter", "use_jinja", "jinja_env"});
  const auto wrong_type = [](std::string_view key) {
    return zintra_core::TypeError("PromptBuilder.__init__() got a value of the wrong type for " +
                                  zintra_core::pyfmt::repr(std::string(key)));
  };
  // The JSON value of `key`, or nullopt when it is absent or null.
  const auto value = [&](std::string_view key) -> std::optional<Json> {
    auto found = kwargs.find(key);
    if (!found || found->is_null()) return std::nullopt;
    return found;
  };
  const auto text = [&](std::string_view key) {
    auto found = value(key);
    if (!found) return std::string();
    if (!found->is_string()) throw wrong_type(key);
    return found->get<std::string>();
  };

  KeyDefaults key_defaults;
  // A handle keeps the caller's object shared, whereas a JSON value is moved into a new object
  // owned by this builder.
  if (const auto* handle = kwargs.handle<KeyDefaults>("key_defaults")) key_defaults = *handle;
  else if (auto found = value("key_defaults")) {
    if (!found->is_object()) throw wrong_type("key_defaults");
    key_defaults = std::make_shared<Json>(std::move(*found));
  }

  std::optional<HistoryFormatterArg> history_formatter;
  if (const auto* handle = kwargs.handle<schema::HistoryFormatter>("history_formatter")) history_formatter = *handle;
  else if (auto found = value("history_formatter")) {
    if (!found->is_object()) throw wrong_type("history_formatter");
    history_formatter = std::move(*found);
  }

  bool use_jinja = false;
  if (auto found = value("use_jinja")) {
    if (!found->is_boolean()) throw wrong_type("use_jinja");
    use_jinja = found->get<bool>();
  }

  JinjaEnvironment jinja_env = schema::JinjaEnvType::RESTRICTED;
  // A string is stored here without checking that it names a known kind. That check happens when
  // the Jinja strategy is constructed, so with use_jinja false the value is checked for its type
  // and then left unused.
  if (const auto* handle = kwargs.handle<JinjaEnvironment>("jinja_env")) jinja_env = *handle;
  else if (const auto* kind = kwargs.handle<schema::JinjaEnvType>("jinja_env")) jinja_env = *kind;
  else if (const auto* env = kwargs.handle<template_engine::Environment>("jinja_env")) jinja_env = *env;
  else if (auto found = value("jinja_env")) {
    if (found->is_string()) jinja_env = found->get<std::string>();
    else if (found->is_object()) jinja_env = std::move(*found);
    else throw wrong_type("jinja_env");
  }

  return PromptBuilder(text("system_template"), text("user_template"), std::move(key_defaults),
                       std::move(history_formatter), use_jinja, std::move(jinja_env));
}

zintra_core::Logger PromptBuilder::logger() const { return zintra_core::LoggerManager().get_logger(class_name()); }

// A key is available when the call or the defaults supply it, and kwargs that are not an object
// count as no arguments. For keys {a, b}, call {a} and defaults {c}, the error names 'b'; with
// defaults {b, c} the call passes and a warning names 'c'.
void PromptBuilder::validate_kwargs(const std::set<std::string>& keys, const Json& kwargs) const {
  std::set<std::string> available;
  if (kwargs.is_object())
    for (const auto& [k, v] : kwargs.items()) available.insert(k);
  for (const auto& [k, v] : key_defaults->items()) available.insert(k);
  std::set<std::string> missing;
  for (const auto& key : keys)
    if (!available.count(key)) missing.insert(key);
  if (!missing.empty())
    throw RidiziradValueError("Missing required keys: " + set_text(missing) +
                              ". Provide values for the missing keys and retry.");
  // Reached only when nothing is missing. Surplus keys are harmless to the templates, so they are
  // logged rather than refused, and unused defaults are reported too.
  std::set<std::string> extra;
  for (const auto& key : available)
    if (!keys.count(key)) extra.insert(key);
  if (!extra.empty()) logger().warning("Ignoring extra keys: " + set_text(extra));
}

// Accepts an empty history. Otherwise even positions must hold user messages and odd positions
// assistant messages, so a history can neither start with an assistant message nor end with a user
// message.
void PromptBuilder::validate_history(const std::vector<schema::Message>& history) const {
  if (history.size() % 2 != 0)
    throw RidiziradValueError("History must contain an even number of messages. Invalid history: " +
                              history_text(history) + ". Provide user and assistant messages in pairs and retry.");
  // Steps through pairs: four messages are checked at i = 0 and i = 2. Writing the bound as i + 1
  // also avoids the unsigned wrap that size() - 1 would give for an empty history.
  for (std::size_t i = 0; i + 1 < history.size(); i += 2) {
    if (history[i].role != schema::MessageRole::USER || history[i + 1].role != schema::MessageRole::ASSISTANT)
      throw RidiziradValueError("History roles must alternate between user and assistant messages. Invalid history: " +
                                history_text(history) + ". Alternate user and assistant messages and retry.");
  }
}

std::vector<schema::Message> PromptBuilder::format(
    const std::optional<std::vector<schema::Message>>& history,
    const std::optional<std::vector<schema::MessageContent>>& extra_contents, const Json& kwargs) const {
  // Both templates are checked together before either is rendered, so a key missing from the user
  // template fails the call before the system message is built.
  validate_kwargs(prompt_key_set, kwargs);
  // Gives the strategy an object in every case, even when the caller passed null or another JSON
  // type.
  const Json variables_map = kwargs.is_object() ? kwargs : Json::object();
  std::vector<schema::Message> messages;
  if (!system_template.empty()) messages.push_back(schema::Message::system(strategy->format(system_template, variables_map)));
  if (history && !history->empty()) {
    validate_history(*history);
    for (auto& m : history_formatter.format_history(*history)) messages.push_back(std::move(m));
  }
  // extra_contents are attached to the user message, so they have no effect when there is no user
  // template.
  if (!user_template.empty())
    messages.push_back(schema::Message::user(strategy->format(user_template, variables_map, extra_contents)));
  return messages;
}

}  // namespace zintra_ridizirad::prompt_builder
