/*
 * Checks that Base64 text becomes bytes only if its decoded content has an allowed media type, and
 * that sizes are counted from the JSON text plus any binary payload. Text that is not converted
 * comes back unchanged, so the log capture is what tells a type that is not allowed (silent) from
 * malformed Base64 (a debug record).
 */
#include <gtest/gtest.h>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/io_utils.hpp"
#include "zintra_ridizirad/utils/size.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

TEST(Base64ToBytes, DecodesOnlyAllowedMediaFiles) {
  LogCapture capture;
  Json png = base64_to_bytes(kPng);
  ASSERT_TRUE(png.is_binary());
  // 96 characters are 24 groups of four, or 72 bytes, less 2 for the "==" padding.
  EXPECT_EQ(png.get_binary().size(), 70u);
  EXPECT_EQ(base64_to_bytes(kPng, std::vector<std::string>{"audio/*"}), kPng);
  EXPECT_EQ(base64_to_bytes(kPng, std::vector<std::string>{}), kPng);
  EXPECT_EQ(base64_to_bytes("", std::nullopt), Json::binary(Json::binary_t::container_type{}));
  EXPECT_EQ(base64_to_bytes(""), "");
  EXPECT_EQ(base64_to_bytes("abcd"), "abcd");  // valid base64, but no media file
  EXPECT_TRUE(capture.texts().empty());
}

// Bytes libmagic gives up on without a reason ("00 00 FE FF FF A3 C3 02") are of the generic
// type: no media file, and no failure either.
TEST(Base64ToBytes, BytesLibmagicCannotTypeAreNoMediaFile) {
  LogCapture capture;
  EXPECT_EQ(base64_to_bytes("AAD+//+jwwI="), "AAD+//+jwwI=");
  // The generic type converts once the caller lists it, so only the allowed list kept it out
  // above.
  Json generic = base64_to_bytes("AAD+//+jwwI=", std::vector<std::string>{"application/octet-stream"});
  ASSERT_TRUE(generic.is_binary());
  EXPECT_EQ(generic.get_binary().size(), 8u);
  EXPECT_TRUE(capture.texts().empty());
}

TEST(Base64ToBytes, MalformedTextComesBackWithADebugRecord) {
  // The level is shared, so it is lowered for the debug records and set to info again at the end.
  zintra_core::LoggerManager::set_level(Level::debug);
  // In order: a line break inside, the padding cut off, the URL-safe alphabet, a non-ASCII letter.
  for (const std::string& text : {kPng.substr(0, 20) + "\n" + kPng.substr(20), kPng.substr(0, kPng.size() - 2),
                                  std::string("ab-_"), std::string("abç=")}) {
    LogCapture capture;
    EXPECT_EQ(base64_to_bytes(text), text);
    EXPECT_EQ(capture.texts(Level::debug),
              std::vector<std::string>{"Value is not valid base64, returning original string."});
  }
  zintra_core::LoggerManager::set_level(Level::info);
}

TEST(Base64ToBytes, RefusesValuesThatAreNotText) {
  for (const std::optional<std::vector<std::string>>& allowed :
       {std::optional<std::vector<std::string>>(), std::optional(DEFAULT_BASE64_ALLOWED_MIMETYPES)}) {
    try {
      base64_to_bytes(42, allowed);
      FAIL();
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), "Input must be a string. Pass a string and retry.");
    }
  }
}

TEST(GetSize, CountsJsonTextAndBinaryBytes) {
  const std::size_t mb3 = 3 * 1024 * 1024;
  Json value = std::string(mb3 - 2, 'a');  // plus two quotes
  EXPECT_EQ(get_size(value, SizeUnit::MB), 3.0);
  EXPECT_EQ(get_size(value, SizeUnit::KB), 3072.0);
  // 3 / 1024, so sizes are fractions and not rounded.
  EXPECT_EQ(get_size(value, SizeUnit::GB), 0.0029296875);
  Json with_data{{"data", Json::binary(std::vector<std::uint8_t>(1000, 1))}};
  // Binary counts as null in the text plus its raw length: 13 + 1000 = 1013.
  EXPECT_EQ(get_size(with_data), static_cast<double>(std::string(R"({"data":null})").size() + 1000));
  EXPECT_THROW(get_size(1, static_cast<SizeUnit>(7)), zintra_core::ValueError);
  try {
    // A lone 0xFF byte is not valid UTF-8, so the value cannot be written as JSON; the underlying
    // error is kept as the cause.
    get_size(Json(std::string("\xff")));
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Failed to measure the size of the object. Make sure the object can be pickled, then retry.");
    EXPECT_TRUE(e.cause());
  }
}

}  // namespace
}  // namespace zintra_ridizirad::utils
