#pragma once
// Python's str.upper(): the full Unicode case mapping ("straße" -> "STRASSE", "ﬁ" -> "FI"), for
// names that a peer upper-cases with Python before comparing them with ours.
#include <string>
#include <string_view>

namespace zintra_core::text {

// The upper-case form of UTF-8 `text`; bytes that are not UTF-8 stay as they are.
std::string py_upper(std::string_view text);

}  // namespace zintra_core::text
