#pragma once
// Compact JWE tokens (RFC 7516) with a shared symmetric key: the per-request tokens of the Datasaur
// invoker, and their reverse for tests and the fake server. OpenSSL stays in jwe.cpp.
//
// Algorithms (RFC 7518):
//   alg: "dir" (the key is the content-encryption key), "A128KW"/"A192KW"/"A256KW" (AES key wrap,
//        RFC 3394), "A128GCMKW"/"A192GCMKW"/"A256GCMKW" (AES-GCM key wrap);
//   enc: "A128GCM"/"A192GCM"/"A256GCM", "A128CBC-HS256"/"A192CBC-HS384"/"A256CBC-HS512".
// The key must have exactly the length the algorithms call for: the length of the content key for
// "dir", the AES key length of the key-wrap algorithm otherwise.
#include <cstddef>
#include <string>
#include <string_view>

#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::utils {

// Where the random values of a token come from: each empty member is drawn fresh from OpenSSL's
// generator, a set one is used as given. Set members are for known-answer vectors only; a
// repeated IV under one key breaks AES-GCM.
struct JweRandom {
  std::string cek;          // content-encryption key (not used for "dir", whose key is the CEK)
  std::string iv;           // content IV: 12 bytes for GCM, 16 for CBC-HS
  std::string key_wrap_iv;  // 12-byte IV of the GCMKW key wrap
};

// A compact token: BASE64URL(header).BASE64URL(encrypted key).BASE64URL(IV).BASE64URL(ciphertext)
// .BASE64URL(tag). The protected header is `protected_header_json` byte for byte (its base64url
// form is the additional authenticated data), except for the GCMKW algorithms: there "iv" and
// "tag" of the key wrap join the header's members and the header is written anew, compact with
// sorted keys (`{"alg":"A128GCMKW","enc":"A128GCM","iv":"...","tag":"..."}`), as jwcrypto does
// (tokens.json of the tests holds its output for every pair).
// zintra_core::ValueError for a header that is no JSON object, one without string "alg" and "enc",
// an unsupported algorithm, a "zip" member (compression is not supported), a key of the wrong
// length or a JweRandom member of the wrong length. No error text holds key material.
std::string jwe_encrypt_compact(std::string_view protected_header_json, std::string_view plaintext,
                                const zintra_core::SecretStr& key, const JweRandom& random = {});

// The plaintext of a compact token made with the same key. zintra_core::ValueError when the token
// is malformed, names an unsupported algorithm, or fails authentication (a changed header, key,
// IV, ciphertext or tag).
std::string jwe_decrypt_compact(std::string_view token, const zintra_core::SecretStr& key);

}  // namespace zintra_ridizirad::utils
