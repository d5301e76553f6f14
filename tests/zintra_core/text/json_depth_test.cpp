// Deeply nested JSON: refused where it enters, and never taken down the library's own writers.
#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace {

using zintra_core::Json;
using zintra_core::MAX_JSON_DEPTH;
using zintra_core::MAX_JSON_WRITE_DEPTH;
using zintra_core::RecursionError;

std::string nested_text(std::size_t depth, char open = '[') {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"k\": ";
  text += '1';
  text.append(depth, open == '[' ? ']' : '}');
  return text;
}

// Built without recursion, so that making the value is never what fails.
Json nested_value(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(ParseJson, RefusesNestingBeyondTheBound) {
  EXPECT_EQ(zintra_core::json_depth(zintra_core::parse_json(nested_text(MAX_JSON_DEPTH))), MAX_JSON_DEPTH);
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {nested_text(MAX_JSON_DEPTH + 1), "maximum recursion depth exceeded while decoding a JSON array from a unicode string"},
      {nested_text(100000), "maximum recursion depth exceeded while decoding a JSON array from a unicode string"},
      {nested_text(MAX_JSON_DEPTH + 1, '{'), "maximum recursion depth exceeded while decoding a JSON object from a unicode string"},
      // Refused before parsing, so even text that would not parse is refused for its depth.
      {std::string(30000, '['), "maximum recursion depth exceeded while decoding a JSON array from a unicode string"},
  };
  for (const auto& c : cases) {
    try {
      zintra_core::parse_json(c.text);
      ADD_FAILURE() << "accepted " << c.text.size() << " bytes";
    } catch (const RecursionError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.is_instance("RuntimeError"));
    }
  }
}

TEST(ParseJson, BracketsInsideStringsDoNotCount) {
  // Escaped quotes and backslashes must not end the string early or late.
  std::string brackets(5000, '[');
  for (const std::string& text : {"{\"a\": \"" + brackets + "\"}", "[\"\\\"" + brackets + "\"]",
                                  "[\"\\\\\", \"" + brackets + "\"]"}) {
    Json value = zintra_core::parse_json(text);
    EXPECT_LE(zintra_core::json_depth(value), 1u) << text.substr(0, 12);
  }
  EXPECT_THROW(zintra_core::parse_json("[\"\\\\\"" + std::string(MAX_JSON_DEPTH + 1, '[')), RecursionError);
}

TEST(ParseJson, TextThatIsNotJsonIsAValueError) {
  for (const char* text : {"", "{", "[1,]", "nul", "1e999", "[-1e999]", "{\"a\": 1E400}"}) {
    try {
      zintra_core::parse_json(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const zintra_core::ValueError&) {
    }
  }
}

TEST(JsonDepth, CountsContainersAndStopsEarly) {
  struct Case {
    Json value;
    std::size_t depth;
  };
  const Case cases[] = {
      {1, 0}, {"x", 0}, {Json::array(), 1}, {Json::object(), 1}, {Json{{"a", {1, {2, Json::object()}}}}, 4},
      {Json::parse(R"([[], [[[]]], {"a": [{}]}])"), 4}, {Json::binary({1, 2}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zintra_core::json_depth(c.value), c.depth) << c.value.dump();
  EXPECT_EQ(zintra_core::json_depth(nested_value(50000), 10), 11u);
}

TEST(JsonWriters, RaiseInsteadOfExhaustingTheStack) {
  // A value as deep as input may be, wrapped in a few levels of the library's own, still writes.
  Json deepest = nested_value(MAX_JSON_DEPTH + 10);
  EXPECT_EQ(zintra_core::pyfmt::repr(deepest).size(), 2 * (MAX_JSON_DEPTH + 10) + 1);
  EXPECT_EQ(zintra_core::pyfmt::json_dumps(deepest, {.indent = 1}).size() > 0, true);

  Json too_deep = nested_value(100000);
  EXPECT_THROW(zintra_core::pyfmt::repr(too_deep), RecursionError);
  EXPECT_THROW(zintra_core::pyfmt::str(too_deep), RecursionError);
  EXPECT_THROW(zintra_core::pyfmt::json_dumps(too_deep), RecursionError);
  Json just_over = nested_value(MAX_JSON_WRITE_DEPTH + 1);
  EXPECT_THROW(zintra_core::pyfmt::repr(just_over), RecursionError);
  EXPECT_THROW(zintra_core::pyfmt::json_dumps(just_over), RecursionError);
  EXPECT_NO_THROW(zintra_core::pyfmt::json_dumps(nested_value(MAX_JSON_WRITE_DEPTH)));
}

// The writer of request bodies (dump_json, dump_json_pieces) bounds a caller's value as the
// library's other writers do: RecursionError past MAX_JSON_WRITE_DEPTH, never a stack overflow.
TEST(JsonWriters, RequestBodiesRaiseInsteadOfExhaustingTheStack) {
  struct Row {
    const char* what;
    std::function<void(const Json&)> write;
  };
  const std::vector<Row> rows = {
      {"dump_json", [](const Json& v) { zintra_core::text::dump_json(v); }},
      {"dump_json_to", [](const Json& v) {
         std::string out;
         zintra_core::text::dump_json_to(out, v);
       }},
      {"dump_json_pieces", [](const Json& v) { zintra_core::text::dump_json_pieces(v); }},
  };
  Json in_object = Json::object();
  in_object["messages"] = nested_value(100000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_THROW(row.write(nested_value(100000)), RecursionError);
    EXPECT_THROW(row.write(in_object), RecursionError);
    EXPECT_THROW(row.write(nested_value(MAX_JSON_WRITE_DEPTH + 1)), RecursionError);
    EXPECT_NO_THROW(row.write(nested_value(MAX_JSON_WRITE_DEPTH)));
  }
  EXPECT_EQ(zintra_core::text::dump_json(nested_value(3)), "[[[1]]]");
}

struct Holder {
  Json payload;
  static Holder from_json(const Json& data) {
    zintra_core::RecordReader r(data, "Holder");
    Holder h;
    h.payload = r.required<Json>("payload");
    r.check(false, "payload", "value_error", "Value error, refused");  // the error text reprs the input
    r.finish();
    return h;
  }
};

TEST(RecordReading, RefusesNestingBeyondTheBound) {
  Json data = {{"payload", nested_value(30000)}};
  try {
    Holder::from_json(data);
    ADD_FAILURE() << "accepted";
  } catch (const RecursionError& e) {
    EXPECT_EQ(e.message(), "maximum recursion depth exceeded while reading Holder");
  }
  EXPECT_THROW(Holder::from_json(nested_value(30000)), RecursionError);  // not even a mapping
  // Within the bound the validation error is reported, its input cut as usual.
  Json ok = {{"payload", nested_value(MAX_JSON_DEPTH - 1)}};
  try {
    Holder::from_json(ok);
    ADD_FAILURE() << "accepted";
  } catch (const zintra_core::ValidationError& e) {
    EXPECT_NE(e.message().find("input_value=[[[[[[[[[[[[[[[[[[[[[[[[[...]]]]]]]]]]]]]]]]]]]]]]]]"), std::string::npos)
        << e.message();
  }
}

}  // namespace
