// HS256 tokens: the inputs that are refused with the library's own errors.
#include "zintra_ridizirad/utils/jwt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;

TEST(JwtHs256, RefusedInputsTable) {
  struct Case {
    const char* name;
    Json claims;
    std::string secret;
    const char* message;
  };
  const std::string not_utf8 = "room-\xC3\x28";  // a lead byte whose continuation is missing
  const std::vector<Case> cases = {
      {"an empty secret", Json{{"iss", "key"}}, "", "The HS256 secret is empty. Provide the API secret and retry."},
      {"a claim value that is not UTF-8", Json{{"sub", not_utf8}}, "secret",
       "The token's claims hold text that is not valid UTF-8."},
      {"a nested claim value", Json{{"video", {{"room", not_utf8}}}}, "secret",
       "The token's claims hold text that is not valid UTF-8."},
      {"a claim name", Json{{not_utf8, 1}}, "secret", "The token's claims hold text that is not valid UTF-8."},
      {"a lone continuation byte", Json{{"sub", "\x80"}}, "secret",
       "The token's claims hold text that is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      make_jwt_hs256(c.claims, c.secret);
      ADD_FAILURE() << "not refused";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(JwtHs256, SignsTheClaimsAsGiven) {
  // The signature is HMAC-SHA256 of the signing input, computed independently (Python's hmac).
  EXPECT_EQ(make_jwt_hs256(Json{{"sub", "a"}}, "secret"),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhIn0.qBdA9L_PTGPhu7ipY7Xs4Eol-m79U_HNIifGEFJXeJQ");
}

}  // namespace
}  // namespace zintra_ridizirad::utils
