#include "zintra_core/text/utf8_valid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zintra_core::text {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Row {
  const char* name;
  std::string input;
  std::string expected;  // as made valid
  std::size_t prefix;    // the length of its valid start
};

// Rows of each kind of byte string an error text meets; the long ones put the bad byte past the
// reads of 64 and of 8 bytes at a time, and a character across their edges.
const std::vector<Utf8Row>& utf8_rows() {
  static const std::vector<Utf8Row> rows = {
      {"empty", "", "", 0},
      {"ASCII", "plain text", "plain text", 10},
      {"ASCII with a NUL", "a\0b"s, "a\0b"s, 3},
      {"long ASCII", std::string(200, 'a'), std::string(200, 'a'), 200},
      {"valid multi-byte", "caf\xC3\xA9 Stra\xC3\x9F" "e \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "caf\xC3\xA9 Stra\xC3\x9F" "e \xE4\xB8\xAD \xF0\x9F\x98\x80", 22},
      {"highest code points of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 10},
      {"lone continuation", "a\x80" "b", "a" + kFffd + "b", 1},
      {"continuations after a character", "\xC3\xA9\xA9\xBF", "\xC3\xA9" + kFffd + kFffd, 2},
      {"two-byte sequence cut at the end", "ab\xC3", "ab" + kFffd, 2},
      {"three-byte sequence cut at the end", "ab\xE2\x82", "ab" + kFffd + kFffd, 2},
      {"four-byte sequence cut at the end", "\xF0\x9F\x98", kFffd + kFffd + kFffd, 0},
      {"sequence cut by ASCII", "\xE2\x82x", kFffd + kFffd + "x", 0},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd, 0},
      {"overlong C1", "\xC1\xBF", kFffd + kFffd, 0},
      {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd, 0},
      {"surrogate", "x\xED\xA0\x80", "x" + kFffd + kFffd + kFffd, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, 0},
      {"lead byte past F4", "\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd, 0},
      {"FE and FF", "\xFF\xFE", kFffd + kFffd, 0},
      {"latin-1", "caf\xE9", "caf" + kFffd, 3},
      {"latin-1 in a sentence", "Stra\xDF" "e, caf\xE9!", "Stra" + kFffd + "e, caf" + kFffd + "!", 4},
      {"PNG signature", "\x89PNG\r\n\x1A\n", kFffd + "PNG\r\n\x1A\n", 0},
      {"bad byte past 64 ASCII bytes", std::string(70, 'a') + "\xFF" + "bb", std::string(70, 'a') + kFffd + "bb", 70},
      {"bad byte inside a word after 64", std::string(67, 'a') + "\xE9" "abcdefgh",
       std::string(67, 'a') + kFffd + "abcdefgh", 67},
      {"character across the 64-byte edge", std::string(63, 'a') + "\xE2\x82\xAC" + std::string(10, 'z'),
       std::string(63, 'a') + "\xE2\x82\xAC" + std::string(10, 'z'), 76},
      {"character across the 8-byte edge", std::string(6, 'a') + "\xF0\x9F\x98\x80" + "\xFF",
       std::string(6, 'a') + "\xF0\x9F\x98\x80" + kFffd, 10},
  };
  return rows;
}

TEST(ValidUtf8, EachByteOutsideAWellFormedSequenceBecomesU_FFFD) {
  for (const auto& row : utf8_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(valid_utf8_prefix(row.input), row.prefix);
    EXPECT_EQ(is_valid_utf8(row.input), row.input == row.expected);
    EXPECT_EQ(valid_utf8(row.input), row.expected);
    EXPECT_TRUE(is_valid_utf8(row.expected));
    std::string text = row.input;
    make_valid_utf8(text);
    EXPECT_EQ(text, row.expected);
    Json value = row.input;
    make_valid_utf8(value);
    EXPECT_EQ(value, Json(row.expected));
    EXPECT_NO_THROW(value.dump());
  }
}

// Against the JSON writer's own check: every string of up to four of the bytes where UTF-8's
// rules change, alone and after 62 ASCII bytes (across both wide reads), is valid exactly when the
// writer takes it, and is always taken once made valid.
TEST(ValidUtf8, AgreesWithTheJsonWriter) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  const auto writer_takes = [](const std::string& text) {
    // The writer drops a bad byte when told to ignore it and writes U+FFFD when told to replace it.
    const Json value = text;
    return value.dump(-1, ' ', false, Json::error_handler_t::ignore) ==
           value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::vector<std::string> texts = {""};
  std::size_t checked = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts)
      for (unsigned char byte : edges) longer.push_back(text + static_cast<char>(byte));
    texts = std::move(longer);
    for (const auto& text : texts) {
      for (const std::string& lead : {std::string(), std::string(62, 'a')}) {
        if (length == 4 && !lead.empty()) continue;
        const std::string input = lead + text;
        ASSERT_EQ(is_valid_utf8(input), writer_takes(input)) << testing::PrintToString(input);
        const std::string made = valid_utf8(input);
        ASSERT_TRUE(writer_takes(made)) << testing::PrintToString(input);
        ASSERT_EQ(made == input, is_valid_utf8(input)) << testing::PrintToString(input);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 300000u);
}

// A valid text keeps its storage: making it valid only reads it.
TEST(ValidUtf8, AValidTextIsOnlyRead) {
  std::string text(1000, 'x');
  text += "\xC3\xA9";
  const char* before = text.data();
  make_valid_utf8(text);
  EXPECT_EQ(text.data(), before);
  Json value = {{"name", text}, {"list", Json::array({text, 1, nullptr})}};
  const char* in_object = value["name"].get_ref<const std::string&>().data();
  const char* in_list = value["list"][0].get_ref<const std::string&>().data();
  make_valid_utf8(value);
  EXPECT_EQ(value["name"].get_ref<const std::string&>().data(), in_object);
  EXPECT_EQ(value["list"][0].get_ref<const std::string&>().data(), in_list);
}

TEST(ValidUtf8, EveryStringAndMemberNameOfAJsonTree) {
  struct TreeRow {
    const char* name;
    Json input;
    std::string dumped;  // once made valid
  };
  const std::vector<TreeRow> rows = {
      {"values at every depth",
       {{"message", "caf\xE9"}, {"body", {{"list", Json::array({"\x89PNG", 1, true, nullptr, 2.5})}}}},
       "{\"message\":\"caf\xEF\xBF\xBD\",\"body\":{\"list\":[\"\xEF\xBF\xBDPNG\",1,true,null,2.5]}}"},
      {"a renamed member keeps its place",
       {{"a", 1}, {"b\xFF", {{"inner\xE9", "v\xE9"}}}, {"c", 3}},
       "{\"a\":1,\"b\xEF\xBF\xBD\":{\"inner\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"},\"c\":3}"},
      {"names that meet once replaced: the first's place, the last's value",
       {{"x\xE9", 1}, {"y", 2}, {"x\xE8", 3}}, "{\"x\xEF\xBF\xBD\":3,\"y\":2}"},
      {"a renamed member meeting a valid name", {{"x\xEF\xBF\xBD", 1}, {"x\xFF", 2}}, "{\"x\xEF\xBF\xBD\":2}"},
      {"a valid tree", {{"k", "\xC3\xA9"}, {"n", nullptr}}, "{\"k\":\"\xC3\xA9\",\"n\":null}"},
      {"scalars", 42, "42"},
      {"a string alone", "\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json value = row.input;
    make_valid_utf8(value);
    EXPECT_EQ(value.dump(), row.dumped);
    // The object found by name afterwards, as its readers look it up.
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) EXPECT_EQ(value.find(it.key()), it);
    }
  }
}

// A tree deeper than any recursion would survive: an explicit stack.
TEST(ValidUtf8, DeepTreesWithoutRecursion) {
  constexpr int kDepth = 100000;
  Json root = Json::array();
  Json* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->push_back(Json::object());
    at = &at->back();
    (*at)["k\xE9"] = Json::array();
    at = &(*at)["k\xE9"];
  }
  at->push_back("\xFF");
  make_valid_utf8(root);
  const Json* walk = &root;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(walk->at(0).contains("k\xEF\xBF\xBD")) << i;
    walk = &walk->at(0).at("k\xEF\xBF\xBD");
  }
  EXPECT_EQ(walk->at(0), Json(kFffd));
}

}  // namespace
}  // namespace zintra_core::text
