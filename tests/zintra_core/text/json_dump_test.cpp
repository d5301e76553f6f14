// The request-body writer: the same bytes as Json::dump() for every value, and the same refusal of
// invalid UTF-8.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/text/json_dump.hpp"

namespace zintra_core::text {
namespace {

TEST(JsonDump, WritesWhatDumpWrites) {
  std::string every_ascii_byte;
  for (int c = 0; c < 0x80; ++c) every_ascii_byte += static_cast<char>(c);
  const Json values[] = {
      nullptr, true, false, 0, -7, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 0.1, -1e300, std::numeric_limits<double>::quiet_NaN(),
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
  for (const auto& piece : pieces) std::visit([&](const auto& p) { out += p; }, piece);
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

TEST(JsonDump, AppendsToWhatIsThere) {
  std::string out = "body=";
  dump_json_to(out, Json{{"a", "b"}});
  EXPECT_EQ(out, R"(body={"a":"b"})");
}

}  // namespace
}  // namespace zintra_core::text
