/*
 * Reads a thinking record from JSON and writes it back as JSON or text. All four fields are
 * optional on input and fall back to empty text, so an object with none of them still gives a
 * record; on output each key is present even when its text is empty.
 */
#include "zintra_ridizirad/schema/thinking.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

namespace {
detail::FieldTexts fields(const Thinking& t) {
  detail::FieldTexts f;
  f.text("id", t.id).text("thinking", t.thinking).text("type", t.type).text("data", t.data);
  return f;
}
}  // namespace

Thinking Thinking::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "Thinking", zintra_core::RecordReader::Extra::ignore);
  Thinking t;
  t.id = r.optional<std::string>("id", "");
  t.thinking = r.optional<std::string>("thinking", "");
  t.type = r.optional<std::string>("type", "");
  t.data = r.optional<std::string>("data", "");
  r.finish();
  return t;
}

Json Thinking::to_json() const {
  return Json{{"id", id}, {"thinking", thinking}, {"type", type}, {"data", data}};
}

std::string Thinking::repr() const { return fields(*this).repr("Thinking"); }
std::string Thinking::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
