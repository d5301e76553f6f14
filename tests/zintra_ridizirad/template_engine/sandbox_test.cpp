// The sandbox's refusals and limits: what a hostile template cannot do.
#include <gtest/gtest.h>

#include "zintra_ridizirad/template_engine/environment.hpp"

namespace zintra_ridizirad::template_engine {
namespace {

// One row pairs a template with the limit it must hit. The name becomes the suffix of the
// generated test name, so it has to be unique and hold only letters, digits and underscores.
struct LimitCase {
  const char* name;
  const char* source;
  const char* limit;
};

class SandboxLimits_ : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SandboxLimits_, RefusesWithTheLimitsName) {
  // max_range_size is left unset, so the two range rows run against the default bound, which has
  // to be below 100001 for the second of them to pass.
  EnvironmentOptions options;
  options.limits.max_output_size = 1 << 20;
  options.limits.max_string_size = 1 << 20;
  options.limits.max_list_size = 100'000;
  options.limits.max_loop_iterations = 10'000;
  options.limits.max_recursion_depth = 50;
  Environment env(options);
  try {
    env.from_string(GetParam().source).render();
    // Reached only when the template rendered to the end, so a limit that silently stops working
    // fails the test.
    FAIL() << "rendered without reaching a limit";
  } catch (const SandboxLimitError& e) {
    EXPECT_EQ(e.limit(), GetParam().limit);
    EXPECT_NE(std::string(e.what()).find(GetParam().limit), std::string::npos) << e.what();
    // The limit error must also answer to the name of its base kind, so code that asks for
    // SecurityError catches limits too.
    EXPECT_TRUE(e.is_instance("SecurityError"));
  }
}

// Each row has to reach its own limit before another one. The output row loops 5000 times, under
// the 10'000 iterations, but 1049 pieces of 1000 characters already exceed 1048576. The nested
// loops stay at 1000 each, so only a count shared between them reaches 10'000. In the repetition
// of 'abc' the length times 3 overflows 64 bits, so the size test must not rely on a wrapped
// product.
INSTANTIATE_TEST_SUITE_P(
    Limits, SandboxLimits_,
    ::testing::Values(LimitCase{"huge_range", "{{ range(10**10)|list|length }}", "max_range_size"},
                      LimitCase{"range_over_default_bound", "{{ range(100001)|length }}", "max_range_size"},
                      LimitCase{"string_repetition", "{{ 'a' * 10**9 }}", "max_string_size"},
                      LimitCase{"repetition_before_allocation", "{{ 'abc' * 9223372036854775807 }}", "max_string_size"},
                      LimitCase{"doubling_concatenation", "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", "max_string_size"},
                      LimitCase{"list_repetition", "{{ [0] * 10**8 }}", "max_list_size"},
                      LimitCase{"nested_loops", "{% for a in range(1000) %}{% for b in range(1000) %}{% endfor %}{% endfor %}", "max_loop_iterations"},
                      LimitCase{"output_size", "{% for i in range(5000) %}{{ 'x' * 1000 }}{% endfor %}", "max_output_size"},
                      LimitCase{"macro_recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "max_recursion_depth"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sandbox, ReachesNothingButData) {
  Environment env;
  // Reading an internal attribute gives an undefined value; using it is refused.
  EXPECT_EQ(env.from_string("[{{ ''.__class__ }}]").render(), "[]");
  EXPECT_THROW(env.from_string("{{ ''.__class__.__mro__ }}").render(), SecurityError);
  EXPECT_THROW(env.from_string("{{ x.__init__.__globals__ }}").render({{"x", zintra_core::Json::object()}}), SecurityError);
  // Like the read of __class__ above, a single read of an internal name renders as empty text; the
  // refusals need a further step on that undefined value.
  EXPECT_EQ(env.from_string("{{ range.__self__ }}").render(), "");
  EXPECT_THROW(env.from_string("{{ cycler(1).__class__() }}").render(), SecurityError);
}

TEST(Sandbox, ImmutableEnvironmentRefusesChanges) {
  EnvironmentOptions options;
  options.immutable = true;
  Environment env(options);
  EXPECT_THROW(env.from_string("{{ l.append(1) }}").render({{"l", zintra_core::Json::array()}}), SecurityError);
  EXPECT_THROW(env.from_string("{{ d.pop('a') }}").render(zintra_core::Json{{"d", {{"a", 1}}}}), SecurityError);
  // A method that only reads still works, so immutability is not a ban on method calls.
  EXPECT_EQ(env.from_string("{{ d.get('a') }}").render(zintra_core::Json{{"d", {{"a", 1}}}}), "1");
}

TEST(Analysis, UndeclaredVariablesFollowJinja) {
  Environment env;
  using Set = std::set<std::string>;
  EXPECT_EQ(env.undeclared_variables("{% set foo = 42 %}{{ bar + foo }}"), Set({"bar"}));
  // x is assigned only when c holds, so its later use may still need a value from the caller and
  // it is reported; foo above is set unconditionally and is not.
  EXPECT_EQ(env.undeclared_variables("{% if c %}{% set x = 1 %}{% endif %}{{ x }}"), Set({"c", "x"}));
  EXPECT_EQ(env.undeclared_variables("{% for i in xs %}{{ i }}{{ loop.index }}{% endfor %}"), Set({"xs"}));
  // Built-in globals are not variables the caller has to supply.
  EXPECT_EQ(env.undeclared_variables("{{ range(3) }}{{ namespace }}"), Set());
  EXPECT_THROW(env.undeclared_variables("{% if %}"), TemplateSyntaxError);
}

TEST(Environment, RefusesUnusableDelimiters) {
  EnvironmentOptions same;
  // This equals the default block start, so the lexer could not tell an expression from a
  // statement.
  same.variable_start_string = "{%";
  EXPECT_THROW(Environment{same}, TemplateError);
  EnvironmentOptions newline;
  newline.newline_sequence = "\t";
  EXPECT_THROW(Environment{newline}, TemplateError);
}

TEST(PythonStrFormat, FollowsStrFormat) {
  using KV = std::vector<std::pair<std::string, Value>>;
  // Doubled braces come out as single ones, >4 pads 7 to three spaces and the digit, and !r adds
  // the quotes.
  EXPECT_EQ(python_str_format("Hi {name}! {{x}} {n:>4} {f:.2f} {name!r}", KV{{"name", Value("A")}, {"n", Value(7)}, {"f", Value(2.5)}}),
            "Hi A! {x}    7 2.50 'A'");
  EXPECT_THROW(python_str_format("{missing}", {}), zintra_core::KeyError);
  EXPECT_THROW(python_str_format("{}", {}), zintra_core::IndexError);
  EXPECT_THROW(python_str_format("oops }", {}), zintra_core::ValueError);
  EXPECT_THROW(python_str_format("{a.b}", KV{{"a", Value("x")}}), zintra_core::AttributeError);
}

}  // namespace
}  // namespace zintra_ridizirad::template_engine
