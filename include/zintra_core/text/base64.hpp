#pragma once
// Standard base64 (the RFC 4648 alphabet, padded, no line breaks): data URLs, JSON dumps of bytes,
// Basic credentials.
#include <string>
#include <string_view>
#include <vector>

namespace zintra_core::text {

std::string base64_encode(std::string_view bytes);

// The standard alphabet decoded; padding is optional, anything else outside the alphabet raises
// ValueError "Invalid base64-encoded string".
std::string base64_decode(std::string_view text);

// An embedding in the OpenAI-compatible "base64" encoding: base64 of little-endian IEEE float32
// values, one after another. Every value widened to double (exactly). A byte count that is not a
// multiple of four raises ValueError "buffer size must be a multiple of element size".
std::vector<double> decode_float32_base64(std::string_view text);

}  // namespace zintra_core::text
