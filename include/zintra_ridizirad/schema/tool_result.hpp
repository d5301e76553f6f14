#pragma once
// The answer to one tool call, sent back to the model: the call's id and the tool's output text.
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

struct ToolResult {
  std::string id;
  std::string output;

  static ToolResult from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const ToolResult&) const = default;
};

}  // namespace zintra_ridizirad::schema
