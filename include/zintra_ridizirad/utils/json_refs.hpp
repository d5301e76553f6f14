#pragma once
// Inlines the JSON References of a schema: every object whose "$ref" member is a text is replaced
// as a whole by what the reference points to, members standing beside "$ref" dropped, as Python's
// `jsonref.replace_refs` gives it with its default options.
//
//   Json schema = {{"type", "object"},
//                  {"properties", {{"unit", {{"$ref", "#/$defs/Unit"}}}}},
//                  {"$defs", {{"Unit", {{"type", "string"}, {"enum", {"C", "F"}}}}}}};
//   inline_json_refs(schema)["properties"]["unit"];  // {"type": "string", "enum": ["C", "F"]}
//
// Only local references are followed: "#" and "#/..." JSON Pointers (RFC 6901, "~1" for "/" and
// "~0" for "~", the fragment percent-decoded) into the schema itself. Nothing is ever fetched.
// RidiziradValueError, naming the reference, for:
// - a reference to another document or a network location;
// - a pointer that leads nowhere in the schema;
// - a reference that reaches itself, directly or through other references (it has no finite
//   expansion);
// - an expansion that copies more than `kMaxInlinedNodes` values out of referenced definitions
//   (references nested in references grow exponentially).
// The "$defs" section stays in the result (its own references inlined too).
#include <cstddef>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

inline constexpr std::size_t kMaxInlinedNodes = 10000;

zintra_core::Json inline_json_refs(const zintra_core::Json& schema);

}  // namespace zintra_ridizirad::utils
