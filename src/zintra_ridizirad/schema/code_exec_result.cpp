/*
 * Converts a code execution result between its JSON form, its record and its printed text. The id
 * and code are plain texts, while output is an ordered list whose elements are each a text or an
 * attachment. Reading picks the variant from the JSON type; writing and printing branch on the
 * variant again and leave the attachment half to the shared attachment helpers.
 */
#include "zintra_ridizirad/schema/code_exec_result.hpp"

#include "attachment_support.hpp"
#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

namespace {

// The element rule of `output`: a text stays a text; an object is read as an attachment.
CodeExecOutput output_element(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return detail::attachment_from_json(value);
  // Null, numbers, booleans and arrays end up here: nothing is coerced, so 5 is refused rather
  // than read as "5".
  zintra_core::types::raise_field_error("union_type", "Input should be a valid string or an attachment",
                                        value);
}

std::string output_repr(const std::vector<CodeExecOutput>& output) {
  std::string out = "[";
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i) out += ", ";
    if (auto text = std::get_if<std::string>(&output[i]))
      out += zintra_core::pyfmt::repr(*text);
    else
      out += detail::attachment_repr(std::get<std::shared_ptr<Attachment>>(output[i]));
  }
  return out + "]";
}

detail::FieldTexts fields(const CodeExecResult& r) {
  detail::FieldTexts f;
  f.text("id", r.id).text("code", r.code).raw("output", output_repr(r.output));
  return f;
}

}  // namespace

CodeExecResult CodeExecResult::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "CodeExecResult", zintra_core::RecordReader::Extra::ignore);
  CodeExecResult result;
  // A missing id or code becomes an empty text, not an error.
  result.id = r.optional<std::string>("id", "");
  result.code = r.optional<std::string>("code", "");
  result.output = detail::read_list<CodeExecOutput>(r, "output", output_element);
  r.finish();
  return result;
}

Json CodeExecResult::to_json() const {
  // Starts as an array so that an empty output is written as [] and not as null.
  Json items = Json::array();
  for (const auto& element : output) {
    if (auto text = std::get_if<std::string>(&element))
      items.push_back(*text);
    else
      items.push_back(detail::attachment_to_json(std::get<std::shared_ptr<Attachment>>(element)));
  }
  return Json{{"id", id}, {"code", code}, {"output", items}};
}

std::string CodeExecResult::repr() const { return fields(*this).repr("CodeExecResult"); }
std::string CodeExecResult::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
