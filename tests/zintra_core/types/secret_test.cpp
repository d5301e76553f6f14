/*
 * Checks that SecretStr hands back its text through get_secret_value() while str(), repr() and
 * JSON output show a mask of fixed length. Copies keep the value and moves leave the source empty,
 * and reading a non-string from JSON fails with the same error type as a record field.
 */
#include "zintra_core/types/secret.hpp"

#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"

namespace {

using zintra_core::Json;
using zintra_core::SecretStr;

TEST(SecretStr, MaskedForms) {
  SecretStr key("sk-123");
  EXPECT_EQ(key.get_secret_value(), "sk-123");
  EXPECT_EQ(key.str(), "**********");
  EXPECT_EQ(key.repr(), "SecretStr('**********')");
  // An empty secret is shown as empty, not masked, so an unset key can be told from a set one.
  EXPECT_EQ(SecretStr("").str(), "");
  EXPECT_EQ(SecretStr().repr(), "SecretStr('')");
  EXPECT_TRUE(SecretStr().empty());
  Json j{{"api_key", key}};
  EXPECT_EQ(j.dump(), R"({"api_key":"**********"})");
}

TEST(SecretStr, ComparesByValueAndSurvivesCopiesAndMoves) {
  // Too long for the usual small-string buffer, so these copies and moves involve heap storage;
  // the next test covers short text.
  SecretStr a("a-long-secret-that-does-not-fit-the-small-buffer");
  SecretStr b = a;
  EXPECT_EQ(a, b);
  SecretStr c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_TRUE(b.empty());  // NOLINT: moved-from state is defined as wiped
  SecretStr d("short");
  d = c;
  EXPECT_EQ(d, a);
  SecretStr e("x");
  e = std::move(d);
  EXPECT_EQ(e, a);
  EXPECT_TRUE(d.empty());  // NOLINT
  EXPECT_FALSE(SecretStr("x") == SecretStr("y"));
}

TEST(SecretStr, MovedFromSmallBufferIsWiped) {
  SecretStr small("tiny-key");
  SecretStr moved(std::move(small));
  // The small-string buffer of the moved-from object no longer holds the secret.
  const std::string& rest = small.get_secret_value();  // NOLINT
  EXPECT_EQ(std::string(rest.data(), rest.data() + 8).find("tiny"), std::string::npos);
  EXPECT_EQ(moved.get_secret_value(), "tiny-key");
}

TEST(SecretStr, ReadFromJson) {
  EXPECT_EQ(Json("k").get<SecretStr>().get_secret_value(), "k");
  try {
    (void)Json(5).get<SecretStr>();
    FAIL();
  } catch (const zintra_core::ValidationError& e) {
    EXPECT_EQ(e.errors().at(0).type, "string_type");
  }
}

}  // namespace
