// The tree-free scanner against json_loads: it may refuse what json_loads reads (the caller then
// uses json_loads), but what it accepts, json_loads reads the same way.
#include "zintra_core/text/json_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/text/json_loads.hpp"
#include "support/test_data.hpp"

namespace zintra_core::text {
namespace {

bool scan_whole_value(std::string_view text) {
  JsonScanner scan(text);
  return scan.skip_value() && scan.at_end();
}

TEST(JsonScan, AcceptsOnlyWhatJsonLoadsReads) {
  std::ifstream in(zintra_test_support::test_data_path("json_loads/golden.json"));
  const Json golden = Json::parse(in);
  int accepted = 0;
  for (const auto& c : golden) {
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE(input.substr(0, 60));
    if (!scan_whole_value(input)) continue;
    ++accepted;
    EXPECT_TRUE(c.contains("repr")) << "json_loads refuses what the scanner took";
    const Json value = json_loads(input);
    if (value.is_string()) {
      JsonScanner scan(input);
      std::string text;
      ASSERT_TRUE(scan.string(&text));
      EXPECT_EQ(text, value.get<std::string>());
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(JsonScan, StringsDecodeAsJsonLoadsReadsThem) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"("plain")", true},
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u00e9\u20ac")", true},
      {R"("\ud83d\ude00")", true},           // a surrogate pair
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true},  // UTF-8 as sent
      {R"("\ud83d")", false},                // a lone high surrogate: left to json_loads
      {R"("\ude00")", false},                // a lone low surrogate
      {R"("\ud83d\u0041")", false},
      {"\"\xC3\"", false},                   // a cut sequence
      {"\"\xC0\xAF\"", false},               // an overlong form
      {"\"\xED\xA0\x80\"", false},           // an encoded surrogate
      {"\"a\nb\"", false},                   // a raw control character
      {R"("\x41")", false},
      {R"("\u12")", false},
      {R"("open)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonScanner scan(c.text);
    std::string decoded;
    const bool accepted = scan.string(&decoded) && scan.at_end();
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(decoded, json_loads(c.text).get<std::string>());
    }
  }
}

TEST(JsonScan, SpecialBytesAnywhereInALongString) {
  // Plain runs are skipped many bytes at a time: a quote, escape, control character or non-ASCII
  // byte must be found wherever it falls, also with few bytes left after it.
  const std::string specials[] = {"\\n", "\\u00e9", "\xC3\xA9", "\x01", "\x1f", "\x7f", " ", "\xff", "\x80"};
  for (const std::string& special : specials) {
    for (std::size_t offset = 0; offset < 40; ++offset) {
      for (const char* after : {"", ", \"0123456789abcdefghij\""}) {
        const std::string value = "\"" + std::string(offset, 'a') + special + std::string(offset % 9, 'b') + "\"";
        const std::string text = "[" + value + after + "]";
        SCOPED_TRACE(text);
        std::optional<Json> loaded;
        try {
          loaded = json_loads(text);
        } catch (const std::exception&) {
        }
        JsonScanner scan(text);
        std::string decoded;
        const bool accepted = scan.take('[') && scan.string(&decoded);
        EXPECT_EQ(accepted, loaded.has_value());
        if (accepted && loaded) {
          EXPECT_EQ(decoded, (*loaded)[0].get<std::string>());
        }
        JsonScanner view_scan(text);
        std::string_view view;
        std::string buffer;
        if (view_scan.take('[') && view_scan.string(view, buffer)) {
          EXPECT_EQ(view, decoded);
        }
      }
    }
  }
}

TEST(JsonScan, LongStringsDecodeWholeAcrossBlocks) {
  // A text longer than the scanner's blocks (16 KiB), with a special byte about a block's end, in a
  // document with more after it: decoded as json_loads reads it.
  for (std::size_t at : {16383u, 16384u, 16385u, 40000u}) {
    for (const char* special : {"\\n", "\xC3\xA9", "\\\""}) {
      const std::string value = std::string(at, 'a') + special + std::string(at, 'b');
      const std::string text = "[\"" + value + "\", \"" + std::string(5, 'c') + "\"]";
      JsonScanner scan(text);
      std::string decoded;
      ASSERT_TRUE(scan.take('[') && scan.string(&decoded));
      EXPECT_EQ(decoded, json_loads(text)[0].get<std::string>());
    }
  }
  const std::string huge(std::size_t(5) << 20, 'z');
  const std::string document = "\"" + huge + "\"";
  JsonScanner scan(document);
  std::string decoded;
  ASSERT_TRUE(scan.string(&decoded) && scan.at_end());
  EXPECT_TRUE(decoded == huge);
}

TEST(JsonScan, ValuesNumbersAndNesting) {
  for (std::string_view text : {"0", "-0", "12.5e-3", "1E+2", "NaN", "Infinity", "-Infinity", "true", "null",
                                " [1, {\"a\": [false]}] ", "{}", "[]", "{\"a\":{\"a\":1},\"a\":2}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(scan_whole_value(text));
    EXPECT_NO_THROW(json_loads(text));
  }
  for (std::string_view text : {"01", "1.", ".5", "-", "+1", "- 1", "-NaN", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "[1] x",
                                "tru", "nul", "{'a': 1}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(scan_whole_value(text));
  }
  std::string deep(JsonScanner::kMaxDepth + 2, '[');
  deep += std::string(JsonScanner::kMaxDepth + 2, ']');
  EXPECT_FALSE(scan_whole_value(deep));
  EXPECT_NO_THROW(json_loads(deep));

  std::int64_t number = 0;
  JsonScanner plain("-42,");
  EXPECT_TRUE(plain.integer(number));
  EXPECT_EQ(number, -42);
  EXPECT_TRUE(plain.take(','));
  for (std::string_view text : {"4.0", "4e1", "01", "1234567890123456789", "x"}) {
    JsonScanner scan(text);
    EXPECT_FALSE(scan.integer(number)) << text;
  }
}

TEST(JsonScan, ObjectMembersInOrder) {
  JsonScanner scan(R"( {"type": "delta", "n": 3, "skip": {"deep": [1, 2]}, "esc\u0061ped": null} )");
  std::vector<std::string> keys;
  std::string type;
  std::int64_t n = 0;
  const bool read = scan.object([&](std::string_view key) {
    keys.emplace_back(key);
    if (key == "type") return scan.string(&type);
    if (key == "n") return scan.integer(n);
    if (key == "escaped") return scan.null();
    return scan.skip_value();
  });
  EXPECT_TRUE(read && scan.at_end());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "n", "skip", "escaped"}));
  EXPECT_EQ(type, "delta");
  EXPECT_EQ(n, 3);
  // A member reader that refuses stops the walk.
  JsonScanner refused(R"({"a": 1, "b": 2})");
  int seen = 0;
  EXPECT_FALSE(refused.object([&](std::string_view) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

TEST(JsonScan, ValueTextIsTheValueWithoutItsSpaces) {
  JsonScanner scan(R"({"a" :  [1, {"b": "x\"y"}] , "c":"\u00e9", "d": -1.5e3 })");
  std::vector<std::string> texts;
  const bool read = scan.object([&](std::string_view) {
    std::string_view text;
    if (!scan.value_text(text)) return false;
    texts.emplace_back(text);
    return true;
  });
  EXPECT_TRUE(read && scan.at_end());
  EXPECT_EQ(texts, (std::vector<std::string>{R"([1, {"b": "x\"y"}])", R"("\u00e9")", "-1.5e3"}));
  // Each is a value json_loads reads as the member it was.
  EXPECT_EQ(json_loads(texts[0]), json_loads(R"([1, {"b": "x\"y"}])"));
  std::string_view text;
  JsonScanner broken(R"([1, )");
  EXPECT_FALSE(broken.value_text(text));
}

}  // namespace
}  // namespace zintra_core::text
