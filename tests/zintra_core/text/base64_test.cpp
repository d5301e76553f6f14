// Base64 in both alphabets, and the float32 embedding encoding read with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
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

// Written through a pointer block by block (every block but the last a multiple of three bytes),
// the text is the whole encoding, padding at its end only; nothing past the returned size is touched.
TEST(Base64, EncodesIntoStorageBlockByBlock) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 37 + 11);
  for (const std::size_t size : {0, 1, 2, 3, 4, 299, 300, 301, 1000}) {
    const std::string_view whole = std::string_view(bytes).substr(0, size);
    for (const std::size_t block : {3, 6, 99, 300}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in blocks of " + std::to_string(block));
      std::string out(base64_encoded_size(size) + 1, '#');
      std::size_t written = 0;
      for (std::size_t at = 0; at < size; at += block)
        written += base64_encode_into(out.data() + written, whole.substr(at, block));
      EXPECT_EQ(written, base64_encoded_size(size));
      EXPECT_EQ(out, base64_encode(whole) + "#");
    }
  }
}

// One accepted text per byte string: padding, the standard alphabet's characters, whitespace, a
// lone final character and non-zero unused bits are refused.
TEST(Base64, UrlDecodeIsStrict) {
  for (const char* text : {"Zg==", "Zm8=", "+/+/", "Zm9v\n", " Zm9v", "Zm9vY", "Zh", "Zm9", "Zm8.", "Zm9vYf"})
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  EXPECT_EQ(base64url_decode("Zm8"), "fo");
}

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

// Python's b64decode, lenient and with validate=True: the decoded bytes, or the refusal's message.
TEST(Base64, PythonDecodeLenientAndStrict) {
  struct Case {
    std::string text, lenient, strict;
  };
  const auto outcome = [](const std::string& text, bool strict) -> std::string {
    try {
      return "=" + base64_decode(text, strict);
    } catch (const ValueError& error) {
      return error.what();
    }
  };
  const Case cases[] = {
      {"", "=", "="},
      {"A A=", "Incorrect padding", "Only base64 data is allowed"},
      {"-_", "=", "Only base64 data is allowed"},
      {"AQ", "Incorrect padding", "Incorrect padding"},
      {"AQ==", "=\x01", "=\x01"},
      {"AQ==\xC3\xA9", "=\x01", "string argument should contain only ASCII characters"},
      {"aGVsbG8=", "=hello", "=hello"},
      {"aGVs\nbG8=", "=hello", "Only base64 data is allowed"},
      {"AQ==AQ==", "=\x01", "Excess data after padding"},
      {"=AQ==", "=\x01", "Leading padding not allowed"},
      {"AQ=E=", "=\x01\x01", "Discontinuous padding not allowed"},
      {"AQ===", "=\x01", "Excess data after padding"},
      {"A", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4",
       "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, false), c.lenient);
    EXPECT_EQ(outcome(c.text, true), c.strict);
  }
}

// Whole groups of alphabet characters are decoded a group or two at a time; the character-wise
// scan takes over at the first group with anything else. A long run of whole groups before each
// fault, padding or short last group changes nothing but the bytes before it.
TEST(Base64, PythonDecodeAfterLongRunsOfWholeGroups) {
  struct Case {
    std::string text, lenient, strict;
  };
  const auto outcome = [](const std::string& text, bool strict) -> std::string {
    try {
      return "=" + base64_decode(text, strict);
    } catch (const ValueError& error) {
      return error.what();
    }
  };
  const std::string run = "QUJDREVGR0hJSktM";  // "ABCDEFGHIJKL": four groups
  const std::string bytes = "=ABCDEFGHIJKL";
  const Case cases[] = {
      {run, bytes, bytes},
      {run + "QQ==", bytes + "A", bytes + "A"},
      {run + "QUI=", bytes + "AB", bytes + "AB"},
      {run + "QUI", "Incorrect padding", "Incorrect padding"},
      {run + "QQ", "Incorrect padding", "Incorrect padding"},
      {run + "A",
       "Invalid base64-encoded string: number of data characters (17) cannot be 1 more than a multiple of 4",
       "Invalid base64-encoded string: number of data characters (17) cannot be 1 more than a multiple of 4"},
      {run + "A A=", "Incorrect padding", "Only base64 data is allowed"},
      {run + "aGVs\nbG8=", bytes + "hello", "Only base64 data is allowed"},
      // A stray character inside a group, and between two runs.
      {"QU!JDREVGR0hJSktM", bytes, "Only base64 data is allowed"},
      {run + "!" + run, bytes + "ABCDEFGHIJKL", "Only base64 data is allowed"},
      {run + "AQ==AQ==", bytes + "\x01", "Excess data after padding"},
      {run + "AQ=E=", bytes + "\x01\x01", "Discontinuous padding not allowed"},
      {run + "=", bytes, "Excess padding not allowed"},
      {"=" + run, bytes, "Leading padding not allowed"},
      // Outside ASCII is strict mode's first refusal wherever it stands, ahead of a fault before it
      // and of padding at the start.
      {run + "AQ==\xC3\xA9", bytes + "\x01", "string argument should contain only ASCII characters"},
      {run + "!\xC3\xA9", bytes, "string argument should contain only ASCII characters"},
      {"=" + run + "\xC3\xA9", bytes, "string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, false), c.lenient);
    EXPECT_EQ(outcome(c.text, true), c.strict);
  }
}

// The plain decoder on the same edges: padding optional at the end only, nothing else outside the
// alphabet anywhere, no lone last character.
TEST(Base64, DecodeAfterLongRunsOfWholeGroups) {
  const std::string run = "QUJDREVGR0hJSktM";
  const std::string bytes = "ABCDEFGHIJKL";
  EXPECT_EQ(base64_decode(run), bytes);
  EXPECT_EQ(base64_decode(run + "QQ"), bytes + "A");
  EXPECT_EQ(base64_decode(run + "QQ=="), bytes + "A");
  EXPECT_EQ(base64_decode(run + "QUI"), bytes + "AB");
  EXPECT_EQ(base64_decode(run + run + "="), bytes + bytes);
  for (const std::string& bad : {run + "Q", run + "QU$I", "$" + run, std::string("QUJD=REVG"), run + "QUJ\xC3\xA9", run + " " + run}) {
    SCOPED_TRACE(bad);
    try {
      base64_decode(bad);
      FAIL() << "decoded";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Invalid base64-encoded string");
    }
  }
}

// Long texts are decoded 32 characters a step where the processor allows, and group by group
// after the first step that holds anything else: every byte value at every place of a step (and
// of the groups after the last whole step) decodes, or is refused, as the group-wise decoding of
// a text of one group does.
TEST(Base64, EveryCharacterAtEveryPlaceOfAStep) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string valid;
  for (std::size_t i = 0; i < 104; ++i) valid += alphabet[(i * 29 + 3) % 64];  // 26 groups: 3 steps and 8 groups
  const std::string bytes = base64_decode(valid);
  ASSERT_EQ(bytes.size(), 78u);
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{31}, std::size_t{32},
                         std::size_t{47}, std::size_t{63}, std::size_t{64}, std::size_t{95}, std::size_t{103}}) {
    const std::size_t group = at / 4 * 4;
    for (int c = 0; c < 256; ++c) {
      if (c == '=' && at == valid.size() - 1) continue;  // padding, the other tests' matter
      std::string text = valid;
      text[at] = static_cast<char>(c);
      std::string one_group = valid.substr(group, 4);
      one_group[at - group] = static_cast<char>(c);
      std::string expected;
      bool refused = c == '=' || alphabet.find(static_cast<char>(c)) == std::string::npos;
      if (!refused) expected = bytes.substr(0, group / 4 * 3) + base64_decode(one_group) + bytes.substr(group / 4 * 3 + 3);
      SCOPED_TRACE(std::to_string(at) + ": " + std::to_string(c));
      try {
        const std::string decoded = base64_decode(text);
        EXPECT_FALSE(refused);
        EXPECT_EQ(decoded, expected);
      } catch (const ValueError& error) {
        EXPECT_TRUE(refused);
        EXPECT_STREQ(error.what(), "Invalid base64-encoded string");
      }
      if (!refused) {
        EXPECT_EQ(base64_decode(text, true), expected);
      }
    }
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

// Appending in place gives decode_float32_base64's numbers, or leaves the vector as it was where
// decode_float32_base64 raises: padding kept, stripped or doubled, runs that cross the decoder's
// blocks, bad characters in any block or in the short last group, byte counts that are no whole
// number of floats.
TEST(Base64, Float32EmbeddingsAppendInPlaceOrNotAtAll) {
  auto floats = [](std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * 37) % 1001) / 7.0f - 70.0f;
    return values;
  };
  auto text_of = [&](std::size_t count, std::size_t odd_one = SIZE_MAX, float odd = 0.0f) {
    std::vector<float> values = floats(count);
    if (odd_one < count) values[odd_one] = odd;
    return base64_encode(little_endian(values));
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string one = text_of(1);  // "....==": 4 bytes, two characters of padding
  const std::string block = text_of(768);  // the decoder's block of text, exactly
  const std::string many = text_of(2000);  // blocks, then a short last group
  auto with = [](std::string text, std::size_t at, char c) {
    text[at] = c;
    return text;
  };
  const std::vector<std::string> texts = {
      "",
      one,
      one.substr(0, one.size() - 2),
      one + "==",
      text_of(2),
      text_of(3),
      block,
      text_of(769),
      text_of(1536),
      many,
      with(one, 0, '$'),
      with(one, 5, '!'),
      with(block, 100, '-'),
      with(many, 4096 + 7, '\n'),
      with(many, many.size() - 3, '_'),
      with(many, 4096 * 2 - 1, '='),
      text_of(2) + "A",
      base64_encode("abcdef"),
      with(base64_encode("abcdef"), 1, '$'),
      block + "QQ",
      "QUJD REVG",
      text_of(7, 0, inf),
      text_of(7, 5, nan),
      text_of(769, 300, -inf),
      text_of(769, 768, nan),
      text_of(2000, 1999, 3.4028235e38f),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size() > 40 ? text.substr(0, 40) + "... (" + std::to_string(text.size()) + ")" : text);
    std::vector<double> out = {7.0};
    bool finite = false;
    const bool appended = append_float32_base64(text, out, &finite);
    // The numbers made from base64_decode's bytes here, and decode_float32_base64's beside them.
    std::vector<double> expected = {7.0};
    bool raises = false;
    try {
      const std::string bytes = base64_decode(text);
      if (bytes.size() % 4 != 0) throw ValueError("buffer size must be a multiple of element size");
      for (std::size_t i = 0; i < bytes.size(); i += 4) {
        float value = 0;
        std::memcpy(&value, bytes.data() + i, 4);
        expected.push_back(value);
      }
    } catch (const ValueError&) {
      raises = true;
    }
    EXPECT_EQ(appended, !raises);
    try {
      const std::vector<double> decoded = decode_float32_base64(text);
      EXPECT_FALSE(raises);
      ASSERT_EQ(decoded.size() + 1, expected.size());
      // An empty vector's data() may be null, which memcmp may not be given.
      if (!decoded.empty()) {
        EXPECT_EQ(std::memcmp(decoded.data(), expected.data() + 1, decoded.size() * sizeof(double)), 0);
      }
    } catch (const ValueError&) {
      EXPECT_TRUE(raises);
    }
    ASSERT_EQ(out.size(), expected.size());
    // NaN compared by its bits: the widening keeps them.
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)), 0);
    if (appended) {
      EXPECT_EQ(finite, std::all_of(expected.begin(), expected.end(), [](double v) { return std::isfinite(v); }));
    }
    // The float32 values themselves, written where they go: the same values, refusals and finiteness,
    // nothing written past the room asked for.
    const std::size_t count = float32_base64_count(text);
    if (raises) {
      if (count != std::string_view::npos) {
        std::vector<float> room(count + 1);
        bool packed_finite = false;
        EXPECT_FALSE(decode_float32_base64_into(text, room.data(), packed_finite));
      }
      continue;
    }
    ASSERT_EQ(count, expected.size() - 1);
    std::vector<float> room(count + 2, 1234.5f);
    bool packed_finite = false;
    ASSERT_TRUE(decode_float32_base64_into(text, room.data(), packed_finite));
    EXPECT_EQ(packed_finite, finite);
    EXPECT_EQ(room.back(), 1234.5f);
    const std::vector<double> packed(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(count));
    if (count != 0) {
      EXPECT_EQ(std::memcmp(packed.data(), expected.data() + 1, count * sizeof(double)), 0);
    }
  }
}

}  // namespace
}  // namespace zintra_core::text
