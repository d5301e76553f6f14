#pragma once
// The tree-walking interpreter and the shared pieces of the engine's runtime (environment state,
// Python operations, method calls) used by the filters, tests and globals.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ast.hpp"
#include "zintra_core/text/utf8.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"

namespace zintra_ridizirad::template_engine {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Environment::State {
  EnvironmentOptions options;
  std::vector<std::string> filter_order;
  std::unordered_map<std::string, FilterFn, StringHash, std::equal_to<>> filters;
  std::vector<std::string> test_order;
  std::unordered_map<std::string, TestFn, StringHash, std::equal_to<>> tests;
  std::vector<std::pair<std::string, Value>> globals;
};

// Registers Jinja's default filters, tests and globals on a fresh environment.
void install_defaults(Environment::State& state);

struct Scope {
  std::shared_ptr<Scope> parent;
  std::vector<std::pair<std::string_view, Value>> vars;

  Value* find_local(std::string_view name) {
    for (auto& [k, v] : vars)
      if (k == name) return &v;
    return nullptr;
  }
  void set(std::string_view name, Value value) {
    if (Value* v = find_local(name)) *v = std::move(value);
    else vars.emplace_back(name, std::move(value));
  }
};

class Interpreter {
 public:
  // `context_is_private`: the context's values were made for this render alone (converted from
  // JSON), so nothing outside the render can reach them once it ends.
  Interpreter(const Environment::State& env, const std::vector<std::pair<std::string, Value>>& context,
              bool context_is_private = false);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  std::string render(const ast::Template& tmpl);

  const Environment::State& env() const { return env_; }
  const SandboxLimits& limits() const { return env_.options.limits; }

  // Python/Jinja operations with the sandbox applied.
  // `items`: a dict's items stand in for attributes it lacks, as in templates ({{ d.key }});
  // false for Python's getattr alone (the attr filter). `name_value`: the text value `name` is
  // the text of (a lookup's key), which a missing attribute's undefined value then shares.
  Value getattr(const Value& obj, std::string_view name, bool items = true, const Value* name_value = nullptr);
  Value getitem(const Value& obj, const Value& key);
  Value call(const Value& callee, CallArgs& args);
  Value apply_filter(std::string_view name, const Value& value, CallArgs& args);
  bool apply_test(std::string_view name, const Value& value, CallArgs& args);
  // Calls a method of a text, list or dict; false when the value has no such method.
  bool call_method(const Value& obj, std::string_view name, CallArgs& args, Value& out);
  // Items of an iterable value (text: characters, dict: keys); TypeError when not iterable.
  std::vector<Value> iterate(const Value& value);
  // Sandbox checks.
  void check_string_size(std::uint64_t size) const;
  void check_list_size(std::uint64_t size) const;
  void count_iteration();
  // Adds to the render's work; SandboxLimitError naming max_work beyond the budget.
  void charge(std::uint64_t units) {
    work_ += units;
    if (work_ > limits().max_work) work_exceeded();
  }
  // Work is counted in units of about a nanosecond: a byte of text, an item of a list or dict
  // (which costs more to visit), a call, a loop iteration.
  static constexpr std::uint64_t kCallCost = 2000;
  static constexpr std::uint64_t kIterationCost = 100;
  static constexpr std::uint64_t kItemCost = 16;
  static std::uint64_t size_of(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Str: return v.as_str().size();
      case Value::Kind::List: return v.as_list().size() * kItemCost;
      case Value::Kind::Dict: return v.as_dict().items.size() * kItemCost;
      default: return 0;
    }
  }
  void charge_call(const Value& receiver, const CallArgs& args) {
    std::uint64_t units = kCallCost + size_of(receiver);
    for (const auto& a : args.positional) units += size_of(a);
    for (const auto& kv : args.keyword) units += size_of(kv.second);
    charge(units);
  }
  // str() of a value within max_string_size (the text stops growing at the limit).
  std::string text_of(const Value& v);
  TextBound string_bound(std::uint64_t already = 0) const {
    const std::uint64_t max = limits().max_string_size;
    return TextBound{max - std::min(max, already), "max_string_size", max};
  }
  // A template stored a container or object inside `container` (list.append, dict.update, a
  // namespace attribute): the one way a value can come to hold itself. Such containers are
  // cut loose when the render ends, so that a cycle is not kept alive forever.
  void note_link(const Value& container, const Value& stored) {
    if (!(stored.is_list() || stored.is_dict() || stored.is_object())) return;
    if (linked_.empty() || linked_.back().identity() != container.identity()) linked_.push_back(container);
  }
  // Renders a body into text in a new scope (macro calls, caller, recursive loops).
  struct CallGuard {
    Interpreter& self;
    explicit CallGuard(Interpreter& s);
    ~CallGuard() { --self.depth_; }
  };

  // Runs a macro (definition plus the scope it was defined in) with the call's arguments.
  Value call_macro(const ast::MacroDef& def, const std::shared_ptr<Scope>& closure, const Value& caller, CallArgs& args);
  // Runs one level of a recursive loop.
  std::string render_loop(const ast::For& node, const Value& iterable, std::int64_t depth, const std::shared_ptr<Scope>& scope);

  // Macros and recursive loops refer to the scope they were made in weakly (a macro defined in a
  // scope is stored in that scope: a strong reference would be a cycle). The interpreter keeps
  // every such scope alive until the render ends.
  const std::shared_ptr<Scope>& retain_scope(const std::shared_ptr<Scope>& scope);
  // The scope a macro or loop closed over; an empty scope once its render has ended.
  std::shared_ptr<Scope> closure_scope(const std::weak_ptr<Scope>& closure) const;

  Value eval(const ast::Expr& e);
  Value lookup(std::string_view name);

 private:
  enum class Flow { Normal, Break, Continue };

  Flow exec(const ast::Body& body);
  Flow exec_stmt(const ast::Stmt& s);
  void exec_for(const ast::For& node, const Value& iterable, std::int64_t depth);
  void assign(const ast::Expr& target, const Value& value);
  void write(const Value& v);
  void write_text(std::string_view text);
  std::string capture(const ast::Body& body, std::shared_ptr<Scope> scope);
  // The body rendered in a new child scope, then passed through `filter`'s chain (none when null):
  // the blocks {% set x | f %} and {% filter f %}.
  Value capture_filtered(const ast::Body& body, const ast::Filter* filter);
  // Runs `run` in `scope` with the output going to a new buffer, which it returns; the previous
  // scope and output come back however `run` ends.
  template <class Run>
  std::string render_in(std::shared_ptr<Scope> scope, Run&& run);
  void eval_args(const ast::CallArgsNode& node, CallArgs& out);
  Value eval_binop(ast::BinOpKind op, const Value& a, const Value& b);
  bool compare(ast::CmpOp op, const Value& a, const Value& b);
  Value make_macro(const std::shared_ptr<ast::MacroDef>& def);

  const Environment::State& env_;
  const std::vector<std::pair<std::string, Value>>& context_;
  std::shared_ptr<Scope> scope_;
  std::vector<std::shared_ptr<Scope>> retained_scopes_;
  std::string* out_ = nullptr;
  [[noreturn]] void work_exceeded() const;
  void cut_cycles() noexcept;

  std::uint64_t iterations_ = 0;
  std::uint64_t depth_ = 0;
  std::uint64_t work_ = 0;
  bool context_is_private_ = false;
  std::vector<Value> linked_;
};

// Python operations shared by the interpreter and the builtins.
namespace ops {
Value add(Interpreter& in, const Value& a, const Value& b);
Value mul(Interpreter& in, const Value& a, const Value& b);
Value floordiv(const Value& a, const Value& b);
Value mod(Interpreter& in, const Value& a, const Value& b);
Value truediv(const Value& a, const Value& b);
Value pow(const Value& a, const Value& b);
Value sub(const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
std::int64_t length(const Value& v);
// Python's str.format on `fmt` with the given arguments. Attribute and item lookups in fields go
// through the sandbox; `strict` makes a missing one fail as in Python (templates, like Jinja's
// sandboxed formatter, get an undefined value instead).
std::string str_format(Interpreter& in, std::string_view fmt, const CallArgs& args, bool strict = false);
// Python's `fmt % args` (printf-style).
std::string percent_format(Interpreter& in, std::string_view fmt, const Value& args);
// Python's format(value, spec).
std::string format_value(Interpreter& in, const Value& v, std::string_view spec);
// Code points of UTF-8 text.
std::vector<std::string_view> code_points(std::string_view text);
using zintra_core::text::append_utf8;
bool is_ascii(std::string_view text);
// A float's integral part, as int(x); OverflowError where Python would make an integer beyond 64
// bits, ValueError for NaN.
std::int64_t float_to_int(double f);
std::string html_escape(std::string_view text);
// Python's json.dumps of a template value; TypeError for values JSON cannot hold.
std::string json_dumps(Interpreter& in, const Value& v, const Value& indent, bool sort_keys, bool ensure_ascii,
                       const Value& separators);
// Python's case mappings (str.upper, lower, casefold, title, capitalize, swapcase) and tests
// (isupper, islower, istitle), over all of Unicode; jinja_title is Jinja's title filter.
std::string upper(std::string_view text);
std::string lower(std::string_view text);
std::string casefold(std::string_view text);
std::string title(std::string_view text);
std::string capitalize(std::string_view text);
std::string swapcase(std::string_view text);
std::string jinja_title(std::string_view text);
bool is_upper(std::string_view text);
bool is_lower(std::string_view text);
bool is_title(std::string_view text);
}  // namespace ops

// Python exceptions that zintra_core does not declare.
class ZeroDivisionError : public virtual zintra_core::Exception {
 public:
  explicit ZeroDivisionError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(ZeroDivisionError, "ZeroDivisionError", zintra_core::Exception)
};
class OverflowError : public virtual zintra_core::Exception {
 public:
  explicit OverflowError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(OverflowError, "OverflowError", zintra_core::Exception)
};
class RecursionError : public virtual zintra_core::RuntimeError {
 public:
  explicit RecursionError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(RecursionError, "RecursionError", zintra_core::RuntimeError)
};
// Python's recursion limit: values nested deeper than this cannot be printed, compared or hashed.
inline constexpr std::size_t kMaxValueDepth = 1000;

// Argument binding for builtins: positional first, then keywords by name.
class ArgReader {
 public:
  ArgReader(CallArgs& args, std::string_view function) : args_(args), function_(function) {}
  // The argument at position `index` or with keyword `name`; `fallback` when absent.
  Value get(std::size_t index, std::string_view name, Value fallback = Value());
  bool has(std::size_t index, std::string_view name) const;
  // Refuses surplus positional arguments and unknown keywords.
  void finish(std::size_t max_positional, std::initializer_list<std::string_view> names) const;

 private:
  CallArgs& args_;
  std::string_view function_;
};

}  // namespace zintra_ridizirad::template_engine
