#pragma once
// A sandboxed template engine that follows Jinja2's language and behaviour.
//
// Every environment is a sandbox: templates reach only data (text, numbers, lists, dicts and the
// functions the environment exposes), never the host. On top of Jinja's own sandbox, rendering is
// bounded: output size, loop iterations, text and list sizes, range length, call depth and the
// work of a render all have limits, and reaching one raises SandboxLimitError naming the limit;
// templates nested too deeply do not parse (TemplateSyntaxError).
//
//   Environment env;                                   // Jinja's defaults, sandboxed
//   Template t = env.from_string("Hello {{ name }}!");
//   std::string out = t.render({{"name", "World"}});   // context as JSON or Values
//   std::set<std::string> keys = env.undeclared_variables("{{ a }}{% set b = 1 %}{{ b }}");  // {a}
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/template_engine/errors.hpp"
#include "zintra_ridizirad/template_engine/value.hpp"

namespace zintra_ridizirad::template_engine {

namespace ast {
struct Template;
}

struct SandboxLimits {
  std::uint64_t max_output_size = 16u << 20;      // bytes of rendered text (also per captured block)
  std::uint64_t max_string_size = 16u << 20;      // bytes of one text built by +, ~, *, join, ...
  std::uint64_t max_list_size = 1'000'000;        // items of one list built by + or *
  std::uint64_t max_range_size = 100'000;         // items of one range()
  std::uint64_t max_loop_iterations = 1'000'000;  // for-loop iterations of one render, all loops
  std::uint64_t max_recursion_depth = 256;        // nested macro, caller and recursive-loop calls
  // Levels of nested blocks and expressions in a template's text (parentheses, brackets, blocks,
  // and chains such as a + b + c or x|f|g that nest their left operand); checked when the
  // template parses, which raises TemplateSyntaxError beyond it.
  std::uint64_t max_nesting_depth = 100;
  // Work of one render, in units of about a nanosecond: bytes of text built or scanned, items of
  // the lists and dicts that operations go through, and a fixed cost for every call (filter, test,
  // method, function, macro: 2000) and loop iteration (100). Bounds the CPU time of a render that
  // stays inside every other limit to about a second.
  std::uint64_t max_work = 1'000'000'000;
};

struct EnvironmentOptions {
  std::string block_start_string = "{%";
  std::string block_end_string = "%}";
  std::string variable_start_string = "{{";
  std::string variable_end_string = "}}";
  std::string comment_start_string = "{#";
  std::string comment_end_string = "#}";
  std::optional<std::string> line_statement_prefix;
  std::optional<std::string> line_comment_prefix;
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  std::string newline_sequence = "\n";
  bool keep_trailing_newline = false;
  bool autoescape = false;
  // Accepted for compatibility with Jinja's parameters; rendering is synchronous and unoptimised
  // either way, which does not change any output.
  bool enable_async = false;
  bool optimized = true;
  // ImmutableSandboxedEnvironment: list and dict methods that change the value are refused.
  bool immutable = false;
  // Extensions: `{% break %}`/`{% continue %}` (jinja2.ext.loopcontrols) and
  // `{% generation %}...{% endgeneration %}` (the HuggingFace chat-template tag).
  bool loop_controls = false;
  bool generation_tag = false;
  SandboxLimits limits;
};

class Interpreter;

// A filter: the value, then the call's arguments.
using FilterFn = std::function<Value(Interpreter&, const Value&, CallArgs&)>;
// A test: the value, then the call's arguments.
using TestFn = std::function<bool(Interpreter&, const Value&, CallArgs&)>;

class Template;

// An environment is a handle: copies share one configuration, as Python references do, so
// changing the filters or globals of one copy changes them for all (and for their templates).
class Environment {
 public:
  // Jinja's SandboxedEnvironment defaults: default filters, tests and globals
  // (range, dict, lipsum, cycler, joiner, namespace). Throws TemplateError for unusable options
  // (empty or clashing delimiters, a newline sequence other than \n, \r\n or \r).
  explicit Environment(EnvironmentOptions options = {});

  const EnvironmentOptions& options() const;

  Template from_string(std::string_view source) const;
  // Parses and checks the syntax; throws TemplateSyntaxError.
  void parse(std::string_view source) const;
  // Jinja's meta.find_undeclared_variables: the names the template reads from its context
  // without setting them first (names of the globals are left out).
  std::set<std::string> undeclared_variables(std::string_view source) const;

  // Filters, tests and globals, by name, in insertion order.
  std::vector<std::string> filter_names() const;
  bool has_filter(std::string_view name) const;
  void set_filter(std::string name, FilterFn fn);
  void remove_filter(std::string_view name);
  std::vector<std::string> test_names() const;
  void set_test(std::string name, TestFn fn);
  std::vector<std::string> global_names() const;
  bool has_global(std::string_view name) const;
  void set_global(std::string name, Value value);
  void clear_globals();
  // A built-in function by Python name, for use as a global: "range", "len", "enumerate", "zip",
  // "max", "min", "sum", "abs", "round" (the Python builtins), "dict", "lipsum", "cycler",
  // "joiner", "namespace". Throws KeyError for other names.
  static Value builtin_function(std::string_view name);

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class Template {
 public:
  // Renders with the given context; JSON values are converted at the boundary.
  std::string render(const zintra_core::Json& context = zintra_core::json_object()) const;
  std::string render(const std::vector<std::pair<std::string, Value>>& context) const;
  // The names the template reads from its context (see Environment::undeclared_variables).
  std::set<std::string> undeclared_variables() const;

 private:
  friend class Environment;
  Template(std::shared_ptr<Environment::State> env, std::shared_ptr<const ast::Template> tree)
      : env_(std::move(env)), tree_(std::move(tree)) {}
  std::shared_ptr<Environment::State> env_;
  std::shared_ptr<const ast::Template> tree_;
};

// Python's `format_string.format(**keywords)`: replacement fields, {{ and }}, conversions (!r !s
// !a), attribute and index lookups and the format-spec mini-language for text and numbers.
// Failures raise the Python kinds str.format raises (KeyError, IndexError, ValueError, ...).
std::string python_str_format(std::string_view format_string,
                              const std::vector<std::pair<std::string, Value>>& keywords);

// The environment that HuggingFace chat templates are written for: the immutable sandbox with
// trim_blocks and lstrip_blocks, `{% break %}`/`{% continue %}`, the `{% generation %}` tag, a
// `tojson` filter with json.dumps' parameters (ensure_ascii=False, indent, separators, sort_keys)
// and the globals `raise_exception(message)` (raises TemplateError) and `strftime_now(format)`.
Environment chat_template_environment(SandboxLimits limits = {});

}  // namespace zintra_ridizirad::template_engine
