// Checks json_loads against Python 3.11's json.loads (tests/data/json_loads/generate.py).
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_loads_taking.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/text/pyfmt.hpp"
#include "support/test_data.hpp"

namespace zintra_core::text {
namespace {

Json golden() {
  std::ifstream in(zintra_test_support::test_data_path("json_loads/golden.json"));
  return Json::parse(in);
}

TEST(JsonLoads, MatchesPythonValuesAndErrors) {
  for (const auto& c : golden()) {
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE(input.substr(0, 60));
    if (c.contains("repr")) {
      EXPECT_EQ(pyfmt::repr(json_loads(input)), c.at("repr").get<std::string>());
    } else if (c.contains("value_error")) {
      try {
        json_loads(input);
        ADD_FAILURE() << "no error";
      } catch (const JSONDecodeError& e) {
        ADD_FAILURE() << "JSONDecodeError " << e.what();
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), c.at("value_error").get<std::string>());
      }
    } else {
      try {
        json_loads(input);
        ADD_FAILURE() << "no error";
      } catch (const JSONDecodeError& e) {
        EXPECT_EQ(e.what(), c.at("error").get<std::string>());
        EXPECT_EQ(e.msg(), c.at("msg").get<std::string>());
        EXPECT_EQ(e.pos(), c.at("pos").get<std::size_t>());
        EXPECT_EQ(e.lineno(), c.at("lineno").get<std::size_t>());
        EXPECT_EQ(e.colno(), c.at("colno").get<std::size_t>());
      }
    }
  }
}

TEST(JsonLoads, DecodeErrorIsAValueError) {
  try {
    json_loads("");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.class_name(), "JSONDecodeError");
    EXPECT_TRUE(e.is_instance("ValueError"));
    EXPECT_STREQ(e.what(), "Expecting value: line 1 column 1 (char 0)");
  }
}

TEST(JsonLoads, WhatAJsonCannotHoldAsPythonDoes) {
  // Integers past 64 bits become the nearest double; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(json_loads("123456789012345678901234567890").get<double>(), 1.2345678901234568e29);
  EXPECT_EQ(json_loads("-18446744073709551616").get<double>(), -18446744073709551616.0);
  EXPECT_TRUE(json_loads("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(json_loads(R"("a\ud800b")"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(json_loads(R"("\udc00\ud83d")"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(json_loads(R"("\ud83d\u0041")"), "\xEF\xBF\xBD" "A");
}

TEST(JsonLoads, RefusesTextThatIsNotUtf8AsPythonDecodingDoes) {
  try {
    json_loads("[\"\xff\"]");
    FAIL() << "no error";
  } catch (const exceptions::UnicodeError& e) {
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  }
}

TEST(JsonLoads, DeepNestingStopsAtTheBound) {
  const std::size_t depth = json_loads_max_depth;
  EXPECT_NO_THROW(json_loads(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_THROW(json_loads(std::string(depth + 1, '[') + std::string(depth + 1, ']')), RuntimeError);
  EXPECT_THROW(json_loads(std::string(200000, '[')), RuntimeError);
  std::string objects;
  for (std::size_t i = 0; i <= depth; ++i) objects += "{\"a\":";
  try {
    json_loads(objects);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
  }
}

TEST(JsonLoads, LargeObjectsKeepFirstPlaceAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += "\"k3\": \"again\", \"k99\": null}";
  const Json value = json_loads(text);
  ASSERT_EQ(value.size(), 100u);
  EXPECT_EQ(value.begin().key(), "k0");
  EXPECT_EQ(value["k3"], "again");
  EXPECT_EQ(std::next(value.begin(), 3).key(), "k3");
  EXPECT_TRUE(value["k99"].is_null());
}

// Objects of every size around the reader's switch from scanning to an index, each key given
// again at its start, middle and end, with a nested object (which has repeated keys of its own)
// read between: a repeated key keeps its first place and takes the last value, at every depth.
TEST(JsonLoads, RepeatedKeysAtEverySizeAndDepth) {
  for (const int size : {1, 2, 15, 16, 17, 40, 63, 64, 65, 66, 130}) {
    std::string text = "{";
    std::vector<std::pair<std::string, Json>> expected;
    auto put = [&](const std::string& key, const Json& value, const std::string& written) {
      text += "\"" + key + "\": " + written + ",";
      for (auto& [k, v] : expected) {
        if (k == key) {
          v = value;
          return;
        }
      }
      expected.emplace_back(key, value);
    };
    for (int i = 0; i < size; ++i) put("key-" + std::to_string(i), i, std::to_string(i));
    put("inner", Json{{"a", 2}, {"b", 1}}, R"({"a": 1, "b": 1, "a": 2})");
    put("after", 1, "1");
    for (const int again : {0, size / 2, size - 1}) put("key-" + std::to_string(again), "again", R"("again")");
    put("inner", nullptr, "null");
    put("after", 2, "2");
    text.back() = '}';
    const Json value = json_loads(text);
    ASSERT_EQ(value.size(), expected.size()) << size;
    auto member = value.begin();
    for (const auto& [key, want] : expected) {
      EXPECT_EQ(member.key(), key) << size;
      EXPECT_EQ(member.value(), want) << size << " " << key;
      ++member;
    }
  }
}

// Strings read eight bytes at a time stop at the first quote, backslash or control character
// wherever it falls in a word, and bytes above 0x7F never stop them.
TEST(JsonLoads, StringsEndAtTheFirstSpecialByteAtAnyOffset) {
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string plain(at, 'x');
    EXPECT_EQ(json_loads("\"" + plain + "\""), plain);
    EXPECT_EQ(json_loads("\"" + plain + "\\n" + plain + "\""), plain + "\n" + plain);
    EXPECT_EQ(json_loads("\"" + plain + "\xC3\xA9\xE2\x82\xAC\""), plain + "\xC3\xA9\xE2\x82\xAC");
    try {
      json_loads("[\"" + plain + "\x01\"]");
      ADD_FAILURE() << at;
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid control character at: line 1 column " + std::to_string(at + 3) +
                                           " (char " + std::to_string(at + 2) + ")");
    }
    try {
      json_loads("\"" + plain);
      ADD_FAILURE() << at;
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "Unterminated string starting at: line 1 column 1 (char 0)");
    }
  }
}

// Strings longer than the reader's blocks (16 KiB), with multi-byte characters across every block
// boundary and escapes: read whole, and a bad byte deep inside is still reported where it lies,
// before a fault of the JSON after it.
TEST(JsonLoads, LongStringsReadAcrossBlocks) {
  std::string text;
  std::string written;
  while (text.size() < (std::size_t(5) << 20)) {
    text += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\n\"";
    written += "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\\n\\\"";
  }
  EXPECT_EQ(json_loads("[\"" + written + "\", 1]"), Json::array({text, 1}));
  const std::string plain(std::size_t(6) << 20, 'q');
  EXPECT_EQ(json_loads("{\"t\": \"" + plain + "\"}"), Json({{"t", plain}}));

  std::string bad = written;
  bad[bad.size() / 2] = '\xff';
  try {
    json_loads("[\"" + bad + "\" oops");
    FAIL() << "no error";
  } catch (const exceptions::UnicodeError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid start byte"), std::string::npos) << e.what();
  }
  // A bad byte before the JSON fault, outside any string: the decoding error still comes first.
  try {
    json_loads("[1, \xff 2");
    FAIL() << "no error";
  } catch (const exceptions::UnicodeError& e) {
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 4: invalid start byte");
  }
}

// A reply's bytes read as Python reads bytes (json.loads(b"...")): one leading byte-order mark is
// dropped and the rest read as json_loads reads text, positions counted from past the mark.
TEST(JsonLoadsBytes, OneLeadingByteOrderMarkIsSkippedAsPythonReadsBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string deep = std::string(json_loads_max_depth + 1, '[') + std::string(json_loads_max_depth + 1, ']');
  struct Case {
    std::string bytes;
    std::string read;  // the value's repr, or "<class>: <message>"
  };
  const std::vector<Case> cases = {
      {bom + R"({"a": [1, 2]})", "{'a': [1, 2]}"},
      {bom + "[1, \"\xC3\xA9\", NaN]", "[1, '\xC3\xA9', nan]"},
      {bom + " \n {\"a\": 1} ", "{'a': 1}"},
      {R"({"a": 1})", "{'a': 1}"},                                     // no mark: json_loads' reading
      {bom + "\"" + bom + "\"", "'\\ufeff'"},                          // a mark inside a string is text
      {bom, "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"},
      {bom + bom + "{}", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"},
      {"{" + bom + "}", "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1]" + bom, "JSONDecodeError: Extra data: line 1 column 4 (char 3)"},
      {" " + bom + "{}", "JSONDecodeError: Expecting value: line 1 column 2 (char 1)"},
      {bom + R"({"a":})", "JSONDecodeError: Expecting value: line 1 column 6 (char 5)"},
      {bom + "\n [1,", "JSONDecodeError: Expecting value: line 2 column 5 (char 5)"},
      {bom + "[\"\xC3\xA9\", }", "JSONDecodeError: Expecting value: line 1 column 7 (char 6)"},
      {bom + "[\"\xff\"]", "UnicodeError: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {bom + deep, "RecursionError: maximum recursion depth exceeded while decoding a JSON array from a unicode string"},
  };
  auto read = [](auto&& reader) {
    try {
      return pyfmt::repr(reader());
    } catch (const exceptions::Exception& e) {
      return std::string(e.class_name()) + ": " + e.what();
    }
  };
  const TakenValues nothing_taken{.path = {{"data"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(read([&] { return json_loads_bytes(c.bytes); }), c.read);
    std::string known;
    EXPECT_EQ(read([&] { return json_loads_bytes(c.bytes, known); }), c.read);
    EXPECT_EQ(read([&] { return json_loads_bytes(c.bytes, nothing_taken); }), c.read);
    // json_loads reads text: the same bytes past the mark, and any mark that opens its text refused.
    const std::string_view text = skip_utf8_bom(c.bytes);
    if (!text.starts_with(bom)) {
      EXPECT_EQ(read([&] { return json_loads(text); }), c.read);
    }
  }
  EXPECT_EQ(read([&] { return json_loads(bom + "{}"); }),
            "JSONDecodeError: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  // The readers of a long known text and of taken values work past the mark as without it.
  std::string text(kKnownTextMin, 'a');
  std::string known = text;
  EXPECT_EQ(json_loads_bytes(bom + "{\"text\": \"" + text + "\"}", known)["text"], text);
  EXPECT_TRUE(known.empty());
  std::vector<std::string> seen;
  const TakenValues taken{.path = {{"data"}, kAnyItem}, .take = [&seen](std::string_view value) {
                            seen.emplace_back(value);
                            return Json(nullptr);
                          }};
  EXPECT_EQ(json_loads_bytes(bom + R"({"data": ["QUJD"]})", taken), json_loads(R"({"data": [null]})"));
  EXPECT_EQ(seen, std::vector<std::string>{"QUJD"});
}

// A known text is taken by the first string that reads as exactly it (escapes decoded), and only
// then; the value read is the same either way.
TEST(JsonLoads, KnownTextIsTakenOnlyByAnEqualString) {
  std::string text(std::size_t(2) << 20, 'a');
  text += "\n\"\xC3\xA9";
  const std::string written = std::string(std::size_t(2) << 20, 'a') + "\\n\\\"\\u00e9";
  const std::string document = "{\"type\": \"done\", \"prefix\": \"aaa\", \"text\": \"" + written + "\", \"again\": \"" +
                               written + "\"}";
  const Json expected = json_loads(document);
  ASSERT_EQ(expected["text"], text);

  struct Case {
    std::string known;
    bool taken;
  };
  const std::vector<Case> cases = {
      {text, true},
      {text + "b", false},                                                  // longer
      {text.substr(0, text.size() - 1), false},                             // shorter
      {std::string(text).replace(text.size() / 2, 1, "b"), false},          // differs inside a block
      {std::string(text).replace(text.size() - 3, 1, "\r"), false},         // differs at an escape
      {std::string(1000, 'a'), false},                                      // too short to be looked for
  };
  for (const auto& c : cases) {
    std::string known = c.known;
    const char* bytes = known.data();
    const Json value = json_loads(document, known);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(known.empty(), c.taken);
    if (c.taken) {
      EXPECT_EQ(value["text"].get_ref<const std::string&>().data(), bytes);
    } else {
      EXPECT_EQ(known, c.known);
    }
  }
  // Malformed text raises as without a known text.
  std::string known = text;
  EXPECT_THROW(json_loads("{\"text\": \"" + written, known), JSONDecodeError);
}


// Doubles are read exactly as strtod reads them (correctly rounded; beyond the range of doubles,
// infinity or zero with its sign), whatever path reads them.
TEST(JsonLoads, DoublesAreTheNearestAsStrtodReadsThem) {
  const std::vector<std::string> rows = {
      "0.1", "-0.0", "1.5e300", "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
      "1e-320", "1.7976931348623157e308", "1.7976931348623159e308", "1e400", "-1e400", "1e-400", "-1e-400",
      "9007199254740993.0", "0.30000000000000004441", "123456789012345678901234567890.5", "1E5", "1e+5", "-2.5E-3",
      "0.49998500999300049", "3.4028234663852886e38", "1.00000000000000011102230246251565404236316680908203125",
      "0.4997501748775857", "-0.4997501748775857", "9007199254740992.0", "9007199254740993e0", "1e22", "1e23",
      "4.35e-22", "123.456e-3", "0e999999", "-0e-999999", "1e0000000000005", "0.0000000000000000001234",
      "12345678.87654321", "1.2345678901234567e-5", "1234567890123456789e-10", "0.000000000000000000001",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    const Json value = json_loads(text);
    ASSERT_TRUE(value.is_number_float());
    const double read = value.get<double>();
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << read << " != " << expected;
    // The same inside a list, where the text does not end the document.
    const double inside = json_loads("[" + text + ", 1]")[0].get<double>();
    EXPECT_EQ(std::memcmp(&inside, &expected, sizeof inside), 0);
  }
}

// Numbers of every digit count, point position and exponent near the reach of exact arithmetic
// (mantissas up to 2^53 and beyond, powers of ten up to 22 and beyond) read as strtod reads them.
TEST(JsonLoads, GeneratedDecimalsAreTheNearestAsStrtodReadsThem) {
  std::mt19937_64 random(20261219);
  for (int i = 0; i < 50000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 20);
    std::string mantissa;
    for (int d = 0; d < digits; ++d) mantissa += static_cast<char>('0' + random() % 10);
    const auto point = static_cast<std::size_t>(random() % static_cast<unsigned>(digits));
    std::string text = random() % 2 ? "-" : "";
    std::string whole = mantissa.substr(0, point + 1);
    while (whole.size() > 1 && whole.front() == '0') whole.erase(0, 1);
    text += whole;
    if (point + 1 < mantissa.size()) text += "." + mantissa.substr(point + 1);
    if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
    if (text.find_first_of(".e") == std::string::npos) text += ".5";
    SCOPED_TRACE(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    const double read = json_loads("[" + text + "]")[0].get<double>();
    ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << read << " != " << expected;
  }
  // Doubles as writers print them (the shortest text that reads back, and 17 digits): each reads
  // back as itself.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-60, 60);
  for (int i = 0; i < 50000; ++i) {
    const double value = std::ldexp(unit(random), scale(random));
    char shortest[64];
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
    char seventeen[64];
    std::snprintf(seventeen, sizeof seventeen, "%.17g", value);
    for (const std::string& text : {std::string(shortest, end), std::string(seventeen)}) {
      SCOPED_TRACE(text);
      const double read = json_loads("[" + text + (text.find_first_of(".e") == std::string::npos ? ".0" : "") + "]")[0]
                              .get<double>();
      ASSERT_EQ(std::memcmp(&read, &value, sizeof read), 0) << read << " != " << value;
    }
  }
}

// The strings at a taken path go to the taker (escapes resolved; a view into the document when
// there are none); everything else, and every error, is json_loads'.
TakenValues embeddings_taker(std::vector<std::string>& seen, std::vector<bool>& in_document, std::string_view document) {
  return {.path = {{"data"}, kAnyItem, {"embedding"}},
          .take = [&seen, &in_document, document](std::string_view text) -> Json {
            seen.emplace_back(text);
            in_document.push_back(text.data() >= document.data() && text.data() <= document.data() + document.size());
            return Json::binary({1, 2, 3});
          }};
}

TEST(JsonLoadsTaking, OnlyTheStringsAtThePathAreTaken) {
  struct Row {
    const char* name;
    std::string document;
    std::vector<std::string> taken;
  };
  const std::vector<Row> rows = {
      {"every item", R"({"data": [{"embedding": "AAAA"}, {"index": 1, "embedding": "QUJD"}], "model": "m"})",
       {"AAAA", "QUJD"}},
      {"a member of that name elsewhere",
       R"({"embedding": "top", "usage": {"embedding": "u"}, "data": [{"inner": {"embedding": "deep"}}], "data2": [{"embedding": "x"}]})",
       {}},
      {"data that is an object", R"({"data": {"0": {"embedding": "x"}}})", {}},
      {"data at the top", R"([{"embedding": "x"}])", {}},
      {"values that are not strings", R"({"data": [{"embedding": [1.5, 2]}, {"embedding": null}, {"embedding": "s"}]})",
       {"s"}},
      {"a key given twice", R"({"data": [{"embedding": "first", "embedding": "second"}]})", {"first", "second"}},
      {"escapes resolved", R"({"data": [{"embedding": "ab\/cd\u0041\n"}]})", {"ab/cdA\n"}},
      {"an empty text", R"({"data": [{"embedding": ""}]})", {""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> seen;
    std::vector<bool> in_document;
    const Json value = json_loads(row.document, embeddings_taker(seen, in_document, row.document));
    EXPECT_EQ(seen, row.taken);
    // The value is json_loads' with each taken string replaced by what the taker gave.
    Json expected = json_loads(row.document);
    if (expected.is_object() && expected.contains("data") && expected["data"].is_array())
      for (Json& item : expected["data"])
        if (item.is_object() && item.contains("embedding") && item["embedding"].is_string())
          item["embedding"] = Json::binary({1, 2, 3});
    EXPECT_EQ(value, expected);
  }
  // A text without escapes is seen where it lies in the document, one that has them is built.
  const std::string long_text(40000, 'Q');
  const std::string document = R"({"data": [{"embedding": ")" + long_text + R"("}, {"embedding": "a\/b"}]})";
  std::vector<std::string> seen;
  std::vector<bool> in_document;
  json_loads(document, embeddings_taker(seen, in_document, document));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], long_text);
  EXPECT_EQ(in_document, (std::vector<bool>{true, false}));
}

TEST(JsonLoadsTaking, HostileDocumentsFailAsWithoutTheTaker) {
  const std::vector<std::string> rows = {
      R"({"data": [{"embedding": "AAAA"}, {"embedding": "QUJD"})",              // cut short
      R"({"data": [{"embedding": "AAAA)",                                      // unterminated taken string
      "{\"data\": [{\"embedding\": \"AA\x01" "AA\"}]}",                        // control character
      R"({"data": [{"embedding": "AA\qAA"}]})",                                // bad escape
      R"({"data": [{"embedding": "AA\u12"}]})",                                // short \u escape
      "{\"data\": [{\"embedding\": \"AA\xff\"}]}",                             // not UTF-8
      R"({"data": [{"embedding": "AAAA"}]} extra)",                            // extra data
      R"({"data": [{"embedding": "AAAA",}]})",                                 // a comma too many
      R"({"data": [{"embedding" "AAAA"}]})",                                   // no colon
      "\xEF\xBB\xBF{\"data\": []}",                                            // a byte-order mark
  };
  for (const auto& document : rows) {
    SCOPED_TRACE(document);
    std::string expected;
    try {
      json_loads(document);
      ADD_FAILURE() << "json_loads took it";
    } catch (const exceptions::Exception& e) {
      expected = std::string(e.class_name()) + ": " + e.what();
    }
    std::vector<std::string> seen;
    std::vector<bool> in_document;
    try {
      json_loads(document, embeddings_taker(seen, in_document, document));
      ADD_FAILURE() << "taken without an error";
    } catch (const exceptions::Exception& e) {
      EXPECT_EQ(std::string(e.class_name()) + ": " + e.what(), expected);
    }
  }
}

// Lists of numbers at a taken path come to the taker as the doubles their JSON values give; a
// list with anything else, or an empty one, stays JSON, and every error is json_loads'.
TEST(JsonLoadsTaking, ListsOfNumbersAreTakenAsDoubles) {
  std::vector<std::vector<double>> seen;
  const TakenValues taken{.path = {{"embeddings"}, {"float"}, kAnyItem},
                          .take = {},
                          .take_numbers = [&seen](std::vector<double>& numbers) {
                            seen.push_back(numbers);
                            return Json("taken");
                          }};
  struct Row {
    const char* name;
    std::string document;
    std::vector<std::vector<double>> taken;
    std::string read;  // what the document reads as, "" for what json_loads reads
  };
  const std::vector<Row> rows = {
      {"floats, integers and exponents",
       R"({"embeddings": {"float": [[0.5, -1, 18446744073709551615, 1e400, -2.5E-3], [ 7 ]]}})",
       {{0.5, -1.0, 18446744073709551615.0, HUGE_VAL, -2.5e-3}, {7.0}}, R"({"embeddings": {"float": ["taken", "taken"]}})"},
      {"an empty list", R"({"embeddings": {"float": [[]]}})", {}, ""},
      {"NaN, a bool, a string, null, a list", R"({"embeddings": {"float": [[1, NaN], [1, true], [1, "2"], [null], [[1]]]}})",
       {}, ""},
      {"-Infinity", R"({"embeddings": {"float": [[-Infinity, 1]]}})", {}, ""},
      {"elsewhere", R"({"embeddings": {"int8": [[1, 2]]}, "float": [[1.5]]})", {}, ""},
      {"numbers one level up", R"({"embeddings": {"float": [1.5, 2]}})", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen.clear();
    const Json value = json_loads(row.document, taken);
    EXPECT_EQ(seen, row.taken);
    const Json expected = json_loads(row.read.empty() ? row.document : row.read);
    EXPECT_EQ(value.dump(), expected.dump());
  }
  // Hostile lists fail as without the taker.
  const std::vector<std::string> hostile = {
      R"({"embeddings": {"float": [[1, 2)",    R"({"embeddings": {"float": [[1 2]]}})",   R"({"embeddings": {"float": [[1,]]}})",
      R"({"embeddings": {"float": [[01]]}})",   R"({"embeddings": {"float": [[1.]]}})",    R"({"embeddings": {"float": [[-]]}})",
      R"({"embeddings": {"float": [[1e5e]]}})", R"({"embeddings": {"float": [[1, -x]]}})", R"({"embeddings": {"float": [[1]] x}})",
      R"({"embeddings": {"float": [[)" + std::string(4400, '7') + "]]}}",
  };
  for (const auto& document : hostile) {
    SCOPED_TRACE(document.substr(0, 60));
    std::string expected;
    try {
      json_loads(document);
      ADD_FAILURE() << "json_loads took it";
    } catch (const exceptions::Exception& e) {
      expected = std::string(e.class_name()) + ": " + e.what();
    }
    try {
      json_loads(document, taken);
      ADD_FAILURE() << "taken without an error";
    } catch (const exceptions::Exception& e) {
      EXPECT_EQ(std::string(e.class_name()) + ": " + e.what(), expected);
    }
  }
}

// The double a taken list's number stands for, by from_chars (strtod beyond the range of doubles,
// which from_chars refuses): an integer's JSON value is an int64 or a uint64 where it fits, so
// "-0" is 0 there.
double from_chars_reference(const std::string& text) {
  if (text.find_first_of(".eE") == std::string::npos) {
    const char* const end = text.data() + text.size();
    if (std::int64_t whole = 0; std::from_chars(text.data(), end, whole).ec == std::errc()) return static_cast<double>(whole);
    if (std::uint64_t whole = 0; std::from_chars(text.data(), end, whole).ec == std::errc()) return static_cast<double>(whole);
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) return value;
  return std::strtod(text.c_str(), nullptr);
}

// Numbers read from long lists (the form of an embedding, where the reader takes its quickest way)
// are each the double from_chars reads from its text, bit for bit, whatever separates them.
TEST(JsonLoadsTaking, TakenNumbersAreTheDoublesFromCharsReads) {
  std::vector<std::string> texts = {
      "0", "-0", "7", "-7", "1234567", "12345678", "-9999999", "0.0", "-0.0", "0.5", "-0.5", "0.1", "1.5",
      "0.4997501748775857", "-0.4997501748775857", "0.49975017487758570", "0.12345678901234567",
      "0.1234567890123456789", "0.12345678901234567890", "0.123456789012345678901234", "1234567.123456789012",
      "12345678.123456789", "9007199254740993.0", "9007199254740992.5", "0.30000000000000004441",
      "1.00000000000000011102230246251565404236316680908203125", "2.2250738585072011e-308",
      "2.2250738585072014e-308", "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
      "1e-320", "1.7976931348623157e308", "1.7976931348623159e308", "1e400", "-1e400", "1e-400", "-1e-400",
      "1e22", "1e23", "1E5", "1e+5", "-2.5E-3", "0e999999", "-0e-999999", "1e0000000000005",
      "0.0000000000000000001234", "0.000000000000000000001", "0.00001", "0.0001234", "1.2345678901234567e-5",
      "0.9999999999999999", "0.99999999999999999", "0.999999999999999999999", "1.0000000000000002",
      "1.00000000000000022", "0.1000000000000000055511151231257827", "0.5000000000000000000001",
      "4.35e-22", "123.456e-3", "3.4028234663852886e38", "0.000000000000000000000000000001",
  };
  std::mt19937_64 random(20261220);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-60, 60);
  for (int i = 0; i < 100000; ++i) {
    // An embedding's numbers, wider ranges, and doubles of any finite bit pattern.
    double value = unit(random);
    if (i % 3 == 1) value = std::ldexp(value, scale(random));
    if (i % 3 == 2) {
      do value = std::bit_cast<double>(random()); while (!std::isfinite(value));
    }
    char shortest[64];
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
    char seventeen[64];
    std::snprintf(seventeen, sizeof seventeen, "%.17g", value);
    texts.emplace_back(shortest, end);
    texts.emplace_back(seventeen);
  }
  // Numbers written from floats (as services that keep float vectors send them): nine digits at
  // the most, small significands, most of them within 2^53 with the power of ten.
  std::uniform_int_distribution<int> float_scale(-30, 3);
  for (int i = 0; i < 50000; ++i) {
    const float value = static_cast<float>(std::ldexp(unit(random), i % 2 ? float_scale(random) : 0));
    char shortest[64];
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
    char nine[64];
    std::snprintf(nine, sizeof nine, "%.9g", static_cast<double>(value));
    texts.emplace_back(shortest, end);
    texts.emplace_back(nine);
  }
  // Near 2^53, where a significand stops being an exact double, with the fraction's digit count
  // from one to nineteen.
  for (const char* digits : {"9007199254740991", "9007199254740992", "9007199254740993", "9007199254740994",
                             "9007199254740995", "18014398509481985", "9999999999999999", "1000000000000000"}) {
    const std::string run = digits;
    for (std::size_t point = 0; point < run.size(); ++point) {
      texts.push_back(run.substr(0, point) + (point ? "." : "0.") + run.substr(point));
      texts.push_back("-0." + std::string(point, '0') + run.substr(0, 19 - std::min<std::size_t>(point, 19)));
    }
  }
  for (const char* separator : {", ", ",", " ,\n\t"}) {
    SCOPED_TRACE(std::string("separator '") + separator + "'");
    // Two lists, the second the first backwards, and text after them: every number is read with
    // room behind it, the last ones near the end too.
    std::string document = R"({"embeddings": {"float": [[)";
    for (std::size_t i = 0; i < texts.size(); ++i) document += (i ? separator : "") + texts[i];
    document += "], [";
    for (std::size_t i = texts.size(); i-- > 0;) document += texts[i] + (i ? separator : "");
    document += "]]}, \"meta\": {\"billed_units\": {\"input_tokens\": 3}}}";
    std::vector<std::vector<double>> seen;
    const TakenValues taken{.path = {{"embeddings"}, {"float"}, kAnyItem},
                            .take = {},
                            .take_numbers = [&seen](std::vector<double>& numbers) {
                              seen.push_back(std::move(numbers));
                              return Json("taken");
                            }};
    const Json value = json_loads(document, taken);
    EXPECT_EQ(value["meta"]["billed_units"]["input_tokens"], 3);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].size(), texts.size());
    ASSERT_EQ(seen[1].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const double expected = from_chars_reference(texts[i]);
      const double forwards = seen[0][i];
      const double backwards = seen[1][texts.size() - 1 - i];
      ASSERT_EQ(std::memcmp(&forwards, &expected, sizeof expected), 0) << texts[i] << ": " << forwards;
      ASSERT_EQ(std::memcmp(&backwards, &expected, sizeof expected), 0) << texts[i] << ": " << backwards;
    }
  }
}

// With only_path, the members off the path above the taken values (but the kept ones) are left
// out, and what stands there is checked as json_loads checks it: every one of Python's cases,
// placed there at two levels, reads or fails as json_loads reads the whole document.
TEST(JsonLoadsTaking, OnlyPathLeavesOtherMembersOutWithTheSameErrors) {
  const TakenValues taken{.path = {{"embeddings"}, {"float"}, kAnyItem},
                          .take = {},
                          .take_numbers = [](std::vector<double>&) { return Json("taken"); },
                          .only_path = true,
                          .kept = {"index"}};
  std::vector<std::string> inputs;
  for (const auto& c : golden()) inputs.push_back(c.at("input").get<std::string>());
  inputs.push_back(std::string(json_loads_max_depth + 1, '[') + std::string(json_loads_max_depth + 1, ']'));
  inputs.push_back(std::string(4400, '7'));
  inputs.push_back(R"({"a": [1, {"b": "\ud83d\ude00 \u00e9"}], "c": null})");
  std::size_t read = 0;
  std::size_t failed = 0;
  for (const auto& input : inputs) {
    for (const bool nested : {false, true}) {
      const std::string document =
          nested ? R"({"embeddings": {"int8": )" + input + R"(, "float": [[1.5, 2]]}, "index": 3})"
                 : R"({"id": )" + input + R"(, "embeddings": {"float": [[1.5, 2]]}, "index": 3})";
      SCOPED_TRACE(document.substr(0, 80));
      std::string expected_error;
      Json expected;
      try {
        expected = json_loads(document);
        expected.erase("id");
        expected["embeddings"].erase("int8");
        expected["embeddings"]["float"][0] = "taken";
      } catch (const exceptions::Exception& e) {
        expected_error = std::string(e.class_name()) + ": " + e.what();
      }
      try {
        const Json value = json_loads(document, taken);
        EXPECT_EQ(expected_error, "") << "read without an error";
        EXPECT_EQ(value.dump(), expected.dump());
        ++read;
      } catch (const exceptions::Exception& e) {
        EXPECT_EQ(std::string(e.class_name()) + ": " + e.what(), expected_error);
        ++failed;
      }
    }
  }
  // Python's cases hold both kinds.
  EXPECT_GT(read, 10u);
  EXPECT_GT(failed, 10u);
}

// Kept members are read wherever an object of the path holds them; items of lists are never left
// out, and nothing below the taken level is.
TEST(JsonLoadsTaking, OnlyPathKeepsThePathAndTheKeptMembers) {
  const TakenValues taken{.path = {{"data"}, kAnyItem, {"embedding"}},
                          .take = {},
                          .take_numbers = [](std::vector<double>&) { return Json("taken"); },
                          .only_path = true,
                          .kept = {"index"}};
  const std::string document =
      R"({"object": "list", "data": [{"object": "embedding", "embedding": [0.5, 1], "index": 1},)"
      R"( {"embedding": [[1], "a", {"x": 2}], "index": 0, "extra": [1]}, 7, "s"], "model": "m", "usage": {"total_tokens": 2}})";
  EXPECT_EQ(json_loads(document, taken).dump(),
            json_loads(R"({"data": [{"embedding": "taken", "index": 1}, {"embedding": [[1], "a", {"x": 2}], "index": 0}, 7, "s"]})")
                .dump());
}

// A long list with a bad element amid its numbers fails as json_loads without the taker does, or
// is read as any list (one with something else than numbers), the same text either way.
TEST(JsonLoadsTaking, BadElementsAmidLongListsFailAsWithoutTheTaker) {
  const std::string numbers = "0.4997501748775857, -0.123456789012345, 0.5, 17, -0.0001, ";
  const std::string after = ", 0.4997501748775857, -0.123456789012345, 0.5, 17, -0.0001]], \"x\": 1}}";
  const std::vector<std::string> bad = {
      "01",   "1.",    "-",    "1e5e", "-x",   "1 2",  "1,,2", "1.5.5", "1.e5", ".5",   "+1",  "1.5e",   "1.5E+",
      "--1",  "-.5",   "1]",   "0x10", "1.5a", "00.5", "-00",  "1e",    "1E-",  "NaN",  "true", "\"1\"", "[1]",
      "null", "1.5 ,", "1\t",  "0.123456789012345678901234567890e1", "12345678901234567890123", "-0.0e-0",
      "1.5e+0010", "9.9999999999999999999",
  };
  const TakenValues taken{.path = {{"embeddings"}, {"float"}, kAnyItem},
                          .take = {},
                          .take_numbers = [](std::vector<double>& numbers) { return Json(numbers); }};
  for (const auto& element : bad) {
    const std::string document = "{\"embeddings\": {\"float\": [[" + numbers + element + after;
    SCOPED_TRACE(element);
    std::string expected;
    Json expected_value;
    try {
      expected_value = json_loads(document);
    } catch (const exceptions::Exception& e) {
      expected = std::string(e.class_name()) + ": " + e.what();
    }
    try {
      const Json value = json_loads(document, taken);
      EXPECT_EQ(expected, "") << "taken without an error";
      // Numbers compared as the doubles they give (a taken list has no integers).
      const auto as_doubles = [](Json list) {
        for (Json& item : list)
          if (item.is_number()) item = item.get<double>();
        return list.dump();
      };
      EXPECT_EQ(as_doubles(value["embeddings"]["float"][0]), as_doubles(expected_value["embeddings"]["float"][0]));
      EXPECT_EQ(value["embeddings"]["x"], expected_value["embeddings"]["x"]);
    } catch (const exceptions::Exception& e) {
      EXPECT_EQ(std::string(e.class_name()) + ": " + e.what(), expected);
    }
  }
}

}  // namespace
}  // namespace zintra_core::text
