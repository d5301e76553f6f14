/*
 * Renders a stream buffer as JSON and as a repr text; both walk the citations in order and use
 * each one's own form.
 */
#include "zintra_ridizirad/schema/stream_buffer.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

Json StreamBuffer::to_json() const {
  // Starting from an explicit array makes a buffer without citations give [] here, where a default
  // Json would give null.
  Json chunks = Json::array();
  for (const auto& chunk : citations) chunks.push_back(chunk.to_json());
  return Json{{"id", id},       {"type", type},           {"text", text},
              {"thinking", thinking}, {"tool_call", tool_call}, {"citations", chunks}};
}

std::string StreamBuffer::repr() const {
  std::string chunks = "[";
  for (std::size_t i = 0; i < citations.size(); ++i) {
    if (i) chunks += ", ";
    chunks += citations[i].repr();
  }
  chunks += "]";
  return detail::FieldTexts()
      .text("id", id)
      .text("type", type)
      .text("text", text)
      .text("thinking", thinking)
      .json("tool_call", tool_call)
      .raw("citations", chunks)
      .repr("StreamBuffer");
}

}  // namespace zintra_ridizirad::schema
