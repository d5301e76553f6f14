/*
 * Renders a parsed template by walking its tree and appending text to the string that out_ points
 * at. render() starts the walk; exec_stmt() runs statements, eval() computes expressions, and the
 * two meet again whenever an expression calls a macro or a recursive loop. Names resolve through a
 * chain of Scope objects that begins at scope_, so code that swaps scope_ or out_ has to put the
 * old one back, on exceptions too. Loops and macros hold weak references to scopes, which the
 * interpreter keeps alive in retained_scopes_. Output size, text size, list size, iterations and
 * call depth are checked along the way, and passing a limit ends the render with
 * SandboxLimitError.
 */
#include "interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/template_engine/errors.hpp"

namespace zintra_ridizirad::template_engine {

using namespace ast;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// A missing attribute comes back as an undefined value instead of an exception, so the template
// can go on until something such as call() raises it. Callers that started from a subscript pass
// the original key in name_value, and it then takes the place of the plain name.
Value no_attribute(const Value& obj, std::string_view name, const Value* name_value = nullptr) {
  if (name_value) return Value::undefined_attribute(obj.type_name(), *name_value);
  return Value::undefined_attribute(obj.type_name(), name);
}

// A string key is reported as a missing attribute, because getitem() falls back from string
// subscripts to attributes. Other keys, such as an index past the end of a list, are reported as
// missing elements.
Value no_element(const Interpreter& in, const Value& obj, const Value& key) {
  if (key.is_str()) return no_attribute(obj, key.as_str(), &key);
  return Value::undefined_element(obj.type_name(), key, in.string_bound());
}

// The trailing true marks the value as a security matter. iterate() and the Concat case in eval()
// test that flag and raise, where an ordinary undefined value would count as an empty sequence or
// be joined as text.
Value unsafe_attribute(const Value& obj, std::string_view name) {
  return Value::undefined("access to attribute " + pyfmt::repr(name) + " of " + pyfmt::repr(obj.type_name()) +
                              " object is unsafe.",
                          true);
}

// Attributes that every Python object has; reading them is what sandbox escapes start with.
bool is_internal_attribute(std::string_view name) {
  // More than four characters are required so that something stands between the underscores:
  // "__a__" has five and matches, while "____" has four and does not.
  return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

bool is_method_name(const Value& obj, std::string_view name);

// Methods that change a list or dict; the immutable sandbox refuses them.
bool modifies_known_mutable(const Value& obj, std::string_view name) {
  // Tuples also answer true to is_list(), so they are ruled out first; they have no methods that
  // change them.
  if (obj.is_list() && !obj.is_tuple()) {
    static const std::string_view names[] = {"append", "reverse", "insert", "sort", "extend", "remove", "pop", "clear"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  }
  if (obj.is_dict()) {
    static const std::string_view names[] = {"clear", "pop", "popitem", "setdefault", "update"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  }
  return false;
}

// Decides per type whether a name is a method, which getattr(), getitem() and the direct method
// calls in eval() rely on. A method missing from these tables is treated as a missing attribute,
// so a new one has to be added here as well as where it is carried out.
bool is_method_name(const Value& obj, std::string_view name) {
  static const std::string_view str_methods[] = {
      "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith", "upper", "lower", "title",
      "capitalize", "replace", "find", "rfind", "index", "rindex", "count", "join", "format", "format_map", "isdigit",
      "isalpha", "isalnum", "isspace", "isupper", "islower", "isnumeric", "isdecimal", "istitle", "center", "ljust",
      "rjust", "zfill", "partition", "rpartition", "swapcase", "casefold", "removeprefix", "removesuffix", "encode",
      "expandtabs", "isidentifier", "isprintable", "isascii"};
  static const std::string_view list_methods[] = {"append", "extend", "insert", "pop", "remove", "index", "count",
                                                  "reverse", "sort", "copy", "clear"};
  static const std::string_view dict_methods[] = {"items", "keys", "values", "get", "pop", "popitem", "setdefault",
                                                  "update", "copy", "clear"};
  auto in = [&](const auto& arr) { return std::find(std::begin(arr), std::end(arr), name) != std::end(arr); };
  if (obj.is_str()) return in(str_methods);
  // Has to come before the list test, since a tuple is a list here too and would otherwise be
  // offered append or sort.
  if (obj.is_tuple()) return name == "index" || name == "count";
  if (obj.is_list()) return in(list_methods);
  if (obj.is_dict()) return in(dict_methods);
  return false;
}

// A method read without being called ({{ d.items }}): a function bound to its value.
Value bound_method(const Value& obj, std::string_view name) {
  // The name is copied into a string because the function may be called long after the view's text
  // is gone. The value is captured by copy for the same reason.
  std::string n(name);
  return Value::function(n, [obj, n](Interpreter& in, CallArgs& args) {
    Value out;
    in.call_method(obj, n, args, out);
    return out;
  });
}

// The object behind the name "loop". One instance serves a whole run of a for statement:
// exec_for() moves index0 forward and binds the same object again in each round, so a stored
// reference to it shows the current position, not the one at which it was stored.
class LoopContext : public Object {
 public:
  std::vector<Value> items;
  std::size_t index0 = 0;
  // Counts recursive loop() calls, not nested for statements: exec_stmt() starts a for at 0, and
  // call() passes on one more than its own depth.
  std::int64_t depth0 = 0;
  // Points into the template tree, so the tree has to outlive the loop object.
  const For* node = nullptr;
  // Weak, like a macro's closure: the interpreter keeps the scope alive for the render, and a
  // strong reference here would form a cycle as soon as the loop object is stored in that scope.
  std::weak_ptr<Scope> scope;
  // Tells a first call of changed() from a later one, since the default last_changed alone could
  // not show whether anything had been compared yet.
  bool has_last_changed = false;
  Value last_changed;

  std::string_view type_name() const override { return "LoopContext"; }
  std::string repr() const override {
    // Positions are shown counting from one, so the second of five items reads 2/5.
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(items.size()) + ">";
  }
  bool get_attribute(std::string_view name, Value& out) const override {
    const auto length = static_cast<std::int64_t>(items.size());
    const auto i = static_cast<std::int64_t>(index0);
    // Positions are worked out from index0 and the item count at each read. With three items and
    // index0 at 1, index is 2, revindex is 3 - 1 = 2 and revindex0 is 1. The count is of the items
    // kept by the loop's filter, if it has one.
    if (name == "index") out = Value(i + 1);
    else if (name == "index0") out = Value(i);
    else if (name == "first") out = Value(i == 0);
    else if (name == "last") out = Value(i + 1 == length);
    else if (name == "length") out = Value(length);
    else if (name == "revindex") out = Value(length - i);
    else if (name == "revindex0") out = Value(length - i - 1);
    else if (name == "depth") out = Value(depth0 + 1);
    else if (name == "depth0") out = Value(depth0);
    else if (name == "previtem") out = i > 0 ? items[index0 - 1] : Value::undefined("there is no previous item");
    else if (name == "nextitem") out = i + 1 < length ? items[index0 + 1] : Value::undefined("there is no next item");
    else if (name == "cycle") {
      // The position is copied when loop.cycle is read, so the returned function keeps using that
      // round's index. With index0 at 4 and three arguments, 4 % 3 = 1 picks the second one.
      std::size_t idx = index0;
      out = Value::function("cycle", [idx](Interpreter&, CallArgs& args) {
        // Without this check the remainder below would divide by zero.
        if (args.positional.empty()) throw zintra_core::TypeError("no items for cycling given");
        return args.positional[idx % args.positional.size()];
      });
    } else if (name == "changed") {
      // Reading attributes is const, but changed() has to remember the arguments of its previous
      // call in the loop object.
      auto* self = const_cast<LoopContext*>(this);
      out = Value::function("changed", [self](Interpreter&, CallArgs& args) {
        // The arguments are compared together as one list, so changed(a, b) is true if either
        // differs from the previous call. The first call is true whatever is passed.
        Value current = Value::list(args.positional);
        if (!self->has_last_changed || !(self->last_changed == current)) {
          self->has_last_changed = true;
          self->last_changed = current;
          return Value(true);
        }
        return Value(false);
      });
    } else {
      return false;
    }
    return true;
  }
  // Hands the values held here to cut_cycles(), which can follow an object's contents through this
  // method alone. A new member that holds values has to be passed on here too, or containers
  // reachable through it could be emptied while still in use.
  void visit(const std::function<void(const Value&)>& fn) const override {
    for (const auto& item : items) fn(item);
    fn(last_changed);
  }
  bool callable() const override { return node && node->recursive; }
  // loop(children) runs the same for statement over new items, one level deeper, and returns the
  // text. It runs in the scope around the original for, not in the scope of the round that makes
  // the call, so that round's variables are not visible through the scope chain.
  Value call(Interpreter& in, CallArgs& args) override {
    if (!node || !node->recursive)
      throw zintra_core::TypeError("Tried to call non recursive loop.  Maybe you forgot the 'recursive' modifier.");
    if (args.positional.size() != 1) throw zintra_core::TypeError("loop() takes exactly one argument");
    return Value(in.render_loop(*node, args.positional[0], depth0 + 1, in.closure_scope(scope)));
  }
};

// A macro as a value: its definition joined with the scope it was defined in. The definition is
// shared, but the scope is held weakly, because the macro is itself stored in that scope and a
// strong reference would form a cycle.
class MacroObject : public Object {
 public:
  std::shared_ptr<MacroDef> def;
  std::weak_ptr<Scope> closure;  // kept alive by the interpreter; see Interpreter::retain_scope
  std::string_view type_name() const override { return "Macro"; }
  std::string repr() const override { return "<Macro " + pyfmt::repr(def->name) + ">"; }
  bool callable() const override { return true; }
  bool get_attribute(std::string_view name, Value& out) const override {
    if (name == "name") out = Value(def->name);
    else if (name == "catch_kwargs") out = Value(def->catch_kwargs);
    else if (name == "catch_varargs") out = Value(def->catch_varargs);
    else if (name == "caller") out = Value(def->catch_caller);
    else if (name == "arguments") {
      std::vector<Value> names;
      for (const auto& a : def->args) names.emplace_back(a);
      out = Value::tuple(std::move(names));
    } else {
      return false;
    }
    return true;
  }
  Value call(Interpreter& in, CallArgs& args) override {
    // A call block delivers its body as a keyword argument named caller, which call_macro() picks
    // out of args, so the separate caller parameter gets a default value here.
    return in.call_macro(*def, in.closure_scope(closure), Value(), args);
  }
};

}  // namespace

// --- ArgReader --------------------------------------------------------------------------------------

Value ArgReader::get(std::size_t index, std::string_view name, Value fallback) {
  // index and name describe the same parameter. A positional argument wins over a keyword, the
  // first of several equal keywords wins over later ones, and fallback is returned when neither is
  // present.
  if (index < args_.positional.size()) return args_.positional[index];
  for (auto& [k, v] : args_.keyword)
    if (k == name) return v;
  return fallback;
}

bool ArgReader::has(std::size_t index, std::string_view name) const {
  if (index < args_.positional.size()) return true;
  for (const auto& kv : args_.keyword)
    if (kv.first == name) return true;
  return false;
}

// Rejects what the function does not accept, either too many positional arguments or a keyword
// outside names. It looks at the arguments themselves, not at what get() has read, so names must
// list each accepted keyword, even one that was not read.
void ArgReader::finish(std::size_t max_positional, std::initializer_list<std::string_view> names) const {
  if (args_.positional.size() > max_positional)
    throw zintra_core::TypeError(std::string(function_) + "() takes at most " + std::to_string(max_positional) +
                                 " positional argument(s) (" + std::to_string(args_.positional.size()) + " given)");
  for (const auto& kv : args_.keyword)
    if (std::find(names.begin(), names.end(), kv.first) == names.end())
      throw zintra_core::TypeError(std::string(function_) + "() got an unexpected keyword argument " + pyfmt::repr(kv.first));
}

// --- Interpreter ------------------------------------------------------------------------------------

Interpreter::Interpreter(const Environment::State& env, const std::vector<std::pair<std::string, Value>>& context,
                         bool context_is_private)
    : env_(env), context_(context), scope_(std::make_shared<Scope>()), context_is_private_(context_is_private) {}

Interpreter::~Interpreter() { cut_cycles(); }

// Works like a small mark and sweep: first it collects the identity of everything reachable from
// the globals and a shared context, then it empties the linked containers that were not marked.
// Reference counts alone would not free containers that refer to each other.
void Interpreter::cut_cycles() noexcept {
  if (linked_.empty()) return;
  // What the caller can still reach after the render (the environment's globals, and a context it
  // passed as values) is left as it is; every other container the template linked dies with the
  // render, so emptying it changes nothing anyone sees and frees any cycle it is part of.
  std::unordered_set<const void*> reachable;
  // An explicit stack replaces recursion, so deeply nested data does not use up the call stack.
  std::vector<Value> todo;
  for (const auto& kv : env_.globals) todo.push_back(kv.second);
  if (!context_is_private_)
    for (const auto& kv : context_) todo.push_back(kv.second);
  while (!todo.empty()) {
    Value v = std::move(todo.back());
    todo.pop_back();
    // Values that hold no others are skipped. insert() reports false for an identity already seen,
    // which ends the walk on data that contains itself and avoids going through shared data twice.
    if (!(v.is_list() || v.is_dict() || v.is_object()) || !reachable.insert(v.identity()).second) continue;
    if (v.is_list()) {
      for (const auto& item : v.as_list()) todo.push_back(item);
    } else if (v.is_dict()) {
      for (const auto& [k, x] : v.as_dict().items) {
        todo.push_back(k);
        todo.push_back(x);
      }
    } else {
      v.as_object().visit([&](const Value& x) { todo.push_back(x); });
    }
  }
  // The local list owns a reference to each container, so clearing one cannot destroy another that
  // is still waiting in the list.
  std::vector<Value> linked = std::move(linked_);
  for (auto& c : linked) {
    if (reachable.count(c.identity())) continue;
    if (c.is_list()) c.as_list().clear();
    else if (c.is_dict()) c.as_dict().items.clear();
    else if (auto* ns = c.object_as<Namespace>()) ns->attrs.items.clear();
  }
}

void Interpreter::work_exceeded() const {
  throw SandboxLimitError("max_work", limits().max_work, "the render did too much work");
}

// Strings come back as they are and without a charge. Other values are formatted under the string
// limit and then charged by the length of the text.
std::string Interpreter::text_of(const Value& v) {
  if (v.is_str()) return v.as_str();
  std::string out;
  v.append_str(out, string_bound());
  charge(out.size());
  return out;
}

// Counts nested macro calls and recursive loops together. The counter is lowered by hand before
// the throw because a destructor does not run for an object whose constructor failed. With a limit
// of 3, the fourth level raises depth_ to 4, puts it back to 3 and throws.
Interpreter::CallGuard::CallGuard(Interpreter& s) : self(s) {
  if (++self.depth_ > self.limits().max_recursion_depth) {
    --self.depth_;
    throw SandboxLimitError("max_recursion_depth", self.limits().max_recursion_depth, "macro calls nest too deeply");
  }
}

// out_ points at a local string, so writing is valid only while exec() runs below. If exec()
// throws, the text produced so far is dropped with the string.
std::string Interpreter::render(const ast::Template& tmpl) {
  std::string out;
  out.reserve(1024);
  out_ = &out;
  exec(tmpl.body);
  return out;
}

// A size equal to the limit still passes. Where the size can be worked out beforehand, calling
// this first avoids building the large value at all.
void Interpreter::check_string_size(std::uint64_t size) const {
  if (size > limits().max_string_size)
    throw SandboxLimitError("max_string_size", limits().max_string_size, "a text value grew too large");
}

void Interpreter::check_list_size(std::uint64_t size) const {
  if (size > limits().max_list_size)
    throw SandboxLimitError("max_list_size", limits().max_list_size, "a list grew too large");
}

// The counter is not reset between loops, so nested loops add up: ten outer rounds with ten inner
// rounds each count 110. Rounds of a loop's filter pass count as well as rounds of its body.
void Interpreter::count_iteration() {
  charge(kIterationCost);
  if (++iterations_ > limits().max_loop_iterations)
    throw SandboxLimitError("max_loop_iterations", limits().max_loop_iterations, "too many loop iterations");
}

void Interpreter::write_text(std::string_view text) {
  // Compares with the room left instead of adding the two sizes. Taking the smaller value first
  // keeps the unsigned subtraction from wrapping when the output is longer than the limit. With a
  // limit of 100 and 90 bytes written, 11 more bytes throw and 10 fit. out_ may be a capture
  // buffer, in which case the room is that buffer's.
  if (text.size() > limits().max_output_size - std::min<std::uint64_t>(limits().max_output_size, out_->size()))
    throw SandboxLimitError("max_output_size", limits().max_output_size, "the rendered output is too large");
  charge(text.size());
  out_->append(text);
}

void Interpreter::write(const Value& v) {
  // Under autoescape, whatever is not marked safe is turned into text and escaped. Safe values and
  // renders without autoescape go on to the switch below.
  if (env_.options.autoescape && !v.is_safe()) {
    if (v.is_str()) write_text(ops::html_escape(v.as_str()));
    else write_text(ops::html_escape(text_of(v)));
    return;
  }
  switch (v.kind()) {
    case Value::Kind::Str:
      write_text(v.as_str());
      return;
    case Value::Kind::Undefined:
      return;
    default: {
      const std::uint64_t max = limits().max_output_size;
      std::string text;
      // Formatting is bounded by the room left in the output, so 10 bytes if 90 of 100 are used,
      // and the bound carries the name of the output limit rather than that of the string limit.
      v.append_str(text, TextBound{max - std::min<std::uint64_t>(max, out_->size()), "max_output_size", max});
      write_text(text);
    }
  }
}

// Searches from the innermost scope outwards, then the render's context, then the environment's
// globals, so a name set by the template hides one passed in. An unknown name gives an undefined
// value, not an exception.
Value Interpreter::lookup(std::string_view name) {
  for (Scope* s = scope_.get(); s; s = s->parent.get())
    if (Value* v = s->find_local(name)) return *v;
  for (const auto& [k, v] : context_)
    if (k == name) return v;
  for (const auto& [k, v] : env_.globals)
    if (k == name) return v;
  return Value::undefined_name(name);
}

// Runs a step with output going to a fresh buffer and names resolving in the given scope, and
// returns the text. Macros, recursive loops and captured blocks go through here, which lets their
// output become a value instead of landing in the page at once.
template <class Run>
std::string Interpreter::render_in(std::shared_ptr<Scope> scope, Run&& run) {
  struct Restore {
    Interpreter& self;
    std::string* out;
    std::shared_ptr<Scope> scope;
    // Runs however the step ends, so an exception cannot leave out_ pointing at the buffer, which
    // is gone after this function.
    ~Restore() {
      self.out_ = out;
      self.scope_ = std::move(scope);
    }
  };
  std::string buffer;
  // Has to be created before the two assignments below, while out_ and scope_ still hold the
  // values to put back.
  Restore restore{*this, out_, scope_};
  out_ = &buffer;
  scope_ = std::move(scope);
  run();
  return buffer;
}

// The flow result is dropped, so a break inside a captured body ends that body and does not reach
// a loop around it.
std::string Interpreter::capture(const Body& body, std::shared_ptr<Scope> scope) {
  return render_in(std::move(scope), [&] { exec(body); });
}

// The body runs in a child scope, so names it sets do not leak out. The text is marked safe under
// autoescape because its parts were escaped on their way into the buffer. Filter arguments are
// evaluated afterwards, in the surrounding scope.
Value Interpreter::capture_filtered(const Body& body, const Filter* filter) {
  auto inner = std::make_shared<Scope>();
  inner->parent = scope_;
  Value value(capture(body, inner), env_.options.autoescape);
  // The filter chain's innermost input is the captured body.
  std::vector<const Filter*> chain;
  // Each filter node points at its input, so the walk meets the last filter first. For lower|title
  // it collects title, then lower; the reverse loop below then applies lower before title. The
  // casts need each link of the chain to be a Filter.
  for (const Expr* f = filter; f; f = static_cast<const Filter*>(f)->node.get()) chain.push_back(static_cast<const Filter*>(f));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    CallArgs args;
    eval_args((*it)->call, args);
    value = apply_filter((*it)->name, value, args);
  }
  return value;
}

// Anything but Normal skips the remaining statements and is passed up, through if and with bodies,
// until exec_for() turns it into the end of the loop or the next round.
Interpreter::Flow Interpreter::exec(const Body& body) {
  for (const auto& s : body) {
    Flow f = exec_stmt(*s);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::exec_stmt(const Stmt& s) {
  switch (s.kind) {
    case StmtKind::Output:
      for (const auto& node : static_cast<const Output&>(s).nodes) {
        // String constants are written as they stand, past the escaping that write() would apply
        // under autoescape. Sending the template's own literal text through write() would escape
        // its markup.
        if (node->kind == ExprKind::Const) {
          const Value& c = static_cast<const Const&>(*node).value;
          if (c.is_str()) {
            write_text(c.as_str());
            continue;
          }
        }
        write(eval(*node));
      }
      return Flow::Normal;
    case StmtKind::If: {
      const auto& node = static_cast<const If&>(s);
      // Branches run in the current scope, so a name set inside an if is still visible after it.
      if (eval(*node.test).truthy()) return exec(node.body);
      for (const auto& elif : node.elifs)
        if (eval(*elif->test).truthy()) return exec(elif->body);
      return exec(node.else_);
    }
    case StmtKind::For: {
      const auto& node = static_cast<const For&>(s);
      // The loop absorbs break and continue itself, so the statement as a whole reports Normal.
      exec_for(node, eval(*node.iter), 0);
      return Flow::Normal;
    }
    case StmtKind::Assign: {
      const auto& node = static_cast<const Assign&>(s);
      assign(*node.target, eval(*node.value));
      return Flow::Normal;
    }
    case StmtKind::AssignBlock: {
      const auto& node = static_cast<const AssignBlock&>(s);
      assign(*node.target, capture_filtered(node.body, node.filter.get()));
      return Flow::Normal;
    }
    case StmtKind::Macro: {
      const auto& node = static_cast<const ast::Macro&>(s);
      // A macro gets its name when this statement runs, so a call placed earlier in the template
      // does not find it yet.
      scope_->set(node.def->name, make_macro(node.def));
      return Flow::Normal;
    }
    case StmtKind::CallBlock: {
      const auto& node = static_cast<const CallBlock&>(s);
      // The block's body becomes a macro closed over the current scope, so it sees the variables
      // around the call block even though the called macro decides when to run it.
      Value caller = make_macro(node.def);
      const Call& call = *node.call;
      Value callee = eval(*call.node);
      CallArgs args;
      eval_args(call.call, args);
      // Passed like any other keyword, so call_macro() throws a TypeError if the macro has no use
      // for a caller and does not collect extra keywords.
      args.keyword.emplace_back("caller", caller);
      write(this->call(callee, args));
      return Flow::Normal;
    }
    case StmtKind::FilterBlock: {
      const auto& node = static_cast<const FilterBlock&>(s);
      write(capture_filtered(node.body, node.filter.get()));
      return Flow::Normal;
    }
    case StmtKind::With: {
      const auto& node = static_cast<const With&>(s);
      std::vector<Value> values;
      // All values are evaluated before the new scope exists, so in a with that sets a = 1 and b =
      // a, b gets the outer a.
      for (const auto& v : node.values) values.push_back(eval(*v));
      auto inner = std::make_shared<Scope>();
      inner->parent = scope_;
      auto saved = scope_;
      scope_ = inner;
      try {
        for (std::size_t i = 0; i < node.targets.size(); ++i) assign(*node.targets[i], values[i]);
        Flow f = exec(node.body);
        // The scope is put back before the flow is returned, so a break or continue inside the
        // block leaves with the right scope in place.
        scope_ = saved;
        return f;
      } catch (...) {
        scope_ = saved;
        throw;
      }
    }
    case StmtKind::Break:
      return Flow::Break;
    case StmtKind::Continue:
      return Flow::Continue;
    case StmtKind::Generation:
      return exec(static_cast<const Generation&>(s).body);
  }
  return Flow::Normal;
}

// The text goes to its own buffer and becomes the result of loop(), to be placed wherever the
// template wrote that call. The guard counts against the same depth limit as macro calls.
std::string Interpreter::render_loop(const For& node, const Value& iterable, std::int64_t depth,
                                     const std::shared_ptr<Scope>& scope) {
  CallGuard guard(*this);
  return render_in(scope, [&] { exec_for(node, iterable, depth); });
}

// Takes a copy of the items, filters them if the loop has a condition, then runs either the body
// for each item or the else part. The copy means that a body which appends to the list it loops
// over does not extend its own loop.
void Interpreter::exec_for(const For& node, const Value& iterable, std::int64_t depth) {
  std::vector<Value> items = iterate(iterable);
  auto outer = scope_;
  auto inner = std::make_shared<Scope>();
  inner->parent = outer;
  if (node.test) {
    // The filter runs before the loop, so loop.length counts the kept items.
    std::vector<Value> kept;
    // The condition needs the loop variable, so it is evaluated in the inner scope. The name
    // "loop" is not bound there during this pass.
    scope_ = inner;
    try {
      for (auto& item : items) {
        count_iteration();
        inner->vars.clear();
        assign(*node.target, item);
        if (eval(*node.test).truthy()) kept.push_back(std::move(item));
      }
    } catch (...) {
      scope_ = outer;
      throw;
    }
    scope_ = outer;
    items = std::move(kept);
  }
  // Reached for an empty iterable and also when the filter dropped all items. A break does not
  // lead here, unlike in Python's for-else.
  if (items.empty()) {
    if (!node.else_.empty()) {
      auto else_scope = std::make_shared<Scope>();
      else_scope->parent = outer;
      scope_ = else_scope;
      try {
        exec(node.else_);
      } catch (...) {
        scope_ = outer;
        throw;
      }
      scope_ = outer;
    }
    return;
  }
  std::shared_ptr<LoopContext> loop;
  Value loop_value;
  // Loops whose body does not use the loop object skip the cost of building it.
  if (node.uses_loop || node.recursive) {
    loop = std::make_shared<LoopContext>();
    loop->items = std::move(items);
    loop->depth0 = depth;
    loop->node = &node;
    // The object holds the scope weakly, so the interpreter has to keep it alive for later loop()
    // calls to find the outer names.
    loop->scope = retain_scope(outer);
    loop_value = Value::object(loop);
  }
  // The items have been moved into the loop object if there is one, so reading the local vector in
  // that case would find it empty.
  const std::vector<Value>& seq = loop ? loop->items : items;
  scope_ = inner;
  try {
    for (std::size_t i = 0; i < seq.size(); ++i) {
      count_iteration();
      // The same scope object is used in each round, so clearing it drops what the previous round
      // set. A value that must survive from round to round has to live in a namespace.
      inner->vars.clear();
      if (loop) {
        loop->index0 = i;
        inner->vars.emplace_back("loop", loop_value);
      }
      assign(*node.target, seq[i]);
      // Continue needs no case of its own: the body has already stopped early, and the next round
      // follows as after a normal end.
      if (exec(node.body) == Flow::Break) break;
    }
  } catch (...) {
    scope_ = outer;
    if (loop) loop->last_changed = Value();
    throw;
  }
  scope_ = outer;
  // loop.changed(loop) would otherwise leave the loop holding itself.
  if (loop) loop->last_changed = Value();
}

void Interpreter::assign(const Expr& target, const Value& value) {
  switch (target.kind) {
    case ExprKind::Name:
      // Writes to the current scope and leaves outer ones alone, so setting a name inside a loop
      // does not change a variable of the same name outside it.
      scope_->set(static_cast<const Name&>(target).name, value);
      return;
    case ExprKind::NSRef: {
      const auto& ref = static_cast<const NSRef&>(target);
      // The namespace is found through the whole scope chain and changed in place, which is how a
      // loop body can hand a value to the code after the loop.
      Value ns = lookup(ref.name);
      auto* obj = ns.object_as<Namespace>();
      if (!obj) throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
      obj->attrs.set(Value(ref.attr), value);
      // Records that the namespace now refers to the value, so cut_cycles() can empty it later. A
      // namespace stored in its own attribute would otherwise keep itself alive.
      note_link(ns, value);
      return;
    }
    case ExprKind::Tuple:
    case ExprKind::List: {
      const auto& seq = static_cast<const Sequence&>(target);
      // Anything iterable can be unpacked, so the text "ab" fills two targets with "a" and "b".
      // The count is checked before the first assignment, so a mismatch leaves all of these
      // targets untouched.
      std::vector<Value> items = iterate(value);
      if (items.size() > seq.items.size())
        throw zintra_core::ValueError("too many values to unpack (expected " + std::to_string(seq.items.size()) + ")");
      if (items.size() < seq.items.size())
        throw zintra_core::ValueError("not enough values to unpack (expected " + std::to_string(seq.items.size()) +
                                      ", got " + std::to_string(items.size()) + ")");
      // The recursion handles nested targets: for a, (b, c) the second item is unpacked in turn.
      for (std::size_t i = 0; i < items.size(); ++i) assign(*seq.items[i], items[i]);
      return;
    }
    default:
      throw TemplateRuntimeError("cannot assign to this target");
  }
}

// The stored reference is what keeps weak closures usable. Only the last entry is compared, so
// scopes A, A, B are stored as A, B, while A, B, A takes three entries.
const std::shared_ptr<Scope>& Interpreter::retain_scope(const std::shared_ptr<Scope>& scope) {
  // Macros are often defined one after another in the same scope: keep each scope once in a row.
  if (retained_scopes_.empty() || retained_scopes_.back() != scope) retained_scopes_.push_back(scope);
  return scope;
}

// If the scope is already gone, an empty one stands in, and names then resolve through the context
// and the globals instead of through a null parent.
std::shared_ptr<Scope> Interpreter::closure_scope(const std::weak_ptr<Scope>& closure) const {
  if (auto scope = closure.lock()) return scope;
  return std::make_shared<Scope>();
}

// The closure is the live scope, not a snapshot, so a macro sees names that were set in that scope
// after its definition, as long as this happened before the call.
Value Interpreter::make_macro(const std::shared_ptr<MacroDef>& def) {
  auto macro = std::make_shared<MacroObject>();
  macro->def = def;
  macro->closure = retain_scope(scope_);
  return Value::object(macro);
}

// Binds positional arguments, then keywords, and last fills the gaps with defaults inside the
// macro's own scope. That scope's parent is the place of definition, so the macro does not see the
// local variables of its caller.
Value Interpreter::call_macro(const MacroDef& def, const std::shared_ptr<Scope>& closure, const Value& caller_in,
                              CallArgs& args) {
  CallGuard guard(*this);
  auto scope = std::make_shared<Scope>();
  scope->parent = closure;
  const std::size_t nargs = def.args.size();
  // Kept apart from the values so that an undefined value passed on purpose counts as given and
  // does not bring in the default.
  std::vector<bool> given(nargs, false);
  std::vector<Value> values(nargs);
  for (std::size_t i = 0; i < args.positional.size() && i < nargs; ++i) {
    values[i] = args.positional[i];
    given[i] = true;
  }
  std::vector<Value> varargs;
  if (args.positional.size() > nargs) {
    if (!def.catch_varargs)
      throw zintra_core::TypeError("macro " + pyfmt::repr(def.name) + " takes not more than " + std::to_string(nargs) +
                                   " argument(s)");
    varargs.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(nargs), args.positional.end());
  }
  Value kwargs = Value::dict();
  Value caller = caller_in;
  for (auto& [k, v] : args.keyword) {
    // Declared parameters are tried first, so a macro with a parameter called caller receives a
    // call block's body there as an ordinary argument.
    auto it = std::find(def.args.begin(), def.args.end(), k);
    if (it != def.args.end()) {
      auto idx = static_cast<std::size_t>(it - def.args.begin());
      // Catches a parameter filled twice, as in m(1, a=2) when a is the first parameter, and a
      // keyword that arrives again through ** arguments.
      if (given[idx])
        throw zintra_core::TypeError("macro " + pyfmt::repr(def.name) + " got multiple values for argument " + pyfmt::repr(k));
      values[idx] = v;
      given[idx] = true;
    } else if (k == "caller" && def.catch_caller) {
      caller = v;
    } else if (def.catch_kwargs) {
      kwargs.as_dict().set(Value(k), v);
    } else {
      throw zintra_core::TypeError("macro " + pyfmt::repr(def.name) + " takes no keyword argument " + pyfmt::repr(k));
    }
  }
  std::string buffer = render_in(scope, [&] {
    // Defaults belong to the last parameters. With three parameters and two defaults,
    // first_default is 1, so the third one uses defaults[1]. There must not be more defaults than
    // parameters, or the subtraction would wrap.
    const std::size_t first_default = nargs - def.defaults.size();
    for (std::size_t i = 0; i < nargs; ++i) {
      if (!given[i]) {
        // Defaults are evaluated at each call, after the earlier parameters were set, so a later
        // default may refer to an earlier parameter.
        if (i >= first_default) values[i] = eval(*def.defaults[i - first_default]);
        else values[i] = Value::undefined("parameter " + pyfmt::repr(def.args[i]) + " was not provided");
      }
      scope->set(def.args[i], values[i]);
    }
    if (def.catch_varargs) scope->set("varargs", Value::tuple(std::move(varargs)));
    if (def.catch_kwargs) scope->set("kwargs", kwargs);
    // Without a call block the name is bound to an undefined value, so calling caller() raises an
    // error. The binding also hides any outer variable of the same name.
    if (def.catch_caller) scope->set("caller", caller.is_undefined() ? Value::undefined_name("caller") : caller);
    exec(def.body);
  });
  // Marked safe under autoescape because the body's output was escaped while it was written;
  // without the mark it would be escaped again where the macro is called.
  return Value(std::move(buffer), env_.options.autoescape);
}

// Values unpacked with * follow the plain positional ones, and those from ** follow the named
// keywords. Repeated keywords are passed on as they are, and call_macro() rejects them for
// declared parameters.
void Interpreter::eval_args(const CallArgsNode& node, CallArgs& out) {
  out.positional.reserve(node.args.size());
  for (const auto& a : node.args) out.positional.push_back(eval(*a));
  for (const auto& kw : node.kwargs) out.keyword.emplace_back(kw.key, eval(*kw.value));
  if (node.dyn_args) {
    for (auto& v : iterate(eval(*node.dyn_args))) out.positional.push_back(std::move(v));
  }
  if (node.dyn_kwargs) {
    Value d = eval(*node.dyn_kwargs);
    if (!d.is_dict()) throw zintra_core::TypeError("argument after ** must be a mapping, not " + std::string(d.type_name()));
    for (const auto& [k, v] : d.as_dict().items) {
      if (!k.is_str()) throw zintra_core::TypeError("keywords must be strings");
      out.keyword.emplace_back(k.as_str(), v);
    }
  }
}

// Returns the items as a new vector, so the caller can go on safely if the source changes
// meanwhile. A dict gives its keys and a string its characters.
std::vector<Value> Interpreter::iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
      return v.as_list();
    case Value::Kind::Dict: {
      std::vector<Value> keys;
      keys.reserve(v.as_dict().items.size());
      for (const auto& kv : v.as_dict().items) keys.push_back(kv.first);
      return keys;
    }
    case Value::Kind::Str: {
      // Bounded before the items exist: each character becomes a value of its own.
      const std::string& text = v.as_str();
      // Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. A
      // two-byte character such as 0xC3 0xA9 counts once, because 0xA9 & 0xC0 is 0x80.
      check_list_size(static_cast<std::uint64_t>(
          std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; })));
      charge(v.as_str().size());
      std::vector<Value> chars;
      for (auto cp : ops::code_points(v.as_str())) chars.emplace_back(std::string(cp));
      return chars;
    }
    case Value::Kind::Undefined:
      // An ordinary undefined value loops zero times. One that stands for a refused attribute
      // raises here, so the refusal does not pass as an empty list.
      if (v.undefined_data() && v.undefined_data()->security) v.raise_undefined();
      return {};
    case Value::Kind::Object: {
      std::vector<Value> out;
      // A false result means the object cannot be iterated, and control goes on to the TypeError
      // at the end.
      if (v.as_object().iterate(out)) return out;
      break;
    }
    default:
      break;
  }
  throw zintra_core::TypeError("'" + std::string(v.type_name()) + "' object is not iterable");
}

// Serves both dotted names and string subscripts. With items false, a dict gives out its methods
// but not its entries. A refused or missing name is returned as an undefined value; the one case
// that throws is reading from a value that is itself undefined.
Value Interpreter::getattr(const Value& obj, std::string_view name, bool items, const Value* name_value) {
  switch (obj.kind()) {
    case Value::Kind::Undefined:
      obj.raise_undefined();
    case Value::Kind::Dict:
      // Methods come before entries here, so this lookup of items finds the method even if the
      // dict has a key of that name. getitem() tries the keys first.
      if (is_method_name(obj, name)) {
        if (env_.options.immutable && modifies_known_mutable(obj, name)) return unsafe_attribute(obj, name);
        return bound_method(obj, name);
      }
      if (is_internal_attribute(name)) return unsafe_attribute(obj, name);
      if (!items) return no_attribute(obj, name, name_value);
      if (const Value* v = obj.as_dict().find_str(name)) return *v;
      return no_attribute(obj, name, name_value);
    case Value::Kind::Object: {
      // Objects refuse any name with a leading underscore, which is wider than the
      // double-underscore rule used for dicts.
      if (name.substr(0, 1) == "_") return unsafe_attribute(obj, name);
      Value out;
      if (obj.as_object().get_attribute(name, out)) return out;
      return no_attribute(obj, name, name_value);
    }
    default:
      // For plain values the two kinds of underscore names differ: "__class__" is refused as
      // unsafe, while "_x" is just reported as missing.
      if (name.substr(0, 1) == "_") {
        if (is_internal_attribute(name)) return unsafe_attribute(obj, name);
        return no_attribute(obj, name, name_value);
      }
      if (is_method_name(obj, name)) {
        if (env_.options.immutable && modifies_known_mutable(obj, name)) return unsafe_attribute(obj, name);
        return bound_method(obj, name);
      }
      // Numbers have these two attributes in Python as well. A bool goes through as_int(), so its
      // real part is an integer and not a bool.
      if (obj.is_float() || obj.is_int() || obj.is_bool()) {
        if (name == "real") return obj.is_float() ? Value(obj.as_float()) : Value(obj.as_int());
        if (name == "imag") return obj.is_float() ? Value(0.0) : Value(0);
      }
      return no_attribute(obj, name, name_value);
  }
}

namespace {

// Negative indexes count from the end. With n at 3, -1 becomes 2 and is valid, while -4 becomes -1
// and 3 stays 3, and both set ok to false. The result may be used as an index only if ok is true.
std::int64_t normalize_index(std::int64_t i, std::int64_t n, bool& ok) {
  if (i < 0) i += n;
  ok = i >= 0 && i < n;
  return i;
}

// Python's slice.indices().
void slice_indices(const Value& start_v, const Value& stop_v, const Value& step_v, std::int64_t n, std::int64_t& start,
                   std::int64_t& stop, std::int64_t& step) {
  auto as_index = [](const Value& v) -> std::int64_t {
    if (!v.is_int() && !v.is_bool())
      throw zintra_core::TypeError("slice indices must be integers or None or have an __index__ method");
    return v.as_int();
  };
  // The step comes first because its sign decides the defaults and the clamping of the other two.
  step = step_v.is_none() || step_v.is_undefined() ? 1 : as_index(step_v);
  if (step == 0) throw zintra_core::ValueError("slice step cannot be zero");
  // Pulls a bound into the range the loop can walk. With n at 5, a start of -7 becomes 0 for a
  // forward step and -1 for a backward one; a stop of 9 becomes 5 forward and 4 backward.
  auto clamp = [&](const Value& v, std::int64_t def) -> std::int64_t {
    if (v.is_none() || v.is_undefined()) return def;
    std::int64_t i = as_index(v);
    if (i < 0) {
      i += n;
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= n) {
      i = step < 0 ? n - 1 : n;
    }
    return i;
  };
  // For a full reversal of three items, start is 2 and stop is -1, so the loop visits 2, 1, 0.
  // This default stop means "before the first item" and skips the step that adds n to negative
  // bounds.
  start = clamp(start_v, step < 0 ? n - 1 : 0);
  stop = clamp(stop_v, step < 0 ? -1 : n);
}

}  // namespace

// Tries the subscript in the type's own sense first and falls back to an attribute of that name if
// the key is a string. An index out of range gives an undefined value instead of an exception.
Value Interpreter::getitem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) obj.raise_undefined();
  if (key.is_object()) {
    if (auto* slice = key.object_as<Function>(); slice && slice->name() == "<slice>") {
      // not reached: slices are evaluated in eval()
    }
  }
  // The element an integer key names in a sequence, or the error of a missing one.
  auto element = [&](const std::vector<Value>& items) -> Value {
    bool ok;
    auto i = normalize_index(key.as_int(), static_cast<std::int64_t>(items.size()), ok);
    if (ok) return items[static_cast<std::size_t>(i)];
    return no_element(*this, obj, key);
  };
  switch (obj.kind()) {
    case Value::Kind::List:
      // Bools count as integers, as in Python, so true picks the second item.
      if (key.is_int() || key.is_bool()) return element(obj.as_list());
      break;
    case Value::Kind::Str: {
      if (key.is_int() || key.is_bool()) {
        const std::string& s = obj.as_str();
        // In ASCII text a byte is a character, so the index can be used directly. Other text has
        // to be split into code points first, or the index could land inside a character.
        if (ops::is_ascii(s)) {
          bool ok;
          auto i = normalize_index(key.as_int(), static_cast<std::int64_t>(s.size()), ok);
          if (ok) return Value(std::string(1, s[static_cast<std::size_t>(i)]));
        } else {
          auto cps = ops::code_points(s);
          bool ok;
          auto i = normalize_index(key.as_int(), static_cast<std::int64_t>(cps.size()), ok);
          if (ok) return Value(std::string(cps[static_cast<std::size_t>(i)]));
        }
        return no_element(*this, obj, key);
      }
      break;
    }
    case Value::Kind::Dict: {
      // Entries win over methods here, so a key named "items" stays reachable by subscript
      // although a dotted read finds the method.
      if (const Value* v = obj.as_dict().find(key)) return *v;
      if (key.is_str() && is_method_name(obj, key.as_str())) return getattr(obj, key.as_str(), true, &key);
      return no_element(*this, obj, key);
    }
    case Value::Kind::Object: {
      std::vector<Value> items;
      // Objects are indexed by listing all their items first, so one that cannot be iterated has
      // no integer subscripts.
      if ((key.is_int() || key.is_bool()) && obj.as_object().iterate(items)) return element(items);
      break;
    }
    default:
      break;
  }
  if (key.is_str()) return getattr(obj, key.as_str(), true, &key);
  return no_element(*this, obj, key);
}

Value Interpreter::call(const Value& callee, CallArgs& args) {
  // Raised before the general check so that the error tells which name was missing, not merely
  // that the value cannot be called.
  if (callee.is_undefined()) callee.raise_undefined();
  charge_call(Value(), args);
  if (callee.is_object() && callee.as_object().callable()) return callee.as_object().call(*this, args);
  throw zintra_core::TypeError("'" + std::string(callee.type_name()) + "' object is not callable");
}

// The name is looked up when the filter runs, so an unknown filter in a branch that is not taken
// raises nothing here. The input is charged before the filter starts and the result afterwards,
// since a small input can produce a large one.
Value Interpreter::apply_filter(std::string_view name, const Value& value, CallArgs& args) {
  auto it = env_.filters.find(name);
  if (it == env_.filters.end()) throw TemplateError("No filter named " + pyfmt::repr(name) + ".");
  charge_call(value, args);
  Value out = it->second(*this, value, args);
  charge(size_of(out));
  return out;
}

bool Interpreter::apply_test(std::string_view name, const Value& value, CallArgs& args) {
  auto it = env_.tests.find(name);
  if (it == env_.tests.end()) throw TemplateError("No test named " + pyfmt::repr(name) + ".");
  charge_call(value, args);
  return it->second(*this, value, args);
}

bool Interpreter::compare(CmpOp op, const Value& a, const Value& b) {
  // Comparing containers or searching in them can walk through all their contents, so the sizes of
  // both sides are charged first.
  charge(size_of(a) + size_of(b));
  switch (op) {
    case CmpOp::Eq:
      return a == b;
    case CmpOp::Ne:
      return !(a == b);
    case CmpOp::Lt:
      return Value::less(a, b);
    case CmpOp::Gt:
      // Value offers only a less-than, so greater-than swaps the operands, and the two inclusive
      // forms add an equality test.
      return Value::less(b, a);
    case CmpOp::Le:
      return Value::less(a, b) || (a == b);
    case CmpOp::Ge:
      return Value::less(b, a) || (a == b);
    case CmpOp::In:
      // The operands are swapped because the container is on the right in the template but comes
      // first in contains().
      return ops::contains(b, a);
    case CmpOp::NotIn:
      return !ops::contains(b, a);
  }
  return false;
}

// Add, Mul and Mod get the interpreter as well, which gives them access to its limits; the other
// operators work from their operands alone.
Value Interpreter::eval_binop(BinOpKind op, const Value& a, const Value& b) {
  switch (op) {
    case BinOpKind::Add:
      return ops::add(*this, a, b);
    case BinOpKind::Sub:
      return ops::sub(a, b);
    case BinOpKind::Mul:
      return ops::mul(*this, a, b);
    case BinOpKind::Div:
      return ops::truediv(a, b);
    case BinOpKind::FloorDiv:
      return ops::floordiv(a, b);
    case BinOpKind::Mod:
      return ops::mod(*this, a, b);
    case BinOpKind::Pow:
      return ops::pow(a, b);
  }
  return Value();
}

Value Interpreter::eval(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Const:
      return static_cast<const Const&>(e).value;
    case ExprKind::Name:
      return lookup(static_cast<const Name&>(e).name);
    case ExprKind::Getattr: {
      const auto& g = static_cast<const Getattr&>(e);
      Value obj = eval(*g.node);
      if (obj.is_dict()) charge(size_of(obj));
      return getattr(obj, g.attr);
    }
    case ExprKind::Getitem: {
      const auto& g = static_cast<const Getitem&>(e);
      Value obj = eval(*g.node);
      // Indexing text decodes it and a dict looks its keys up one by one.
      if (obj.is_str() || obj.is_dict()) charge(size_of(obj));
      // Slices are handled here because they have no value of their own; reaching one through
      // eval() on its own is an error.
      if (g.arg->kind == ExprKind::Slice) {
        const auto& sl = static_cast<const Slice&>(*g.arg);
        // A part left out becomes none, which slice_indices() replaces with the default for the
        // direction of the step.
        Value start = sl.start ? eval(*sl.start) : Value::none();
        Value stop = sl.stop ? eval(*sl.stop) : Value::none();
        Value step = sl.step ? eval(*sl.step) : Value::none();
        if (obj.is_undefined()) obj.raise_undefined();
        if (obj.is_list() || obj.is_str()) {
          // These views point into the text held by obj, which stays alive until the result has
          // been built.
          std::vector<std::string_view> cps;
          bool ascii = obj.is_str() && ops::is_ascii(obj.as_str());
          std::int64_t n;
          if (obj.is_list()) n = static_cast<std::int64_t>(obj.as_list().size());
          else if (ascii) n = static_cast<std::int64_t>(obj.as_str().size());
          else {
            cps = ops::code_points(obj.as_str());
            n = static_cast<std::int64_t>(cps.size());
          }
          std::int64_t a, b, s;
          slice_indices(start, stop, step, n, a, b, s);
          if (obj.is_list()) {
            std::vector<Value> out;
            const auto& items = obj.as_list();
            // The direction of the test follows the sign of the step. Four items with a step of 2
            // give bounds 0 and 4, so items 0 and 2 are taken; bounds that do not fit the
            // direction give an empty result.
            for (std::int64_t i = a; s > 0 ? i < b : i > b; i += s) out.push_back(items[static_cast<std::size_t>(i)]);
            return obj.is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
          }
          std::string out;
          const std::string& text = obj.as_str();
          // The bounds may be crossed, as in text[2:1]. Then b - a is negative and would turn into
          // a huge length once cast to an unsigned type, so the empty result is chosen first.
          if (ascii && s == 1) return Value(a < b ? text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)) : std::string());
          for (std::int64_t i = a; s > 0 ? i < b : i > b; i += s) {
            if (ascii) out += text[static_cast<std::size_t>(i)];
            else out += cps[static_cast<std::size_t>(i)];
          }
          return Value(std::move(out));
        }
        throw zintra_core::TypeError("'" + std::string(obj.type_name()) + "' object is not subscriptable");
      }
      return getitem(obj, eval(*g.arg));
    }
    case ExprKind::Slice:
      throw TemplateError("a slice can only be used as a subscript");
    case ExprKind::Call: {
      const auto& c = static_cast<const Call&>(e);
      if (c.node->kind == ExprKind::Getattr) {
        // Method calls go straight to the method without building a bound function.
        const auto& g = static_cast<const Getattr&>(*c.node);
        Value obj = eval(*g.node);
        if ((obj.is_str() || obj.is_list() || obj.is_dict()) && is_method_name(obj, g.attr) &&
            !(obj.is_dict() && false)) {
          // A refused method raises at once, before its arguments are evaluated, so a call inside
          // those arguments has no effect.
          if (env_.options.immutable && modifies_known_mutable(obj, g.attr)) unsafe_attribute(obj, g.attr).raise_undefined();
          CallArgs args;
          eval_args(c.call, args);
          Value out;
          call_method(obj, g.attr, args, out);
          return out;
        }
        Value callee = getattr(obj, g.attr);
        CallArgs args;
        eval_args(c.call, args);
        return call(callee, args);
      }
      Value callee = eval(*c.node);
      CallArgs args;
      eval_args(c.call, args);
      return call(callee, args);
    }
    case ExprKind::Filter: {
      const auto& f = static_cast<const Filter&>(e);
      Value value = f.node ? eval(*f.node) : Value();
      CallArgs args;
      eval_args(f.call, args);
      return apply_filter(f.name, value, args);
    }
    case ExprKind::Test: {
      const auto& t = static_cast<const Test&>(e);
      Value value = eval(*t.node);
      CallArgs args;
      eval_args(t.call, args);
      return Value(apply_test(t.name, value, args));
    }
    case ExprKind::BinOp: {
      const auto& b = static_cast<const BinOp&>(e);
      Value left = eval(*b.left);
      Value right = eval(*b.right);
      return eval_binop(b.op, left, right);
    }
    case ExprKind::Concat: {
      const auto& nodes = static_cast<const Concat&>(e).nodes;
      // All parts are evaluated before any is joined, because a safe part at the end decides
      // whether the plain parts before it are escaped.
      std::vector<Value> parts;
      parts.reserve(nodes.size());
      bool any_safe = false;
      for (const auto& node : nodes) {
        parts.push_back(eval(*node));
        const Value& v = parts.back();
        if (v.is_undefined() && v.undefined_data() && v.undefined_data()->security) v.raise_undefined();
        any_safe = any_safe || v.is_safe();
      }
      // With autoescaping, joining markup escapes the plain parts (Jinja's markup_join).
      const bool escape = any_safe && env_.options.autoescape;
      std::string out;
      for (const auto& v : parts) {
        if (escape && !v.is_safe()) out += ops::html_escape(text_of(v));
        else v.append_str(out, string_bound(out.size()));
        // Checked again after each part, because escaping makes text longer than the bound under
        // which it was formatted.
        check_string_size(out.size());
      }
      charge(out.size());
      return Value(std::move(out), escape);
    }
    case ExprKind::And: {
      const auto& l = static_cast<const Logical&>(e);
      Value left = eval(*l.left);
      // The result is the operand itself, not a bool, and the right side is left unevaluated when
      // the left one decides. The Or case does the same, so 0 or "x" gives "x".
      if (!left.truthy()) return left;
      return eval(*l.right);
    }
    case ExprKind::Or: {
      const auto& l = static_cast<const Logical&>(e);
      Value left = eval(*l.left);
      if (left.truthy()) return left;
      return eval(*l.right);
    }
    case ExprKind::Not:
      return Value(!eval(*static_cast<const Unary&>(e).node).truthy());
    case ExprKind::Neg:
    case ExprKind::Pos: {
      Value v = eval(*static_cast<const Unary&>(e).node);
      if (v.is_undefined()) v.raise_undefined();
      if (v.is_float()) return Value(e.kind == ExprKind::Neg ? -v.as_float() : v.as_float());
      if (v.is_int() || v.is_bool()) {
        if (e.kind == ExprKind::Pos) return Value(v.as_int());
        // The smallest 64-bit integer has no positive counterpart, and negating it would be
        // undefined behaviour in C++.
        if (v.as_int() == INT64_MIN) throw OverflowError("integer overflow");
        return Value(-v.as_int());
      }
      throw zintra_core::TypeError(std::string("bad operand type for unary ") + (e.kind == ExprKind::Neg ? "-" : "+") +
                                   ": '" + std::string(v.type_name()) + "'");
    }
    case ExprKind::Compare: {
      const auto& c = static_cast<const Compare&>(e);
      Value left = eval(*c.expr);
      // Handles chains such as 1 < x < 5. Each operand is evaluated at most once, the right side
      // of one step becomes the left side of the next, and the first false step ends the chain
      // without evaluating the rest.
      for (const auto& operand : c.ops) {
        Value right = eval(*operand.expr);
        if (!compare(operand.op, left, right)) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    case ExprKind::CondExpr: {
      const auto& c = static_cast<const CondExpr&>(e);
      // Only the chosen branch is evaluated. Without an else part, a false test gives an undefined
      // value whose message names the template line.
      if (eval(*c.test).truthy()) return eval(*c.expr1);
      if (c.expr2) return eval(*c.expr2);
      return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined.");
    }
    case ExprKind::List:
    case ExprKind::Tuple: {
      const auto& s = static_cast<const Sequence&>(e);
      std::vector<Value> items;
      items.reserve(s.items.size());
      for (const auto& item : s.items) items.push_back(eval(*item));
      return e.kind == ExprKind::Tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
    case ExprKind::Dict: {
      Value d = Value::dict();
      for (const auto& [k, v] : static_cast<const DictLit&>(e).items) {
        Value key = eval(*k);
        key.hash();  // unhashable keys fail as in Python
        d.as_dict().set(std::move(key), eval(*v));
      }
      return d;
    }
    case ExprKind::NSRef:
      throw TemplateError("a namespace reference can only be assigned to");
  }
  return Value();
}

}  // namespace zintra_ridizirad::template_engine
