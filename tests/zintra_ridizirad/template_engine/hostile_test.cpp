// Templates written by an attacker: each ends in a typed error or a bounded result, never in a
// signal, std::bad_alloc or a foreign exception, with the sandbox's default limits and, outside the
// sanitizer build, inside a 4 GB address space. Every case runs in a child process, so that a crash
// fails the case instead of the test run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "zintra_ridizirad/template_engine/environment.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves a huge range of addresses for its shadow memory, so a child under the
// 4 GB limit could not work; this macro switches the limit off.
#define ZINTRA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested condition because a compiler without __has_feature could not
// parse the call on the same line as the defined check.
#define ZINTRA_TEST_ASAN 1
#endif
#endif

namespace zintra_ridizirad::template_engine {
namespace {

// Renders each hostile template in a forked child and compares a one-line account of how it ended
// with the expected text. The child turns a result or an exception into a string through outcome
// and sends it back over a pipe; the parent reads it, reaps the child, and puts a signal or a bad
// exit status in its place if there was one. The cases come from one table, whose long sources are
// built with repeat. The tests after the table run in the test process itself and check error
// messages, adjustable limits and what happens to the caller's values.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// "ok:<output>" or "error:<class>[:<limit>]".
std::string outcome(const Environment& env, const std::string& source) {
  try {
    // Parsing and rendering are in the same expression, so a syntax error and a render error are
    // reported through the same handlers.
    return "ok:" + env.from_string(source).render();
  } catch (const SandboxLimitError& e) {
    // Handlers are tried in order, so the narrow one comes first; it adds the name of the limit,
    // which lets a case tell a text limit from a work limit.
    return "error:SandboxLimitError:" + e.limit();
  } catch (const zintra_core::Exception& e) {
    return "error:" + e.class_name();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so it has to be caught before it. No case in the
    // table expects a "foreign:" outcome, so either of these two handlers makes its case fail.
    return "foreign:std::bad_alloc";
  } catch (const std::exception& e) {
    return std::string("foreign:") + e.what();
  }
}

// Runs the case in a child with a 4 GB address space; the child writes its outcome to a pipe.
std::string outcome_in_child(bool chat, const std::string& source) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the end it does not use; the child only writes.
    close(fds[0]);
#ifndef ZINTRA_TEST_ASAN
    rlimit limit{};
    // 4ull << 30 is 4,294,967,296 bytes; the suffix matters, as the same shift on an int would
    // overflow. The limit is set after the fork, so it binds the child and not the test runner.
    limit.rlim_cur = limit.rlim_max = 4ull << 30;
    setrlimit(RLIMIT_AS, &limit);
#endif
    const Environment env = chat ? chat_template_environment() : Environment();
    const std::string result = outcome(env, source);
    // The cut keeps a large output from flooding the pipe and the failure message. Expected texts
    // must fit within it: large_key_missing needs 3 + 500 * 5 + 1 = 2504 characters.
    const std::string head = result.substr(0, 4096);
    std::size_t written = 0;
    // write may accept fewer bytes than it was given, so the loop goes on from where the last call
    // stopped.
    while (written < head.size()) {
      const ssize_t n = write(fds[1], head.data() + written, head.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Ends the child at once, without running the exit handlers or flushing the buffers it
    // inherited from the test runner, and without returning into gtest, which would run the
    // remaining tests a second time.
    _exit(0);
  }
  // The parent must drop its copy of the write end before reading; while any writer is open, read
  // would wait for more data instead of returning 0 at the end.
  close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot be waiting
  // for a parent that waits for it.
  waitpid(pid, &status, 0);
  // The status is looked at before the text, so a child that wrote its outcome and then crashed
  // still fails its case.
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child exited with " + std::to_string(WEXITSTATUS(status));
  return result;
}

struct HostileCase {
  // Becomes the gtest name of the case, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string source;
  // The outcome, or its beginning when it ends in '*'.
  std::string expected;
  // Picks chat_template_environment() instead of a default Environment. It is the last field, so
  // entries that want the default leave it out.
  bool chat = false;
  // gtest finds this when it prints a parameter; without it the failure output would show the raw
  // bytes of the struct.
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsInATypedErrorOrABoundedResult) {
  const HostileCase& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const std::string got = outcome_in_child(c.chat, c.source);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The star itself is not compared: "error:Value*" has 12 characters, so the first 11 of the
  // outcome must be "error:Value". The message shows at most 300 characters of the outcome.
  if (!c.expected.empty() && c.expected.back() == '*')
    EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << got.substr(0, 300);
  else
    EXPECT_EQ(got, c.expected);
  // The time covers the fork, the render and the wait. It is recorded for the report and compared
  // with nothing, so a slow case does not fail here.
  RecordProperty("seconds", std::to_string(seconds));
}

// A million references to a text of a million characters: small while shared, but 10^12 characters
// once written out, which the printing, joining and formatting cases must refuse.
const std::string kBigList = "{% set l = ['x' * 1000000] * 1000000 %}";
// The result of append is assigned to a throwaway name, so the None it returns does not show up in
// the output.
const std::string kCycle = "{% set l = [] %}{% set _ = l.append(l) %}";
// A namespace is used because a plain set inside a for loop is lost when the iteration ends. Each
// pass wraps the list once more, giving 100,001 nested lists after 100,000 passes, built while
// rendering and so beyond the reach of the parser's nesting check. Each outer list holds one
// element, hence length 1 in deep_value_freed.
const std::string kDeep =
    "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = [ns.l] %}{% endfor %}";
// Small enough to be created under the default text limit, yet costly for each operation that
// walks it, which is what the work cases rely on.
const std::string kSixteenMegabytes = "{% set s = 'x' * 16000000 %}";

// The work cases nest range(10) in range(100000), a million passes without a single range longer
// than 100,000. The macro case calls itself twice per level, so f(200) stays 200 deep while asking
// for about 2^200 calls. In wordwrap_of_hyphens two pieces of "ab-" need 6 columns and the width
// is 5, so each line takes one: 10,000 * 3 characters plus 9,999 line breaks make 39999.
std::vector<HostileCase> hostile_cases() {
  // Shared by the cases whose nesting lies in the source text. They fail before anything is
  // rendered, so undefined names such as x in the chain cases play no part.
  const std::string nesting = "error:TemplateSyntaxError";
  // Several numbers sit just past an edge. 1114112 is one more than the last Unicode code point,
  // and 55296 is the first surrogate. Twenty nines do not fit in 64 bits, so they are a ValueError
  // instead of a limit. A precision of 1000000000 fits a 32-bit int and reaches the sandbox limit,
  // while 20000000000 does not fit and is a ValueError. The extreme range would have 2^64 - 1
  // elements, more than a signed 64-bit count can hold.
  return {
      // Nesting: refused while parsing, whatever builds it.
      {"nested_parentheses", "{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}", nesting},
      {"nested_lists", "{{ " + repeat("[", 100000) + repeat("]", 100000) + " }}", nesting},
      {"nested_dicts", "{{ " + repeat("{'a': ", 100000) + "1" + repeat("}", 100000) + " }}", nesting},
      {"nested_not", "{{ " + repeat("not ", 100000) + "1 }}", nesting},
      {"nested_minus", "{{ " + repeat("-", 100000) + "1 }}", nesting},
      {"long_sum", "{{ 1" + repeat(" + 1", 100000) + " }}", nesting},
      {"long_filter_chain", "{{ 1" + repeat("|abs", 100000) + " }}", nesting},
      {"long_attribute_chain", "{{ x" + repeat(".real", 100000) + " }}", nesting},
      {"long_call_chain", "{{ x" + repeat("()", 100000) + " }}", nesting},
      {"long_conditional_chain", "{{ 1" + repeat(" if 1 else 2", 100000) + " }}", nesting},
      {"nested_ifs", repeat("{% if 1 %}", 20000) + repeat("{% endif %}", 20000), nesting},
      {"nested_fors", repeat("{% for i in [1] %}", 20000) + repeat("{% endfor %}", 20000), nesting},
      {"nested_macros", repeat("{% macro m() %}", 20000) + repeat("{% endmacro %}", 20000), nesting},
      {"nested_in_chat_environment", repeat("{% if 1 %}", 20000) + repeat("{% endif %}", 20000), nesting, true},
      {"nesting_within_the_limit", "{{ " + repeat("(", 40) + "1" + repeat(")", 40) + " }}", "ok:1"},
      {"unclosed_nesting", "{{ " + repeat("(", 100000), nesting},
      // Cycles print as Python prints them; the containers are freed when the render ends.
      {"list_holding_itself", kCycle + "{{ l }}|{{ l|pprint }}|{{ l|string }}|{{ '%s' % [l] }}|{{ l == l }}|{{ l in l }}",
       "ok:[[...]]|[[...]]|[[...]]|[[[...]]]|True|True"},
      {"dict_holding_itself", "{% set d = {} %}{% set _ = d.update({'d': d}) %}{{ d }}|{{ d|dictsort }}",
       "ok:{'d': {...}}|[('d', {'d': {...}})]"},
      {"namespace_holding_itself", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}",
       "ok:<Namespace {'me': <Namespace {...}>}>"},
      {"namespace_cycle_in_chat_environment", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}",
       "ok:<Namespace {'me': <Namespace {...}>}>", true},
      {"cycle_to_json", kCycle + "{{ l|tojson }}", "error:ValueError"},
      {"two_cycles_compared", kCycle + "{% set m = [] %}{% set _ = m.append(m) %}{{ l == m }}", "error:RecursionError"},
      {"cycle_sorted", kCycle + "{{ [l, l]|sort|length }}", "ok:2"},
      {"bound_method_holding_its_list", "{% set l = [] %}{% set _ = l.append(l.append) %}{{ l|length }}", "ok:1"},
      {"loop_remembering_itself", "{% for i in [1, 2] %}{{ loop.changed(loop) }}{% endfor %}", "ok:TrueFalse"},
      {"deep_value_freed", kDeep + "{{ ns.l|length }}", "ok:1"},
      {"deep_value_printed", kDeep + "{{ ns.l }}", "error:RecursionError"},
      {"deep_value_compared", kDeep + "{{ ns.l == ns.l[0] }}", "error:RecursionError"},
      {"deep_value_to_json", kDeep + "{{ ns.l|tojson }}", "error:RecursionError"},
      {"deep_tuple_hashed", "{% set ns = namespace(t=()) %}{% for i in range(100000) %}{% set ns.t = (ns.t,) %}{% endfor %}{{ {ns.t: 1}|length }}",
       "error:RecursionError"},
      // Allocation: checked before the text or list is made.
      {"center", "{{ 'x'.center(10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"center_filter", "{{ 'x'|center(10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"ljust", "{{ 'x'.ljust(10**12, 'é') }}", "error:SandboxLimitError:max_string_size"},
      {"rjust", "{{ 'x'.rjust(10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"zfill", "{{ 'x'.zfill(10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"expandtabs", "{{ 'a\\tb'.expandtabs(10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"indent", "{{ 'a\\nb'|indent(10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"slice", "{{ [1]|slice(10**12)|length }}", "error:SandboxLimitError:max_list_size"},
      {"batch", "{{ [1]|batch(10**12, 0)|list }}", "error:SandboxLimitError:max_list_size"},
      {"tojson_indent", "{{ [[1]]|tojson(indent=10**12) }}", "error:SandboxLimitError:max_string_size"},
      {"tojson_indent_chat", "{{ [[1]]|tojson(indent=10**12) }}", "error:SandboxLimitError:max_string_size", true},
      {"tojson_separators", "{{ ([1] * 100000)|tojson(separators=('x' * 1000, ':')) }}",
       "error:SandboxLimitError:max_string_size", true},
      {"format_width", "{{ '{:10000000000}'.format(1) }}", "error:SandboxLimitError:max_string_size"},
      {"format_precision", "{{ '{:.1000000000f}'.format(1.0) }}", "error:SandboxLimitError:max_string_size"},
      {"percent_width", "{{ '%10000000000d' % 1 }}", "error:SandboxLimitError:max_string_size"},
      {"percent_precision", "{{ '%.1000000000f' % 1.0 }}", "error:SandboxLimitError:max_string_size"},
      {"format_filter_width", "{{ '%10000000000s'|format('x') }}", "error:SandboxLimitError:max_string_size"},
      {"iterating_huge_text", kSixteenMegabytes + "{{ s|list|length }}", "error:SandboxLimitError:max_list_size"},
      {"empty_text_repeated", "{{ ('' * 10**18)|length }}|{{ ([] * 10**18)|length }}", "ok:0|0"},
      {"large_list_printed", kBigList + "{{ l }}", "error:SandboxLimitError:max_output_size"},
      {"large_list_str", kBigList + "{{ l|string|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_pprint", kBigList + "{{ l|pprint|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_tojson", kBigList + "{{ l|tojson|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_tojson_chat", kBigList + "{{ l|tojson|length }}", "error:SandboxLimitError:max_string_size", true},
      {"large_list_percent", kBigList + "{{ ('%s' % [l])|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_format", kBigList + "{{ '{}'.format(l)|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_format_repr", kBigList + "{{ '{!r}'.format(l)|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_concatenated", kBigList + "{{ (l ~ '')|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_joined", kBigList + "{{ l|join|length }}", "error:SandboxLimitError:max_string_size"},
      {"large_list_upper", kBigList + "{{ l|upper|length }}", "error:SandboxLimitError:max_string_size"},
      // A large key in a failed lookup: the message that names it is built only when it is raised,
      // and then within the text limit; a text key is shared, not copied.
      {"large_key_missing", kBigList + "{% for i in range(500) %}{{ 'ab'[l] }}{{ {}[l] is defined }}{% endfor %}|",
       "ok:" + repeat("False", 500) + "|"},
      {"large_key_missing_raised", kBigList + "{{ 'ab'[l].x }}", "error:SandboxLimitError:max_string_size"},
      {"large_key_missing_chat", kBigList + "{{ 'ab'[l] ~ '' }}|{{ 'ab'[l].x }}", "error:SandboxLimitError:max_string_size", true},
      {"large_text_key_missing",
       kSixteenMegabytes + "{% for i in range(20000) %}{% set _ = 'ab'[s] %}{% set _ = {}[s] %}{% set _ = none[s] %}{% endfor %}done",
       "ok:done"},
      {"large_value_not_in_list", kBigList + "{{ [].index(l) }}", "error:SandboxLimitError:max_string_size"},
      {"large_key_popped", kBigList + "{{ {}.pop(l) }}", "error:SandboxLimitError:max_string_size"},
      // Work: inside every other limit, bounded by the work budget.
      {"loop_of_large_text_operations",
       kSixteenMegabytes + "{% for i in range(100000) %}{% for j in range(10) %}{% set t = s.upper() %}{% endfor %}{% endfor %}",
       "error:SandboxLimitError:max_work"},
      {"loop_of_large_text_comparisons",
       kSixteenMegabytes + "{% set t = 'x' * 16000000 %}{% for i in range(100000) %}{% for j in range(10) %}{% if s == t %}{% endif %}{% endfor %}{% endfor %}",
       "error:SandboxLimitError:max_work"},
      {"loop_of_large_text_indexing",
       kSixteenMegabytes + "{% for i in range(100000) %}{% for j in range(10) %}{% set c = s[-1] %}{% endfor %}{% endfor %}",
       "error:SandboxLimitError:max_work"},
      {"branching_macro_recursion",
       "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(200) }}",
       "error:SandboxLimitError:max_work"},
      {"branching_macro_recursion_chat",
       "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(200) }}",
       "error:SandboxLimitError:max_work", true},
      {"quadratic_dict_growth",
       "{% set d = {} %}{% for i in range(100000) %}{% for j in range(10) %}{% set _ = d.update({i * 10 + j: 1}) %}{% endfor %}{% endfor %}",
       "error:SandboxLimitError:max_work"},
      {"wordwrap_of_one_long_word", kSixteenMegabytes + "{{ s|wordwrap(1)|length }}", "error:SandboxLimitError:max_work"},
      {"wordwrap_of_hyphens", "{{ ('ab-' * 10000)|wordwrap(5)|length }}", "ok:39999"},
      {"wordwrap_of_many_hyphens", "{{ ('ab-' * 1000000)|wordwrap(5)|length }}", "error:SandboxLimitError:max_work"},
      // Errors that were foreign or undefined behaviour raise what Python raises.
      {"format_index_digits", "{{ '{99999999999999999999}'.format(1) }}", "error:ValueError"},
      {"format_key_digits", "{{ '{0[99999999999999999999]}'.format([1]) }}", "error:ValueError"},
      {"format_width_digits", "{{ '{:99999999999999999999}'.format(1) }}", "error:ValueError"},
      {"format_precision_digits", "{{ '{:.99999999999999999999}'.format(1.0) }}", "error:ValueError"},
      {"format_precision_overflow", "{{ '{:.20000000000f}'.format(1.0) }}", "error:ValueError"},
      {"percent_precision_overflow", "{{ '%.20000000000f' % 1.0 }}", "error:ValueError"},
      {"percent_width_overflow", "{{ '%99999999999999999999s' % 'a' }}", "error:ValueError"},
      {"format_char_beyond_unicode", "{{ '{:c}'.format(1114112) }}", "error:OverflowError"},
      {"format_char_negative", "{{ '{:c}'.format(-1) }}", "error:OverflowError"},
      {"format_char_surrogate", "{{ '{:c}'.format(55296) }}", "error:UnicodeError"},
      {"float_to_int", "{{ 1e300|int }}", "error:OverflowError"},
      {"infinity_to_int", "{{ (1e308 * 10)|int }}", "error:OverflowError"},
      {"rounded_to_int", "{{ 1e300|round|int }}", "error:OverflowError"},
      {"percent_d_of_large_float", "{{ '%d' % 1e300 }}", "error:OverflowError"},
      {"range_of_extreme_bounds", "{{ range(-9223372036854775807 - 1, 9223372036854775807)|length }}",
       "error:SandboxLimitError:max_range_size"},
  };
}

// gtest calls hostile_cases while registering the tests, so all sources are built in the parent
// and each child inherits its own through the fork.
INSTANTIATE_TEST_SUITE_P(Templates, Hostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HostileLimits, MissingElementsAreNamedWhenRaised) {
  const Environment env;
  // A failed lookup alone gives an undefined value; the trailing .y is what makes it raise. A text
  // key is reported as a missing attribute, other keys as a missing element, with a list key
  // written out in full.
  for (const auto& [source, message] : std::vector<std::pair<std::string, std::string>>{
           {"{{ 'ab'[[1, 'x']].y }}", "str object has no element [1, 'x']"},
           {"{{ none[1].y }}", "None has no element 1"},
           {"{{ [1][5].y }}", "list object has no element 5"},
           {"{{ {}['k'].y }}", "'dict object' has no attribute 'k'"},
           {"{{ 'ab'['k'].y }}", "'str object' has no attribute 'k'"},
       }) {
    try {
      (void)env.from_string(source).render();
      // Does not leave the test, so the remaining templates are still tried.
      ADD_FAILURE() << source;
    } catch (const UndefinedError& e) {
      EXPECT_EQ(std::string(e.what()), message) << source;
    }
  }
}

TEST(HostileLimits, NestingDepthIsAnOption) {
  EnvironmentOptions options;
  // Lowered so that short sources show both sides of the limit: 5 parentheses render, 20 are
  // refused.
  options.limits.max_nesting_depth = 10;
  Environment env(options);
  EXPECT_EQ(env.from_string("{{ " + repeat("(", 5) + "1" + repeat(")", 5) + " }}").render(), "1");
  try {
    // No render call is needed, since the depth is checked while the template is parsed.
    env.from_string("{{ " + repeat("(", 20) + "1" + repeat(")", 20) + " }}");
    FAIL() << "parsed";
  } catch (const TemplateSyntaxError& e) {
    // The message must name the option, so that whoever meets the error can tell which setting
    // refused the template.
    EXPECT_NE(std::string(e.what()).find("max_nesting_depth"), std::string::npos) << e.what();
  }
}

TEST(HostileLimits, WorkBudgetIsAnOption) {
  EnvironmentOptions options;
  // Ten passes must fit in this budget and 1,000 passes with a filter call must not, so the second
  // loop has to be charged about 100 units per pass. A change in how work is counted can upset
  // either half.
  options.limits.max_work = 100'000;
  Environment env(options);
  EXPECT_EQ(env.from_string("{% for i in range(10) %}{{ i }}{% endfor %}").render(), "0123456789");
  try {
    env.from_string("{% for i in range(1000) %}{{ 'x'|upper }}{% endfor %}").render();
    FAIL() << "rendered";
  } catch (const SandboxLimitError& e) {
    EXPECT_EQ(e.limit(), "max_work");
  }
}

// A template that makes a cycle out of the caller's values leaves them as they were; the cycles
// it makes of its own are cut when the render ends.
TEST(HostileLimits, CyclesOfTheCallersValuesStay) {
  Environment env;
  // The template receives a copy of this Value, but the checks below see its append, so both refer
  // to the same list.
  Value shared = Value::list();
  env.from_string("{% set _ = l.append(l) %}{% set own = [] %}{% set _ = own.append(own) %}")
      .render(std::vector<std::pair<std::string, Value>>{{"l", shared}});
  // An ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(shared.as_list().size(), 1u);
  // Compares identity rather than content: the element must be the very list that holds it.
  EXPECT_EQ(shared.as_list()[0].identity(), shared.identity());
  shared.as_list().clear();  // the test's own cycle, freed for the leak checker
}

// Text from the caller may hold bytes that are not UTF-8: it still iterates, a byte at a time.
TEST(HostileLimits, TextWithInvalidBytesIterates) {
  Environment env;
  // Neither 0xff nor 0xfe can occur in valid UTF-8, so each counts as one item: 1 for the letter
  // and 2 for the bytes make 3.
  EXPECT_EQ(env.from_string("{{ s|list|length }}").render(std::vector<std::pair<std::string, Value>>{{"s", Value("a\xff\xfe")}}),
            "3");
}

}  // namespace
}  // namespace zintra_ridizirad::template_engine
