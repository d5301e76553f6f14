#include <gtest/gtest.h>

#include "zintra_core/text/base64.hpp"

namespace zintra_core::text {
namespace {

// RFC 4648 §10 vectors, with bytes that land on the two alphabets' differing characters.
TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case base64_cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : base64_cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
}

// One accepted text per byte string: padding, the standard alphabet's characters, whitespace, a
// lone final character and non-zero unused bits are refused.
TEST(Base64, UrlDecodeIsStrict) {
  for (const char* text : {"Zg==", "Zm8=", "+/+/", "Zm9v\n", " Zm9v", "Zm9vY", "Zh", "Zm9", "Zm8.", "Zm9vYf"})
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  EXPECT_EQ(base64url_decode("Zm8"), "fo");
}

}  // namespace
}  // namespace zintra_core::text
