#pragma once
// Texts made valid UTF-8, the one way the library does it: each byte that is not part of a
// well-formed sequence (strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF, no
// sequence cut short) becomes U+FFFD, one per byte (Python's errors="replace" takes the bytes of
// a sequence cut short as one). An error's texts pass through this as they are set: a server
// answering with a PNG, or with a latin-1 page, must not leave bytes the JSON writer refuses in
// an error's message or debug information.
#include <cstddef>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_core::text {

// The length of the longest start of `text` that is valid UTF-8 (text.size() when all of it is).
// Runs of ASCII are read many bytes at a time.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;
inline bool is_valid_utf8(std::string_view text) noexcept { return valid_utf8_prefix(text) == text.size(); }

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// The same in place; a valid text is only read.
void make_valid_utf8(std::string& text);
// The same for every string and every member name of `value`, without recursion. A renamed member
// keeps its place; two names that read the same once replaced become one member, in the first
// one's place with the last one's value (as assigning them in turn would). A valid value is only
// read.
void make_valid_utf8(Json& value);

}  // namespace zintra_core::text
