/*
 * Exercises the two template strategies: each finds the placeholder names in a template and
 * renders it, with variables, into a list of message contents whose first entry is the text.
 * Rendered text is read back through one helper and failures through another that returns the
 * error's message, so the tests pin exact wording as well as behaviour. The string strategy
 * follows Python's format rules and fails on a missing value. The Jinja strategy depends on the
 * environment it was built with, so its tests move from the restricted default to other
 * environments, then to parameter checks and template checks.
 */
#include <gtest/gtest.h>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/prompt_builder/package.hpp"

namespace zintra_ridizirad::prompt_builder {
namespace {

using zintra_core::Json;
using exceptions::RidiziradValueError;
using Keys = std::set<std::string>;

// An empty list makes at(0) throw, and a first entry that isn't text makes std::get throw, so a
// wrong shape fails the test instead of passing unnoticed.
std::string text_of(const std::vector<schema::MessageContent>& contents) { return std::get<std::string>(contents.at(0)); }

// Returns a marker when nothing was thrown, so a missing failure shows up as a text mismatch in
// the caller. Other exception types are not caught here and fail the test by escaping.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RidiziradValueError& e) {
    return e.message();
  }
  return "<no error>";
}

const std::string kStringFailure =
    "Failed to format the string template. Check that all template placeholders have values, then retry.";

TEST(StringFormatStrategy, ExtractsKeysLikeThePattern) {
  StringFormatStrategy s;
  // One template holds the cases: a repeated name gives one key, inner spaces, conversions and
  // specs stay part of the key, and {} gives the empty key. Doubled or tripled braces and a name
  // with a line break give none.
  EXPECT_EQ(s.extract_keys("Hi {name}, {name} and { spaced } {x!r} {y:>3} {{literal}} {{{triple}}} {} {a\nb}"),
            Keys({"name", " spaced ", "x!r", "y:>3", ""}));
  EXPECT_EQ(s.extract_keys(""), Keys());
}

TEST(StringFormatStrategy, RendersWithPythonFormat) {
  StringFormatStrategy s(std::make_shared<Json>(Json{{"name", "default"}, {"n", 1}}));
  // The call's "Ann" wins over the default "default", and the doubled braces collapse to single
  // ones in the output.
  EXPECT_EQ(text_of(s.format("Hi {name}! {{x}}", Json{{"name", "Ann"}})), "Hi Ann! {x}");
  EXPECT_EQ(text_of(s.format("Hi {name}!")), "Hi default!");
  // Fields with a spec or conversion are keys of their own; given a value, they render from the bare name.
  EXPECT_EQ(text_of(s.format("{n} {n:>3} {n!r}", Json{{"n:>3", 0}, {"n!r", 0}})), "1   1 1");
  // Nested JSON is written as Python would print it: single quotes, None for null and True for
  // true.
  EXPECT_EQ(text_of(s.format("{v}", Json{{"v", Json{{"a", {1.5, nullptr, true}}}}})), "{'a': [1.5, None, True]}");
  // The rendered text comes first and the extra contents follow it, so one text and two extras
  // make 3.
  auto contents = s.format("x", nullptr, std::vector<schema::MessageContent>{std::string("a"), schema::ToolCall{"1", "f"}});
  EXPECT_EQ(contents.size(), 3u);
}

TEST(StringFormatStrategy, EveryRenderingFailureIsOneError) {
  StringFormatStrategy s;
  // "triple" has a value, yet its template still has to fail, because three braces do not form a
  // key. "x!r" has a value under that full name only; there is none for the bare x that the field
  // renders from.
  const Json vars{{"name", "x"}, {"triple", "t"}, {" spaced ", "s"}, {"x!r", "v"}};
  for (const char* tmpl : {"{{{triple}}}", "{x!r}", "{}", "{0}", "oops }", "open {", "{a\nb}", "{missing}"}) {
    SCOPED_TRACE(tmpl);
    EXPECT_EQ(message_of([&] { s.format(tmpl, vars); }), kStringFailure);
  }
  // The key must match with its spaces: " spaced " is looked up as written, not trimmed.
  EXPECT_EQ(text_of(s.format("{ spaced }", vars)), "s");
  try {
    s.format("{missing}");
  } catch (const RidiziradValueError& e) {
    EXPECT_TRUE(e.cause());
    // All rendering failures share one message, so the underlying error type in debug_info is what
    // tells a missing key from a malformed template.
    EXPECT_EQ(e.debug_info()["error_type"], "KeyError");
  }
}

TEST(JinjaFormatStrategy, RestrictedByDefault) {
  JinjaFormatStrategy s;
  EXPECT_EQ(text_of(s.format("Hello {name}!", Json{{"name", "World"}})), "Hello World!");
  // A missing variable renders as nothing here, whereas the string strategy treats it as an error.
  EXPECT_EQ(text_of(s.format("Hello {name}!")), "Hello !");
  EXPECT_EQ(s.extract_keys("Hello {name}!"), Keys({"name"}));
  // Only names the caller has to supply count as keys: the loop variable i and the function len
  // are left out.
  EXPECT_EQ(s.extract_keys("{len(items)}{% for i in items %}{i}{% endfor %}"), Keys({"items"}));
  EXPECT_EQ(s.extract_keys(""), Keys());
  // The environment may also be named by text; the match is case-sensitive, as the rejected
  // "RESTRICTED" in the next test shows.
  EXPECT_EQ(text_of(JinjaFormatStrategy(std::string("restricted")).format("{x}", Json{{"x", 1}})), "1");
}

TEST(JinjaFormatStrategy, EnvironmentKinds) {
  JinjaFormatStrategy d(schema::JinjaEnvType::JINJA_DEFAULT);
  // This environment takes double braces and has the safe filter, which the restricted one
  // refuses.
  EXPECT_EQ(text_of(d.format("{{ name|safe }}", Json{{"name", "x"}})), "x");
  JinjaFormatStrategy custom(Json{{"trim_blocks", true}});
  // With trim_blocks the line break straight after the block tag is dropped, so the result is
  // "yes" without a leading blank line.
  EXPECT_EQ(text_of(custom.format("{% if true %}\nyes{% endif %}")), "yes");
  // An empty object is a valid set of custom parameters, unlike the empty array rejected further
  // down.
  EXPECT_EQ(text_of(JinjaFormatStrategy(Json::object()).format("{{ range(2)|list }}")), "[0, 1]");
  template_engine::Environment own;
  JinjaFormatStrategy given(own);
  EXPECT_EQ(text_of(given.format("{{ 'x'|safe }}")), "x");
  // The pattern check applies to an environment supplied by the caller too, not just to the
  // restricted one.
  EXPECT_EQ(message_of([&] { given.format("{{ x.__class__ }}"); }),
            "Template contains dangerous pattern: '__[a-zA-Z_]+__'. Remove the pattern from the template and retry.");

  const std::string invalid = "Invalid Jinja environment: ";
  EXPECT_EQ(message_of([] { (void)JinjaFormatStrategy(std::string("RESTRICTED")); }),
            invalid + "'RESTRICTED'. Use a supported Jinja environment and retry.");
  EXPECT_EQ(message_of([] { (void)JinjaFormatStrategy(Json(nullptr)); }), invalid + "None. Use a supported Jinja environment and retry.");
  EXPECT_EQ(message_of([] { (void)JinjaFormatStrategy(Json(3)); }), invalid + "3. Use a supported Jinja environment and retry.");
  EXPECT_EQ(message_of([] { (void)JinjaFormatStrategy(Json::array()); }), invalid + "[]. Use a supported Jinja environment and retry.");
}

TEST(JinjaFormatStrategy, CustomParametersAreChecked) {
  // The allowed names are exactly the boolean and the text parameters together.
  std::set<std::string_view> both(ALLOWED_JINJA_BOOL_PARAMS.begin(), ALLOWED_JINJA_BOOL_PARAMS.end());
  both.insert(ALLOWED_JINJA_STR_PARAMS.begin(), ALLOWED_JINJA_STR_PARAMS.end());
  EXPECT_EQ(std::set<std::string_view>(ALLOWED_JINJA_ENV_PARAMS.begin(), ALLOWED_JINJA_ENV_PARAMS.end()), both);
  // Comparing sets hides repeats, so the size is pinned as well; the message below lists the same
  // 15 names.
  EXPECT_EQ(ALLOWED_JINJA_ENV_PARAMS.size(), 15u);
  // Unknown names are reported before value types: trim_blocks has the wrong type here, yet only
  // alpha and zeta are named, in sorted order rather than the order given.
  EXPECT_EQ(message_of([] { JinjaFormatStrategy::create_custom_environment(Json{{"zeta", 1}, {"trim_blocks", 1}, {"alpha", 2}}); }),
            "Unsupported Jinja environment parameters: alpha, zeta. Supported parameters: autoescape, block_end_string, "
            "block_start_string, comment_end_string, comment_start_string, enable_async, keep_trailing_newline, "
            "line_comment_prefix, line_statement_prefix, lstrip_blocks, newline_sequence, optimized, trim_blocks, "
            "variable_end_string, variable_start_string. Remove the unsupported parameters and retry.");
  // The number 1 is not converted to true; only a JSON boolean passes.
  EXPECT_EQ(message_of([] { JinjaFormatStrategy::create_custom_environment(Json{{"trim_blocks", 1}}); }),
            "Parameter 'trim_blocks' must be a boolean. Pass a boolean value and retry.");
  // Null does not mean "use the default"; a caller leaves the parameter out instead.
  EXPECT_EQ(message_of([] { JinjaFormatStrategy::create_custom_environment(Json{{"line_statement_prefix", nullptr}}); }),
            "Parameter 'line_statement_prefix' must be a string. Pass a string value and retry.");
  // The value passes the type check, but "{{" is already Jinja's default start of a variable, and
  // the delimiters must differ, so building the environment fails.
  EXPECT_EQ(message_of([] { JinjaFormatStrategy::create_custom_environment(Json{{"block_start_string", "{{"}}); }),
            "Failed to create Jinja environment with params {'block_start_string': '{{'}. Check the Jinja environment "
            "parameters and retry.");
}

TEST(JinjaFormatStrategy, SanitisedAndCheckedTemplates) {
  JinjaFormatStrategy s;
  const std::string format_failure =
      "Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.";
  EXPECT_EQ(message_of([&] { s.format("{name|safe}", Json{{"name", "x"}}); }), format_failure);
  EXPECT_EQ(message_of([&] { s.format("{dict(a=1)}"); }), format_failure);
  // With single braces as delimiters, literal JSON in a prompt is parsed as an expression and
  // fails; key extraction fails on it too, with a message of its own.
  EXPECT_EQ(message_of([&] { s.format("Return {\"a\": 1}"); }), format_failure);
  EXPECT_EQ(message_of([&] { s.extract_keys("Return {\"a\": 1}"); }),
            "Failed to extract keys from the Jinja template. Check the template syntax and retry.");
  auto dangerous = [&](const char* tmpl) { return message_of([&] { s.format(tmpl); }); };
  // The match ignores case and allows blanks before the bracket. The message shows the pattern
  // with its backslashes doubled.
  EXPECT_EQ(dangerous("EVAL (1)"), "Template contains dangerous pattern: 'eval\\\\s*\\\\('. Remove the pattern from the template and retry.");
  // The pattern is not tied to the start of a word, so "reopen(" matches through its last four
  // letters.
  EXPECT_EQ(dangerous("reopen(x)"), "Template contains dangerous pattern: 'open\\\\s*\\\\('. Remove the pattern from the template and retry.");
  // Ordinary prose matches as well: "import" followed by a blank is enough.
  EXPECT_EQ(dangerous("please import this"), "Template contains dangerous pattern: 'import\\\\s+'. Remove the pattern from the template and retry.");
  EXPECT_EQ(dangerous("from os import path"), "Template contains dangerous pattern: 'import\\\\s+'. Remove the pattern from the template and retry.");
  // Only the template text is checked; the same words inside a variable's value come through
  // unchanged.
  EXPECT_EQ(text_of(s.format("{v}", Json{{"v", "eval(1) __class__"}})), "eval(1) __class__");
  // Key extraction does not raise the dangerous-pattern error; it reports the root name x.
  EXPECT_EQ(s.extract_keys("{x.__class__}"), Keys({"x"}));
  // The sandbox's bound survives the sanitised range.
  EXPECT_EQ(message_of([&] { s.format("{range(10**10)|list}"); }), format_failure);
}

}  // namespace
}  // namespace zintra_ridizirad::prompt_builder
