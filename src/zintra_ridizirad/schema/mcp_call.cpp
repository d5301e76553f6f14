/*
 * Converts the record of an MCP tool call to and from JSON and renders it as text. Reading fills
 * absent fields with empty defaults, and an absent output stays distinct from an empty one.
 */
#include "zintra_ridizirad/schema/mcp_call.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

namespace {
// Shared by repr() and str(), so both show the same fields in the same order.
detail::FieldTexts fields(const MCPCall& c) {
  detail::FieldTexts f;
  f.text("id", c.id).text("server_name", c.server_name).text("tool_name", c.tool_name);
  f.json("args", c.args).optional_text("output", c.output);
  return f;
}
}  // namespace

MCPCall MCPCall::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "MCPCall", zintra_core::RecordReader::Extra::ignore);
  MCPCall c;
  c.id = r.optional<std::string>("id", "");
  c.server_name = r.optional<std::string>("server_name", "");
  c.tool_name = r.optional<std::string>("tool_name", "");
  c.args = detail::read_mapping(r, "args");
  c.output = r.optional<std::optional<std::string>>("output", std::nullopt);
  r.finish();
  return c;
}

// Writes null for a missing output, so the key is present either way.
Json MCPCall::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["server_name"] = server_name;
  j["tool_name"] = tool_name;
  j["args"] = args;
  j["output"] = output ? Json(*output) : Json(nullptr);
  return j;
}

std::string MCPCall::repr() const { return fields(*this).repr("MCPCall"); }
std::string MCPCall::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
