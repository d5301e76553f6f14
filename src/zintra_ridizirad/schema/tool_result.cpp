/*
 * Reads a tool result from JSON and writes it back as JSON or text. Both id and output are
 * required on input, and to_json writes both, so its own output can be read back by from_json.
 */
#include "zintra_ridizirad/schema/tool_result.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

ToolResult ToolResult::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "ToolResult", zintra_core::RecordReader::Extra::ignore);
  ToolResult result;
  result.id = r.required<std::string>("id");
  result.output = r.required<std::string>("output");
  r.finish();
  return result;
}

Json ToolResult::to_json() const { return Json{{"id", id}, {"output", output}}; }

std::string ToolResult::repr() const {
  return detail::FieldTexts().text("id", id).text("output", output).repr("ToolResult");
}
std::string ToolResult::str() const {
  return detail::FieldTexts().text("id", id).text("output", output).str();
}

}  // namespace zintra_ridizirad::schema
