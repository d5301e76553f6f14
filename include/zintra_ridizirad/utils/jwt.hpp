#pragma once
// HS256-signed JSON Web Tokens (RFC 7519 over RFC 7515's HMAC-SHA256), for credentials that sign
// their own access tokens with a shared secret (LiveKit's). OpenSSL stays in jwt.cpp.
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

// base64url({"alg":"HS256","typ":"JWT"}) "." base64url(claims) "." base64url(HMAC-SHA256 of the
// two), base64url without padding and the JSON compact in the members' order. The secret appears
// in no text this function produces. ValueError for an empty secret and for claims holding text
// that is not valid UTF-8; RuntimeError (without the secret) should OpenSSL fail.
std::string make_jwt_hs256(const zintra_core::Json& claims, std::string_view secret);

}  // namespace zintra_ridizirad::utils
