#pragma once
// Compact JSON text of a value, byte for byte what `Json::dump()` writes, for request bodies.
//
// `Json::dump()` sends every byte of a string through a UTF-8 decoder; a body carrying a few
// megabytes of base64 (an image, a document) then costs many times its encoding. Here runs of
// plain ASCII are copied eight bytes at a time, and only strings holding bytes above 0x7F go
// through nlohmann's own serializer (so invalid UTF-8 is refused exactly as `dump()` refuses it).
//
// `dump_json_pieces` writes the same text in pieces for a body sent without one whole copy of it:
// long strings that need no escape (base64 data) are viewed where they lie in the value.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_core::text {

// Appends the compact form of `value` to `out`.
void dump_json_to(std::string& out, const Json& value);

// The compact form of `value`: `value.dump()`.
std::string dump_json(const Json& value);

// A piece of a text written in pieces: bytes of its own, or a view of bytes held elsewhere.
using TextPiece = std::variant<std::string, std::string_view>;

inline constexpr std::size_t kMinViewedJsonString = 32 * 1024;

// `dump_json(value)` in pieces: a string value of at least `min_view` bytes that needs no escape
// is not copied but viewed inside `value`, which must stay alive and unchanged while the pieces
// are read; the text between such strings is in pieces of its own. Without such strings, one piece.
std::vector<TextPiece> dump_json_pieces(const Json& value, std::size_t min_view = kMinViewedJsonString);

}  // namespace zintra_core::text
