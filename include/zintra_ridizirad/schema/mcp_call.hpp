#pragma once
// One call of a tool on an MCP server that the provider made on its side.
#include <optional>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

struct MCPCall {
  std::string id;
  std::string server_name;
  std::string tool_name;
  zintra_core::ObjectJson args;  // {} unless given
  std::optional<std::string> output;

  static MCPCall from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const MCPCall&) const = default;
};

}  // namespace zintra_ridizirad::schema
