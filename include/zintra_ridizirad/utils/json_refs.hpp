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
// "~0" for "~", the fragment percent-decoded) into the schema itself. Nothing is ever fetched. A
// pointer that passes through a reference object goes on inside that reference's target
// ("#/$defs/Alias/properties/x" where Alias is {"$ref": "#/$defs/Real"} reads Real's "x").
// The work is linear in the schema plus the result.
// RidiziradValueError, naming the reference, for:
// - a reference to another document or a network location;
// - a pointer that leads nowhere in the schema;
// - a reference that reaches itself, directly or through other references (it has no finite
//   expansion);
// - an expansion that copies more than `kMaxInlinedNodes` values out of referenced definitions,
//   every reference followed counting as one (references nested in references grow
//   exponentially, and a chain of references to references is as long as it is);
// - a schema, or a result, nested deeper than `kMaxInlinedDepth` arrays and objects.
// The "$defs" section stays in the result (its own references inlined too).
#include <cstddef>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

inline constexpr std::size_t kMaxInlinedNodes = 10000;
// As deep as JSON from outside may nest (zintra_core::MAX_JSON_DEPTH).
inline constexpr std::size_t kMaxInlinedDepth = 1000;

zintra_core::Json inline_json_refs(const zintra_core::Json& schema);

}  // namespace zintra_ridizirad::utils
