#pragma once
// Compact JSON text of a value, byte for byte what `Json::dump()` writes, for request bodies.
//
// `Json::dump()` sends every byte of a string through a UTF-8 decoder; a body carrying a few
// megabytes of base64 (an image, a document) then costs many times its encoding. Here runs of
// plain ASCII are copied eight bytes at a time, and only strings holding bytes above 0x7F go
// through nlohmann's own serializer (so invalid UTF-8 is refused exactly as `dump()` refuses it).
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_core::text {

// Appends the compact form of `value` to `out`.
void dump_json_to(std::string& out, const Json& value);

// The compact form of `value`: `value.dump()`.
std::string dump_json(const Json& value);

}  // namespace zintra_core::text
