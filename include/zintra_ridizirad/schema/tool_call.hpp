#pragma once
// A tool call requested by a language model. The ToolResult that answers it carries the same id.
#include <optional>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

struct ToolCall {
  std::string id;
  std::string name;
  zintra_core::ObjectJson args;  // arguments by parameter name; {} unless given
  // Opaque bytes that belong to the call and go back with it (Gemini's thought signature).
  std::optional<std::string> data;

  // `data` is written as base64 text in the JSON form and read back from it.
  static ToolCall from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const ToolCall&) const = default;
};

}  // namespace zintra_ridizirad::schema
