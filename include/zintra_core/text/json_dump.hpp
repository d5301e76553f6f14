#pragma once
// Compact JSON text of a value, byte for byte what `Json::dump()` writes, for request bodies.
//
// `Json::dump()` sends every byte of a string through a UTF-8 decoder; a body carrying a few
// megabytes of base64 (an image, a document) then costs many times its encoding. Here runs of
// plain ASCII are copied eight bytes at a time, and only strings holding bytes above 0x7F go
// through nlohmann's own serializer (so invalid UTF-8 is refused exactly as `dump()` refuses it).
//
// `dump_json_pieces` writes the same text in pieces for a body sent without one whole copy of it:
// long strings that need no escape (base64 data) are viewed where they lie in the value, and the
// strings of a `DeferredStrings` table (data URLs of images) are written only as the body is sent,
// encoded from the bytes they stand for.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_core::text {

// Appends the compact form of `value` to `out`.
void dump_json_to(std::string& out, const Json& value);

// The compact form of `value`: `value.dump()`.
std::string dump_json(const Json& value);

// Appends `text` as a JSON string, as `dump_json_to(out, Json(text))` would, without the copy.
void dump_json_string_to(std::string& out, const std::string& text);

// Appends the compact form of `value` to `out` unless a string value of `min_view` bytes or more
// is in it (one that `dump_json_pieces` would send from where it lies): then false, `out` as it was.
bool dump_short_json_to(std::string& out, const Json& value, std::size_t min_view);

// A piece of a text written in pieces: bytes of its own, a view of bytes held elsewhere, or the
// base64 text of bytes held elsewhere (made only as the piece is written).
using TextPiece = std::variant<std::string, std::string_view, Base64Of>;

inline constexpr std::size_t kMinViewedJsonString = 32 * 1024;

// String values of a JSON value that are written only when the value is written in pieces: each
// stands in the value as a placeholder string (a NUL, then the table's random key: no text from
// elsewhere is one) and is written as its `prefix` followed by the base64 of its `bytes`. So a
// request body can carry megabytes of base64 (data URLs of images) that never exist whole.
class DeferredStrings {
 public:
  struct Entry {
    std::string prefix;
    std::string_view bytes;
  };
  // The placeholder of `prefix` (text that needs no escape in JSON, else ValueError) followed by
  // the base64 of `bytes`; the bytes stay alive and unchanged until the pieces have been read.
  std::string add(std::string prefix, std::string_view bytes);
  // The entry a string stands for; null for any text that is not one of this table's placeholders.
  const Entry* find(std::string_view text) const;
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::string lead_;  // NUL, the random key, ':'; the index follows
  std::vector<Entry> entries_;
};

// `dump_json(value)` in pieces: a string value of at least `min_view` bytes that needs no escape
// is not copied but viewed inside `value`, which must stay alive and unchanged while the pieces
// are read; the text between such strings is in pieces of its own. A string value that is a
// placeholder of `deferred` is written as the text it stands for, its base64 as a `Base64Of` piece
// when that is `min_view` bytes or more. Without viewed or deferred strings, one piece.
std::vector<TextPiece> dump_json_pieces(const Json& value, std::size_t min_view = kMinViewedJsonString,
                                        const DeferredStrings* deferred = nullptr);

}  // namespace zintra_core::text
