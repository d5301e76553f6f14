/*
 * Runs json_repair_loads on well-formed, damaged, truncated and non-JSON text and checks the value
 * it returns. Most inputs sit in a table whose expected side is itself JSON text, read by
 * json_loads, so the comparison is between parsed values and spacing or escape style in a row does
 * not matter. Separate tests cover what a table row cannot state well: NaN, bytes that are not
 * UTF-8, and the nesting bound with its exception.
 */
#include "zintra_core/text/json_repair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_core::text {
namespace {

// Both members are C strings, so a row ends at its first NUL byte. The expected text has to be
// readable by json_loads without repair; a result of "no value" is written as two quote
// characters, which load as an empty string.
struct Case {
  const char* input;
  const char* expected;  // the value as JSON text
};

// One row per rule of the header, and the shapes models actually send.
const Case cases[] = {
    // well-formed text is read as json.loads reads it, whatever its kind
    {R"({"a": 1, "b": [true, null]})", R"({"a": 1, "b": [true, null]})"},
    {R"({"a": 1, "a": 2})", R"({"a": 2})"},
    {R"("just text")", R"("just text")"},
    {"42", "42"},
    {"[]", "[]"},
    // nothing to repair into
    {"", R"("")"},
    {"   ", R"("")"},
    {"I cannot help with that.", R"("")"},
    {"42 apples", R"("")"},
    // text around the value
    {"```json\n{\"a\": 1}\n```", R"({"a": 1})"},
    {"Here is the result: {\"a\": 1}. Hope it helps!", R"({"a": 1})"},
    {"[1, 2] and then {\"a\": 1}", "[1, 2]"},
    {"{\"a\": 1} {\"b\": 2}", R"({"a": 1})"},
    // commas
    {R"({"a": 1,})", R"({"a": 1})"},
    {R"([1, 2, ])", "[1, 2]"},
    {R"([1,, 2])", "[1, 2]"},
    {R"({, "a": 1})", R"({"a": 1})"},
    {"{\"a\": 1\n\"b\": 2}", R"({"a": 1, "b": 2})"},
    {"[1 2 3]", "[1, 2, 3]"},
    {"[\"a\"\n\"b\"]", R"(["a", "b"])"},
    // quotes and keys
    {"{'a': 'b'}", R"({"a": "b"})"},
    {"{a: 1, b_c: 'x'}", R"({"a": 1, "b_c": "x"})"},
    {"{first name: 'Ann'}", R"({"first name": "Ann"})"},
    {R"({"a" 1})", R"({"a": 1})"},
    {R"({"a": })", R"({"a": ""})"},
    {R"({"a":, "b": 2})", R"({"a": "", "b": 2})"},
    {R"({"text": "he said "hi" to me"})", R"({"text": "he said \"hi\" to me"})"},
    {"{'text': 'it's fine'}", R"({"text": "it's fine"})"},
    {"{\"text\": \"line one\nline two\ttab\"}", R"({"text": "line one\nline two\ttab"})"},
    {R"({"path": "C:\dir\xyz", "q": "\u00e9\ud83d\ude00", "s": "\'"})",
     R"({"path": "C:\\dir\\xyz", "q": "é😀", "s": "'"})"},
    {R"({"lone": "\ud800x"})", R"({"lone": "�x"})"},
    // literals and numbers
    {"{'a': True, 'b': False, 'c': None}", R"({"a": true, "b": false, "c": null})"},
    {"[+1, .5, 5., -0.25e1, 1e3, 18446744073709551615]", "[1, 0.5, 5.0, -2.5, 1000.0, 18446744073709551615]"},
    {"[12px, -, trueish]", R"(["12px", "-", "trueish"])"},
    {"{'status': None of these, 'n': 1}", R"({"status": "None of these", "n": 1})"},
    {"{\"a\": pending review\n}", R"({"a": "pending review"})"},
    {"{url: https://example.com/x?y=1}", R"({"url": "https://example.com/x?y=1"})"},
    // comments
    {"{\n  // the name\n  \"a\": 1, # trailing\n  /* block */ \"b\": 2\n}", R"({"a": 1, "b": 2})"},
    // closers
    {R"({"a": [1, 2})", R"({"a": [1, 2]})"},
    {R"([{"a": 1], 2])", R"([{"a": 1}])"},
    {R"({"a": 1}]})", R"({"a": 1})"},
    {R"([1, }, 2])", "[1, 2]"},
    // truncated output
    {R"({"a": 1, "b": [1, 2)", R"({"a": 1, "b": [1, 2]})"},
    {R"({"a": "unfinished)", R"({"a": "unfinished"})"},
    {R"({"a": 1, "b)", R"({"a": 1, "b": ""})"},
    {R"({"a": 1, "b":)", R"({"a": 1, "b": ""})"},
    {R"({"a": {"b": {"c": "d)", R"({"a": {"b": {"c": "d"}}})"},
    {"[\"a\\", R"(["a"])"},
    {"{", "{}"},
    {"[", "[]"},
};

TEST(JsonRepairLoads, CaseTable) {
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what ties each failure to
    // its input.
    SCOPED_TRACE(c.input);
    // For example, in [{"a": 1], 2] the first ] closes both the object and the array, so the value
    // is [{"a": 1}] and the remaining text is ignored.
    EXPECT_EQ(json_repair_loads(c.input), json_loads(c.expected));
  }
}

// NaN is unequal to itself, so an equality row could not check it.
TEST(JsonRepairLoads, PythonLiteralsOfNumbers) {
  const Json value = json_repair_loads("[NaN, Infinity, -Infinity, 1,]");
  // Fatal on purpose: value[0] below needs a non-empty array. Four elements also show that the
  // trailing comma adds none.
  ASSERT_EQ(value.size(), 4u);
  EXPECT_TRUE(std::isnan(value[0].get<double>()));
  EXPECT_EQ(pyfmt::repr(value), "[nan, inf, -inf, 1]");
}

TEST(JsonRepairLoads, TextThatIsNotUtf8IsKeptAsReplacementCharacters) {
  EXPECT_EQ(json_repair_loads("{\"a\": \"x\xffy\"}"), json_loads(R"({"a": "x\ufffdy"})"));
  // The trailing comma makes this text need repair besides the bad byte, and the result must still
  // match the line above.
  EXPECT_EQ(json_repair_loads("{\"a\": \"x\xffy\",}"), json_loads(R"({"a": "x\ufffdy"})"));
}

TEST(JsonRepairLoads, DeepNestingStopsAtTheBound) {
  // The brackets are never closed, so the repair closes them: [[[ becomes [[[]]], whose outer
  // array holds one element.
  EXPECT_EQ(json_repair_loads(std::string(json_loads_max_depth, '[')).size(), 1u);
  // One level more must throw rather than return a shortened value.
  EXPECT_THROW(json_repair_loads(std::string(json_loads_max_depth + 1, '[') + "x"), RuntimeError);
}

}  // namespace
}  // namespace zintra_core::text
