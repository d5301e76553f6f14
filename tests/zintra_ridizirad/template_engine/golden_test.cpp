// Replays the table of templates rendered by Python's Jinja2 (tests/data/jinja/goldens.json,
// produced by generate_goldens.py) and checks output, error kind and undeclared names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::template_engine {
namespace {

using zintra_core::Json;

// Turns each record of the golden table into one parameterised test. golden_cases reads the table
// when gtest registers the tests, make_environment maps the record's environment kind to options,
// and the test checks the undeclared names first and the rendering second, each against either a
// recorded result or a recorded error. This helper narrows an environment for two of the kinds:
// six filters go, and the globals are cleared before nine builtins are put back, an order that
// matters because clearing last would remove those too.
Environment sanitized(EnvironmentOptions options) {
  Environment env(std::move(options));
  for (const char* name : {"attr", "escape", "forceescape", "safe", "tojson", "xmlattr"}) env.remove_filter(name);
  env.clear_globals();
  for (const char* name : {"range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"})
    env.set_global(name, Environment::builtin_function(name));
  return env;
}

Environment make_environment(const std::string& kind) {
  EnvironmentOptions o;
  // Single braces mark a variable here, so "{name}" is replaced where the other kinds would leave
  // it as text.
  if (kind == "restricted") {
    o.variable_start_string = "{";
    o.variable_end_string = "}";
    return sanitized(o);
  }
  if (kind == "sanitized") return sanitized(o);
  if (kind == "chat") return chat_template_environment();
  if (kind == "trim") o.trim_blocks = true;
  if (kind == "lstrip") o.lstrip_blocks = true;
  if (kind == "trim_lstrip") o.trim_blocks = o.lstrip_blocks = true;
  if (kind == "keep_newline") o.keep_trailing_newline = true;
  if (kind == "crlf") o.newline_sequence = "\r\n";
  if (kind == "line_statements") {
    // The comment prefix starts with the statement prefix, so this kind also tests that "## note"
    // is not read as a statement.
    o.line_statement_prefix = "#";
    o.line_comment_prefix = "##";
  }
  if (kind == "brackets") {
    o.block_start_string = "<%";
    o.block_end_string = "%>";
    o.variable_start_string = "<<";
    o.variable_end_string = ">>";
    o.comment_start_string = "<#";
    o.comment_end_string = "#>";
  }
  if (kind == "autoescape") o.autoescape = true;
  if (kind == "immutable") o.immutable = true;
  // A kind that matches none of the names above ends here with default options.
  return Environment(o);
}

Json load_goldens() {
  std::ifstream in(zintra_test_support::test_data_path("jinja/goldens.json"));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return Json::parse(buffer.str());
}

// Compares names exactly: a list of "TemplateSyntaxError" and "TemplateError" accepts either, and
// an empty list accepts nothing.
bool error_matches(const zintra_core::Exception& e, const Json& python_classes) {
  // The error must be of the class Python raised or of one of its bases.
  for (const auto& cls : python_classes)
    if (e.class_name() == cls.get<std::string>()) return true;
  return false;
}

class Golden : public ::testing::TestWithParam<Json> {};

TEST_P(Golden, MatchesJinja2) {
  const Json& c = GetParam();
  SCOPED_TRACE(c["template"].get<std::string>());
  Environment env = make_environment(c["env"]);
  const std::string tmpl = c["template"];

  if (c.contains("keys")) {
    std::set<std::string> expected = c["keys"].get<std::set<std::string>>();
    EXPECT_EQ(env.undeclared_variables(tmpl), expected);
  } else {
    // Either call may raise the recorded error; the failure below is reached when both return
    // normally.
    try {
      env.undeclared_variables(tmpl);
      env.from_string(tmpl);
      ADD_FAILURE() << "key extraction should fail like " << c["keys_error"].dump();
    } catch (const zintra_core::Exception& e) {
      EXPECT_TRUE(error_matches(e, c["keys_error"])) << e.class_name() << ": " << e.what();
    }
  }

  try {
    // Parsing and rendering share one try block, so an error from either step is compared with the
    // record in the same way.
    std::string out = env.from_string(tmpl).render(c["variables"]);
    if (c.contains("output")) EXPECT_EQ(out, c["output"].get<std::string>());
    else ADD_FAILURE() << "expected " << c["error"].dump() << " (" << c["error_message"] << "), rendered: " << out;
  } catch (const zintra_core::Exception& e) {
    if (c.contains("error")) {
      EXPECT_TRUE(error_matches(e, c["error"])) << e.class_name() << ": " << e.what() << "; Jinja2 raised "
                                                << c["error"][0] << ": " << c["error_message"];
    } else {
      ADD_FAILURE() << e.class_name() << ": " << e.what();
    }
  }
}

std::vector<Json> golden_cases() {
  std::vector<Json> out;
  // Kept in a local because the loop refers to elements inside it; looping over a temporary's
  // "cases" could leave that reference dangling.
  const Json goldens = load_goldens();
  for (const auto& c : goldens["cases"]) out.push_back(c);
  return out;
}

// gtest needs unique test names made of letters, digits and underscores, so the records' names
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Jinja2, Golden, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<Json>& info) { return info.param["name"].get<std::string>(); });

}  // namespace
}  // namespace zintra_ridizirad::template_engine
