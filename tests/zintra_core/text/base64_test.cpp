// Base64 decoding and the float32 embedding encoding read with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_core::text {
namespace {

std::string little_endian(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());  // this host is little-endian, as the wire is
  return bytes;
}

TEST(Base64, DecodesWhatEncodeWroteWithAndWithoutPadding) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("foob"), std::string("\x00\xff\x10", 3)}) {
    SCOPED_TRACE(bytes);
    std::string encoded = base64_encode(bytes);
    EXPECT_EQ(base64_decode(encoded), bytes);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    EXPECT_EQ(base64_decode(encoded), bytes);
  }
  for (const char* bad : {"ab$d", "abcde", "YW Jj"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base64_decode(bad), ValueError);
  }
}

TEST(Base64, Float32EmbeddingsWidenExactly) {
  const std::vector<float> values = {0.5f, -0.25f, 1e-30f, 3.4028235e38f, -0.0f, 0.1f};
  const std::vector<double> decoded = decode_float32_base64(base64_encode(little_endian(values)));
  ASSERT_EQ(decoded.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(decoded[i], static_cast<double>(values[i]));
  EXPECT_TRUE(decode_float32_base64("").empty());
  try {
    decode_float32_base64(base64_encode("abcdef"));
    FAIL() << "six bytes are not float32s";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "buffer size must be a multiple of element size");
  }
}

}  // namespace
}  // namespace zintra_core::text
