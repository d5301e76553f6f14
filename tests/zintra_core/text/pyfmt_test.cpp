// Checks pyfmt against texts produced by CPython 3.11 (tests/data/pyfmt/generate.py).
#include "zintra_core/text/pyfmt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "zintra_core/exceptions/exceptions.hpp"
#include "support/test_data.hpp"

namespace zintra_core::pyfmt {
namespace {

const Json& golden() {
  static const Json data = [] {
    std::string path = zintra_test_support::test_data_path("pyfmt/golden.json");
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Json::parse(in);
  }();
  return data;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Input text of a case: "text" (valid UTF-8) or "hex" (raw bytes).
std::string input_of(const Json& c) {
  return c.contains("hex") ? from_hex(c["hex"].get<std::string>()) : c["text"].get<std::string>();
}

double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

TEST(PyfmtGolden, GeneratedByPython311) {
  EXPECT_EQ(golden()["python"].get<std::string>().substr(0, 5), "3.11.");
}

TEST(PyfmtGolden, Repr) {
  for (const auto& c : golden()["repr"]) {
    const auto text = input_of(c);
    EXPECT_EQ(repr(text), c["expected"].get<std::string>()) << c.dump();
  }
}

TEST(PyfmtGolden, BytesRepr) {
  for (const auto& c : golden()["bytes_repr"])
    EXPECT_EQ(bytes_repr(from_hex(c["hex"])), c["expected"].get<std::string>()) << c.dump();
}

TEST(PyfmtGolden, FloatReprAndJson) {
  for (const auto& c : golden()["float_repr"]) {
    const double v = from_bits(c["bits"]);
    EXPECT_EQ(float_repr(v), c["expected"].get<std::string>()) << c.dump();
    EXPECT_EQ(json_dumps(Json(v)), c["json"].get<std::string>()) << c.dump();
  }
}

DumpsOptions options_of(const Json& o) {
  DumpsOptions opts;
  if (o.contains("indent")) opts.indent = o["indent"].get<int>();
  if (o.contains("separators")) {
    opts.item_separator = o["separators"][0].get<std::string>();
    opts.key_separator = o["separators"][1].get<std::string>();
  }
  if (o.contains("ensure_ascii")) opts.ensure_ascii = o["ensure_ascii"].get<bool>();
  if (o.contains("sort_keys")) opts.sort_keys = o["sort_keys"].get<bool>();
  return opts;
}

TEST(PyfmtGolden, ReprStrAndDumpsOfValues) {
  for (const auto& c : golden()["values"]) {
    const Json value = Json::parse(c["json"].get<std::string>());
    EXPECT_EQ(repr(value), c["repr"].get<std::string>()) << c["json"];
    EXPECT_EQ(str(value), c["str"].get<std::string>()) << c["json"];
    for (const auto& d : c["dumps"])
      EXPECT_EQ(json_dumps(value, options_of(d["options"])), d["expected"].get<std::string>())
          << c["json"] << " " << d["options"];
  }
}

TEST(PyfmtGolden, NonFiniteFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json value = Json::array({std::nan(""), inf, -inf, Json{{"x", Json::array({1.0, std::nan("")})}}});
  const auto& g = golden()["non_finite"];
  EXPECT_EQ(repr(value), g["repr"].get<std::string>());
  EXPECT_EQ(json_dumps(value), g["dumps"].get<std::string>());
  DumpsOptions indented;
  indented.indent = 1;
  EXPECT_EQ(json_dumps(value, indented), g["dumps_indent"].get<std::string>());
  DumpsOptions strict;
  strict.allow_nan = false;
  try {
    json_dumps(Json::array({inf}), strict);
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), g["allow_nan_false_error"].get<std::string>());
  }
  EXPECT_EQ(json_dumps(Json::array({1.5}), strict), "[1.5]");
}

TEST(PyfmtGolden, ParseInt) {
  for (const auto& c : golden()["parse_int"]) {
    const auto got = parse_int(c["text"].get<std::string>());
    const auto& expected = c["expected"];
    // Python ints are unbounded; values outside int64 are refused here.
    const bool outside_int64 = expected.is_number_unsigned() &&
                               expected.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max();
    if (expected.is_null() || outside_int64) {
      EXPECT_FALSE(got.has_value()) << c.dump();
    } else {
      ASSERT_TRUE(got.has_value()) << c.dump();
      EXPECT_EQ(*got, expected.get<std::int64_t>()) << c.dump();
    }
  }
}

TEST(PyfmtGolden, ParseFloat) {
  for (const auto& c : golden()["parse_float"]) {
    const auto got = parse_float(c["text"].get<std::string>());
    if (c["expected"].is_null()) {
      EXPECT_FALSE(got.has_value()) << c.dump();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.dump();
    const double expected = from_bits(c["expected"]);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(*got)) << c.dump();
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << c.dump();
    }
  }
}

TEST(PyfmtGolden, Strip) {
  for (const auto& c : golden()["strip"]) {
    const auto text = c["text"].get<std::string>();
    EXPECT_EQ(strip(text), c["strip"].get<std::string>()) << c.dump();
    EXPECT_EQ(lstrip(text), c["lstrip"].get<std::string>()) << c.dump();
    EXPECT_EQ(rstrip(text), c["rstrip"].get<std::string>()) << c.dump();
  }
}

TEST(PyfmtGolden, CodePointCount) {
  for (const auto& c : golden()["code_point_count"]) {
    const auto bytes = from_hex(c["hex"]);
    if (c["expected"].is_null()) {
      try {
        code_point_count(bytes);
        ADD_FAILURE() << "expected ValueError for " << c.dump();
      } catch (const ValueError& e) {
        EXPECT_EQ(e.str(), c["error"].get<std::string>());
      }
    } else {
      EXPECT_EQ(code_point_count(bytes), c["expected"].get<std::size_t>()) << c.dump();
    }
  }
}

TEST(PyfmtGolden, Truthy) {
  for (const auto& c : golden()["truthy"])
    EXPECT_EQ(truthy(Json::parse(c["json"].get<std::string>())), c["expected"].get<bool>()) << c.dump();
  EXPECT_TRUE(truthy(Json(std::nan(""))));
}

TEST(Pyfmt, InvalidUtf8StaysValidJsonText) {
  // A lone continuation byte becomes the escape of its surrogate-escaped form in both modes.
  DumpsOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json_dumps(Json(std::string("a\x80")), raw), "\"a\\udc80\"");
  EXPECT_EQ(json_dumps(Json(std::string("a\x80"))), "\"a\\udc80\"");
}

}  // namespace
}  // namespace zintra_core::pyfmt
