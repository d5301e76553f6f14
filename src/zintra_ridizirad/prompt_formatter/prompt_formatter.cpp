/*
 * Flattens chat messages into one prompt string. format() reduces each message to its role and
 * joined text, then hands the pairs to format_pairs(), where the layout is chosen: the base
 * version throws, the agnostic one drops the roles, and the OpenAI one prefixes each text with its
 * role.
 */
#include "zintra_ridizirad/prompt_formatter/prompt_formatter.hpp"

#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::prompt_formatter {

std::string BasePromptFormatter::format(const std::vector<schema::Message>& messages) const {
  RolePrompt prompt;
  prompt.reserve(messages.size());
  for (const auto& m : messages) prompt.emplace_back(m.role, format_content(m.contents));
  return format_pairs(prompt);
}

std::string BasePromptFormatter::format_pairs(const RolePrompt&) const {
  throw exceptions::RidiziradNotImplementedError();
}

std::string BasePromptFormatter::format_content(const std::vector<schema::MessageContent>& content) const {
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    // Items that hold no string are skipped. `first` follows text items, not positions, so an
    // image before "a" and "b" leaves no leading separator.
    if (const auto* text = std::get_if<std::string>(&item)) {
      if (!first) out += content_separator;
      out += *text;
      first = false;
    }
  }
  return out;
}

std::string AgnosticPromptFormatter::format_pairs(const RolePrompt& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i) out += message_separator;
    out += prompt[i].second;
  }
  return out;
}

std::string OpenAIPromptFormatter::format_pairs(const RolePrompt& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i) out += "\n";
    std::string role(zintra_core::enums::value(prompt[i].first));
    bool word_start = true;
    for (char& c : role) {
      c = static_cast<char>(word_start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      // Any non-letter starts a new word: "tool_call" would become "Tool_Call".
      word_start = !std::isalpha(static_cast<unsigned char>(c));
    }
    out += role + ": " + prompt[i].second;
  }
  return out;
}

}  // namespace zintra_ridizirad::prompt_formatter
