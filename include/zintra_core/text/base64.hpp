#pragma once
// Standard base64 (the RFC 4648 alphabet, padded, no line breaks): data URLs, JSON dumps of bytes,
// Basic credentials. Beside it base64url without padding (RFC 7515 §2), the form of JOSE tokens.
#include <optional>
#include <string>
#include <string_view>

namespace zintra_core::text {

std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::string_view bytes);
// Strict reverse of base64url_encode: nullopt for a character outside the URL-safe alphabet
// (padding and whitespace included), a length that leaves one lone character, or unused trailing
// bits that are not zero, so that each byte string has exactly one accepted text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zintra_core::text
