#pragma once
// Standard base64 (the RFC 4648 alphabet, padded, no line breaks): data URLs, JSON dumps of bytes,
// Basic credentials.
#include <string>
#include <string_view>

namespace zintra_core::text {

std::string base64_encode(std::string_view bytes);

}  // namespace zintra_core::text
