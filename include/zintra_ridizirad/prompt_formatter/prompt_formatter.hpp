#pragma once
// Prompt formatters render a conversation into one prompt text, for models that take plain text.
// The base keeps the text items of each message (joined with `content_separator`; attachments,
// tool calls, tool results and reasoning are dropped) and leaves the layout to `format_pairs`.
#include <string>
#include <utility>
#include <vector>

#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::prompt_formatter {

// One message as the layout sees it: its role and its text.
using RolePrompt = std::vector<std::pair<schema::MessageRole, std::string>>;

class BasePromptFormatter {
 public:
  explicit BasePromptFormatter(std::string content_separator = "\n") : content_separator(std::move(content_separator)) {}
  virtual ~BasePromptFormatter() = default;

  std::string format(const std::vector<schema::Message>& messages) const;

  std::string content_separator;

 protected:
  // The layout of all messages (Python's `_format`). The base body raises
  // RidiziradNotImplementedError.
  virtual std::string format_pairs(const RolePrompt& prompt) const = 0;
  std::string format_content(const std::vector<schema::MessageContent>& content) const;
};

// Texts joined by `message_separator`; no role markers.
class AgnosticPromptFormatter : public BasePromptFormatter {
 public:
  explicit AgnosticPromptFormatter(std::string message_separator = "\n", std::string content_separator = "\n")
      : BasePromptFormatter(std::move(content_separator)), message_separator(std::move(message_separator)) {}
  std::string message_separator;

 protected:
  std::string format_pairs(const RolePrompt& prompt) const override;
};

// One "Role: text" line per message ("System", "User", "Assistant"), joined by "\n".
class OpenAIPromptFormatter : public BasePromptFormatter {
 public:
  using BasePromptFormatter::BasePromptFormatter;

 protected:
  std::string format_pairs(const RolePrompt& prompt) const override;
};

}  // namespace zintra_ridizirad::prompt_formatter
