// The request-body writer: the same bytes as Json::dump() for every value, and the same refusal of
// invalid UTF-8.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_dump.hpp"

namespace zintra_core::text {
namespace {

TEST(JsonDump, WritesWhatDumpWrites) {
  std::string every_ascii_byte;
  for (int c = 0; c < 0x80; ++c) every_ascii_byte += static_cast<char>(c);
  const Json values[] = {
      nullptr, true, false, 0, -7, 9, 10, -10, 99999, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(), std::uint64_t{0}, std::uint64_t{1} << 63,
      std::numeric_limits<std::uint64_t>::max(), 0.1, -0.0, 1e21, 3.0, -1e300, std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(), "", "plain", every_ascii_byte, "\"quoted\\\"", "caf\u00e9 \U0001F600",
      Json::array(), Json::object(), Json::array({1, "two", Json::array({nullptr}), Json::object()}),
      {{"z", 1}, {"a", {{"k\u00e9y", "v\nw"}, {"list", {1.5, "x\ty"}}}}, {"\x01", "\x7f"}},
      Json::binary({1, 2, 3}),
  };
  for (const Json& value : values) EXPECT_EQ(dump_json(value), value.dump()) << value.dump();
}

// Escapes at every offset of the eight-byte words, in strings of every short length.
TEST(JsonDump, EscapesAtEveryOffset) {
  std::mt19937 random(7);
  const std::string specials = std::string("\"\\\n\r\t\b\f\x01\x1f\x7f", 10) + "a ~";
  for (int round = 0; round < 2000; ++round) {
    std::string s(random() % 40, 'x');
    for (char& c : s)
      if (random() % 4 == 0) c = specials[random() % specials.size()];
    const Json value = {{"s", s}, {s, Json::array({s})}};
    ASSERT_EQ(dump_json(value), value.dump()) << value.dump();
  }
}

TEST(JsonDump, RefusesInvalidUtf8AsDumpDoes) {
  for (const std::string bad : {"a\xff", "\xc0\xaf", "\xed\xa0\x80", "ok \xe2\x82"}) {
    const Json value = {{"text", bad}};
    std::string expected;
    try {
      (void)value.dump();
    } catch (const Json::type_error& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    try {
      (void)dump_json(value);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Json::type_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    const Json as_key = {{bad, 1}};
    EXPECT_THROW((void)dump_json(as_key), Json::type_error);
  }
}

std::string joined(const std::vector<TextPiece>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (const auto* base64 = std::get_if<Base64Of>(&piece)) {
      out += base64_encode(base64->bytes);
    } else if (const auto* own = std::get_if<std::string>(&piece)) {
      out += *own;
    } else {
      out += std::get<std::string_view>(piece);
    }
  }
  return out;
}

// In pieces: the same text; long plain string values are viewed where they lie, everything else
// (keys, short strings, strings with an escape or non-ASCII bytes) is copied.
TEST(JsonDump, PiecesViewLongPlainStrings) {
  const std::string plain(40, 'A');
  const std::string base64 = std::string(37, 'x') + "+/=";
  const Json value = {{"long", plain},
                      {"short", "abc"},
                      {"escaped", plain + "\n"},
                      {"cafe", plain + "\u00e9"},
                      {plain, Json::array({base64, plain.substr(1), 7})},
                      {"last", plain}};
  const std::vector<TextPiece> pieces = dump_json_pieces(value, 40);
  EXPECT_EQ(joined(pieces), value.dump());
  std::vector<const char*> viewed;
  for (const auto& piece : pieces)
    if (const auto* view = std::get_if<std::string_view>(&piece)) viewed.push_back(view->data());
  const std::vector<const char*> expected = {value["long"].get_ref<const std::string&>().data(),
                                             value[plain][0].get_ref<const std::string&>().data(),
                                             value["last"].get_ref<const std::string&>().data()};
  EXPECT_EQ(viewed, expected);
  for (const Json& small : {Json(nullptr), Json("x"), Json::object(), value})
    EXPECT_EQ(joined(dump_json_pieces(small)), small.dump());
  ASSERT_EQ(dump_json_pieces(value).size(), 1u);  // nothing long enough to view

  // One byte that needs care, at every offset of a string scanned in blocks, is never viewed.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\u00e9"}) {
    for (std::size_t at = 0; at < 140; ++at) {
      std::string s(140, 'a');
      s.replace(at, 1, special);
      const Json one = Json::array({s});
      const auto cut = dump_json_pieces(one, 64);
      ASSERT_EQ(cut.size(), 1u) << at;
      ASSERT_EQ(joined(cut), one.dump()) << at;
    }
  }
}

// Deferred strings: each placeholder value is written as its prefix and the base64 of its bytes
// (a long one as a Base64Of piece viewing the bytes); keys, look-alikes and another table's
// placeholders are written as the text they are.
TEST(JsonDump, PiecesWriteDeferredStrings) {
  const std::string large(300, '\xfb');
  const std::string small = "fo";
  DeferredStrings table;
  DeferredStrings other;
  const std::string big = table.add("data:image/png;base64,", large);
  const std::string little = table.add("p:", small);
  const std::string foreign = other.add("q:", small);
  ASSERT_EQ(table.find(big)->bytes.data(), large.data());
  EXPECT_EQ(table.find(foreign), nullptr);
  const std::string lead = big.substr(0, big.rfind(':') + 1);
  for (const std::string& look_alike : {lead, lead + "2", lead + "00", lead + "0 ", lead + "-1", big.substr(1), std::string()})
    EXPECT_EQ(table.find(look_alike), nullptr) << look_alike.size();

  const Json value = {{"image", {{"url", big}}}, {"list", Json::array({little, foreign, lead + "1x"})}, {big, little}};
  const std::string expected = Json{{"image", {{"url", "data:image/png;base64," + base64_encode(large)}}},
                                    {"list", Json::array({"p:Zm8=", foreign, lead + "1x"})},
                                    {big, "p:Zm8="}}
                                   .dump();
  const std::vector<TextPiece> pieces = dump_json_pieces(value, 40, &table);
  EXPECT_EQ(joined(pieces), expected);
  std::vector<const char*> encoded;
  for (const auto& piece : pieces)
    if (const auto* base64 = std::get_if<Base64Of>(&piece)) encoded.push_back(base64->bytes.data());
  EXPECT_EQ(encoded, std::vector<const char*>{large.data()});
  // Short of `min_view`, the encoding is written into the text; without the table, placeholders
  // are text like any other.
  EXPECT_EQ(joined(dump_json_pieces(value, 1000, &table)), expected);
  ASSERT_EQ(dump_json_pieces(value, 1000, &table).size(), 1u);
  EXPECT_EQ(joined(dump_json_pieces(value, 40)), value.dump());

  EXPECT_THROW(table.add("needs \"escape\"", small), ValueError);
}

TEST(JsonDump, AppendsToWhatIsThere) {
  std::string out = "body=";
  dump_json_to(out, Json{{"a", "b"}});
  EXPECT_EQ(out, R"(body={"a":"b"})");
  for (const std::string& text : {std::string(), std::string("plain"), std::string("\"q\" \\ \n\t\x01\x7f caf\u00e9 \U0001F600"),
                                 std::string(300, 'z')}) {
    std::string string_out = "s=";
    dump_json_string_to(string_out, text);
    EXPECT_EQ(string_out, "s=" + Json(text).dump());
  }
  std::string invalid;
  EXPECT_THROW(dump_json_string_to(invalid, "bad \xff"), Json::type_error);
}

// Short values appended as dump_json_to appends them; a value holding a string value of the bound
// or more (a key of any length does not count) is refused and the text left as it was.
TEST(JsonDump, ShortValuesAppendedLongStringsRefused) {
  const std::string bound(40, 'x');
  const std::string under(39, 'y');
  struct Case {
    Json value;
    bool written;
  };
  const std::vector<Case> cases = {
      {Json::array({1, "two", {{"k", under}}, nullptr}), true},
      {{{bound, 1}, {"caf\u00e9", "a\"b"}}, true},
      {bound, false},
      {Json::array({"a", Json::array({bound}), "after"}), false},
      {{{"first", 1}, {"long", {{"inner", bound + "\n"}}}, {"last", 2}}, false},
  };
  for (const auto& c : cases) {
    std::string out = "body=";
    EXPECT_EQ(dump_short_json_to(out, c.value, bound.size()), c.written) << c.value.dump();
    EXPECT_EQ(out, c.written ? "body=" + c.value.dump() : "body=") << c.value.dump();
  }
}

}  // namespace
}  // namespace zintra_core::text
