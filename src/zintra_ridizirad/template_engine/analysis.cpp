// Which names a template reads from its context. This follows Jinja's own symbol tracking
// (frames, branch merging, parameters) step by step, because the answer is only useful when it
// matches Jinja's: a name set in one branch of an `if` is still read from the context, a name
// read before its `set` is too, and loop targets, macro arguments and `with` targets are not.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "interpreter.hpp"
#include "parser.hpp"

namespace zintra_ridizirad::template_engine {

using namespace ast;

namespace {

// --- walking --------------------------------------------------------------------------------------

void for_each_child(const Expr& e, const std::function<void(const Expr&)>& fn) {
  // For children that may be null: slice bounds, dynamic arguments, the input of a block filter
  // and a missing else value.
  auto opt = [&](const ExprPtr& p) {
    if (p) fn(*p);
  };
  auto call = [&](const CallArgsNode& c) {
    for (const auto& a : c.args) fn(*a);
    // Keyword names are plain strings, so only their values are expressions to visit.
    for (const auto& k : c.kwargs) fn(*k.value);
    opt(c.dyn_args);
    opt(c.dyn_kwargs);
  };
  switch (e.kind) {
    case ExprKind::Getattr: fn(*static_cast<const Getattr&>(e).node); break;
    case ExprKind::Getitem: fn(*static_cast<const Getitem&>(e).node); fn(*static_cast<const Getitem&>(e).arg); break;
    case ExprKind::Slice: {
      const auto& s = static_cast<const Slice&>(e);
      opt(s.start);
      opt(s.stop);
      opt(s.step);
      break;
    }
    case ExprKind::Call: fn(*static_cast<const Call&>(e).node); call(static_cast<const Call&>(e).call); break;
    case ExprKind::Filter: opt(static_cast<const Filter&>(e).node); call(static_cast<const Filter&>(e).call); break;
    case ExprKind::Test: fn(*static_cast<const Test&>(e).node); call(static_cast<const Test&>(e).call); break;
    case ExprKind::BinOp: fn(*static_cast<const BinOp&>(e).left); fn(*static_cast<const BinOp&>(e).right); break;
    case ExprKind::Concat:
      for (const auto& n : static_cast<const Concat&>(e).nodes) fn(*n);
      break;
    case ExprKind::And:
    case ExprKind::Or: fn(*static_cast<const Logical&>(e).left); fn(*static_cast<const Logical&>(e).right); break;
    case ExprKind::Not:
    case ExprKind::Neg:
    case ExprKind::Pos: fn(*static_cast<const Unary&>(e).node); break;
    case ExprKind::Compare:
      fn(*static_cast<const Compare&>(e).expr);
      for (const auto& op : static_cast<const Compare&>(e).ops) fn(*op.expr);
      break;
    case ExprKind::CondExpr: {
      const auto& c = static_cast<const CondExpr&>(e);
      fn(*c.test);
      fn(*c.expr1);
      opt(c.expr2);
      break;
    }
    case ExprKind::List:
    case ExprKind::Tuple:
      for (const auto& n : static_cast<const Sequence&>(e).items) fn(*n);
      break;
    case ExprKind::Dict:
      for (const auto& [k, v] : static_cast<const DictLit&>(e).items) {
        fn(*k);
        fn(*v);
      }
      break;
    // Const, Name and NSRef have no child expressions. Callers that care about names must
    // therefore test for those kinds before descending.
    default:
      break;
  }
}

// Counts reads only: a Name in Store or Param context does not match. Once found is true, the
// remaining siblings are still handed to the lambda but no longer searched.
bool expr_mentions(const Expr& e, std::string_view name) {
  if (e.kind == ExprKind::Name) {
    const auto& n = static_cast<const Name&>(e);
    return n.ctx == NameCtx::Load && n.name == name;
  }
  bool found = false;
  for_each_child(e, [&](const Expr& c) { found = found || expr_mentions(c, name); });
  return found;
}

bool body_mentions(const Body& body, std::string_view name);

// A purely syntactic search that ignores scopes. A read of `loop` inside a nested for loop thus
// also counts as a mention in the body of the outer loop.
bool stmt_mentions(const Stmt& s, std::string_view name) {
  auto any = [&](const std::vector<ExprPtr>& v) {
    for (const auto& e : v)
      if (e && expr_mentions(*e, name)) return true;
    return false;
  };
  switch (s.kind) {
    case StmtKind::Output: return any(static_cast<const Output&>(s).nodes);
    case StmtKind::If: {
      const auto& n = static_cast<const If&>(s);
      if (expr_mentions(*n.test, name) || body_mentions(n.body, name) || body_mentions(n.else_, name)) return true;
      for (const auto& e : n.elifs)
        if (stmt_mentions(*e, name)) return true;
      return false;
    }
    case StmtKind::For: {
      const auto& n = static_cast<const For&>(s);
      return expr_mentions(*n.target, name) || expr_mentions(*n.iter, name) || (n.test && expr_mentions(*n.test, name)) ||
             body_mentions(n.body, name) || body_mentions(n.else_, name);
    }
    // Only the value is searched, so `set loop = 1` is not a mention of `loop`.
    case StmtKind::Assign: return expr_mentions(*static_cast<const Assign&>(s).value, name);
    case StmtKind::AssignBlock: {
      const auto& n = static_cast<const AssignBlock&>(s);
      return (n.filter && expr_mentions(*n.filter, name)) || body_mentions(n.body, name);
    }
    case StmtKind::Macro: {
      const auto& d = *static_cast<const ast::Macro&>(s).def;
      return any(d.defaults) || body_mentions(d.body, name);
    }
    case StmtKind::CallBlock: {
      const auto& n = static_cast<const CallBlock&>(s);
      return expr_mentions(*n.call, name) || any(n.def->defaults) || body_mentions(n.def->body, name);
    }
    case StmtKind::FilterBlock: {
      const auto& n = static_cast<const FilterBlock&>(s);
      return expr_mentions(*n.filter, name) || body_mentions(n.body, name);
    }
    case StmtKind::With: {
      const auto& n = static_cast<const With&>(s);
      return any(n.values) || body_mentions(n.body, name);
    }
    case StmtKind::Generation: return body_mentions(static_cast<const Generation&>(s).body, name);
    default: return false;
  }
}

bool body_mentions(const Body& body, std::string_view name) {
  for (const auto& s : body)
    if (stmt_mentions(*s, name)) return true;
  return false;
}

void annotate_body(Body& body);

// Sets the flags for the implicit macro names. A body that reads `caller` gets catch_caller,
// unless the signature already has an argument of that name, which then takes precedence. Defaults
// are not searched, only the body.
void annotate_def(MacroDef& def) {
  auto has_arg = [&](const char* n) { return std::find(def.args.begin(), def.args.end(), n) != def.args.end(); };
  def.catch_caller = body_mentions(def.body, "caller") && !has_arg("caller");
  def.catch_kwargs = body_mentions(def.body, "kwargs") && !has_arg("kwargs");
  def.catch_varargs = body_mentions(def.body, "varargs") && !has_arg("varargs");
  annotate_body(def.body);
}

// Fills in flags on the tree in place, descending through nested bodies so that inner loops and
// macros get their own. This is the mutating pass, so it must be finished before the tree is
// shared between threads.
void annotate_body(Body& body) {
  for (auto& s : body) {
    switch (s->kind) {
      case StmtKind::If: {
        auto& n = static_cast<If&>(*s);
        annotate_body(n.body);
        annotate_body(n.else_);
        for (auto& e : n.elifs) annotate_body(e->body);
        break;
      }
      case StmtKind::For: {
        auto& n = static_cast<For&>(*s);
        n.uses_loop = body_mentions(n.body, "loop");
        annotate_body(n.body);
        annotate_body(n.else_);
        break;
      }
      case StmtKind::AssignBlock: annotate_body(static_cast<AssignBlock&>(*s).body); break;
      case StmtKind::Macro: annotate_def(*static_cast<ast::Macro&>(*s).def); break;
      case StmtKind::CallBlock: annotate_def(*static_cast<CallBlock&>(*s).def); break;
      case StmtKind::FilterBlock: annotate_body(static_cast<FilterBlock&>(*s).body); break;
      case StmtKind::With: annotate_body(static_cast<With&>(*s).body); break;
      case StmtKind::Generation: annotate_body(static_cast<Generation&>(*s).body); break;
      default: break;
    }
  }
}

// --- symbol tracking (Jinja's idtracking) -----------------------------------------------------------

enum class LoadKind { Param, Resolve, Alias, Undefined };

// The names known in one frame. refs maps a name to its identifier, loads tells how that
// identifier first gets its value, and stores lists the names the frame assigns. The parent is a
// plain pointer, so the outer frame must outlive this one.
struct Symbols {
  const Symbols* parent = nullptr;
  int level = 0;
  std::map<std::string, std::string> refs;
  std::map<std::string, std::pair<LoadKind, std::string>> loads;
  std::set<std::string> stores;

  explicit Symbols(const Symbols* p) : parent(p), level(p ? p->level + 1 : 0) {}

  std::string define_ref(const std::string& name, std::optional<std::pair<LoadKind, std::string>> load) {
    // The level keeps equal names in nested frames apart: `x` is l_0_x in the root and l_1_x one
    // frame down. Copies made for branches keep their level, so the same name has the same
    // identifier in each branch, which the merge relies on.
    std::string ident = "l_" + std::to_string(level) + "_" + name;
    refs[name] = ident;
    if (load) loads[ident] = *load;
    return ident;
  }
  // Searches outwards from this frame. The result points into a map of this frame or of an
  // ancestor and is null when no frame knows the name.
  const std::string* find_ref(const std::string& name) const {
    auto it = refs.find(name);
    if (it != refs.end()) return &it->second;
    return parent ? parent->find_ref(name) : nullptr;
  }
  void store(const std::string& name) {
    stores.insert(name);
    // A name that was read earlier keeps its existing load. In `{{ x }}{% set x = 1 %}` the
    // Resolve entry stays, so x is still reported.
    if (refs.count(name)) return;
    if (parent) {
      // The name exists further out, so the local one starts as an alias of it rather than as
      // undefined.
      if (const std::string* outer = parent->find_ref(name)) {
        define_ref(name, std::make_pair(LoadKind::Alias, *outer));
        return;
      }
    }
    define_ref(name, std::make_pair(LoadKind::Undefined, std::string()));
  }
  // Unlike store, this replaces an existing load without looking, which lets a parameter be
  // declared even after the body has been visited.
  void declare_parameter(const std::string& name) {
    stores.insert(name);
    define_ref(name, std::make_pair(LoadKind::Param, std::string()));
  }
  // Only a name unknown to this frame and its ancestors becomes a context lookup; otherwise the
  // existing reference is used.
  void load(const std::string& name) {
    if (!find_ref(name)) define_ref(name, std::make_pair(LoadKind::Resolve, name));
  }
  // Merges the copies made for the arms of an `if` back into this frame. A name assigned in only
  // some of them may be unset afterwards, so its load is changed to fetch an outer value or the
  // context.
  void branch_update(const std::vector<Symbols>& branches) {
    // Must be counted before the merge below, which adds the branch names to stores and would make
    // every one look already assigned.
    std::map<std::string, std::size_t> counts;
    for (const auto& b : branches)
      for (const auto& target : b.stores)
        if (!stores.count(target)) ++counts[target];
    for (const auto& b : branches) {
      for (const auto& [k, v] : b.refs) refs[k] = v;
      for (const auto& [k, v] : b.loads) loads[k] = v;
      stores.insert(b.stores.begin(), b.stores.end());
    }
    for (const auto& [name, count] : counts) {
      // There are three branches even without an elif. With `x` set in the body and in the else
      // but no elif, the count is 2 of 3, so x is still resolved from the context. Only a count of
      // 3 leaves the merged load alone.
      if (count == branches.size()) continue;
      const std::string* target = find_ref(name);
      if (!target) continue;
      std::string t = *target;
      if (parent) {
        // An outer frame that knows the name supplies the fallback; only otherwise does it come
        // from the context.
        if (const std::string* outer = parent->find_ref(name)) {
          loads[t] = {LoadKind::Alias, *outer};
          continue;
        }
      }
      loads[t] = {LoadKind::Resolve, name};
    }
  }
};

// FrameSymbolVisitor: what one frame's own statements read and write.
class FrameVisitor {
 public:
  // Writes into the given Symbols, which must outlive the visitor.
  explicit FrameVisitor(Symbols& s) : sym_(&s) {}

  // With store_as_param each name met becomes a parameter whatever its context; the flag is passed
  // down, so the target `a, b` declares both names.
  void expr(const Expr& e, bool store_as_param = false) {
    if (e.kind == ExprKind::Name) {
      const auto& n = static_cast<const Name&>(e);
      if (store_as_param || n.ctx == NameCtx::Param) sym_->declare_parameter(n.name);
      else if (n.ctx == NameCtx::Store) sym_->store(n.name);
      else sym_->load(n.name);
      return;
    }
    // Assigning to an attribute needs the object first, so the object's name counts as read, not
    // as written.
    if (e.kind == ExprKind::NSRef) {
      sym_->load(static_cast<const NSRef&>(e).name);
      return;
    }
    for_each_child(e, [&](const Expr& c) { expr(c, store_as_param); });
  }

  // Records only what is evaluated in the current frame. Bodies that get their own frame are left
  // to Tracker: a For contributes just its iterable, and a With just its values.
  void stmt(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Output:
        for (const auto& n : static_cast<const Output&>(s).nodes) expr(*n);
        break;
      case StmtKind::If: if_stmt(static_cast<const If&>(s)); break;
      case StmtKind::Macro: sym_->store(static_cast<const ast::Macro&>(s).def->name); break;
      case StmtKind::Assign: {
        const auto& a = static_cast<const Assign&>(s);
        // The value goes before the target. In `set x = x` the load comes first and x is reported;
        // the other order would make it a local name.
        expr(*a.value);
        expr(*a.target);
        break;
      }
      case StmtKind::For: expr(*static_cast<const For&>(s).iter); break;
      case StmtKind::CallBlock: expr(*static_cast<const CallBlock&>(s).call); break;
      case StmtKind::FilterBlock: expr(*static_cast<const FilterBlock&>(s).filter); break;
      case StmtKind::With:
        for (const auto& v : static_cast<const With&>(s).values) expr(*v);
        break;
      case StmtKind::AssignBlock: expr(*static_cast<const AssignBlock&>(s).target); break;
      default: break;
    }
  }

  void body(const Body& b) {
    for (const auto& s : b) stmt(*s);
  }

 private:
  // The test is evaluated in the enclosing frame, then each arm starts from the state the test
  // left behind. An elif is handled as an `if` of its own within the middle branch.
  void if_stmt(const If& n) {
    expr(*n.test);
    Symbols* original = sym_;
    // Works on a copy so that one arm does not see what another assigned. sym_ has to point back
    // at the original before the next copy and before the merge.
    auto inner = [&](const std::function<void()>& visit) {
      Symbols copy = *original;
      sym_ = &copy;
      visit();
      sym_ = original;
      return copy;
    };
    std::vector<Symbols> branches;
    branches.push_back(inner([&] { body(n.body); }));
    // All elifs share this single branch, so it stays empty, but still counts, when there are
    // none.
    branches.push_back(inner([&] {
      for (const auto& e : n.elifs) if_stmt(*e);
    }));
    branches.push_back(inner([&] { body(n.else_); }));
    sym_->branch_update(branches);
  }

  Symbols* sym_;
};

// The code generator's walk: every frame it would open, analysed, with its resolved names kept.
class Tracker {
 public:
  std::set<std::string> undeclared;

  // A frame is visited completely before its nested frames are entered. In `{% for i in y %}{{ x
  // }}{% endfor %}{% set x = 1 %}` the root already knows x when the loop is analysed, so only y
  // is reported.
  void template_(const ast::Template& t) {
    Symbols root(nullptr);
    // Declared before the visit, so that reads of `self` find a reference and are not taken for
    // context names.
    if (body_mentions(t.body, "self")) root.declare_parameter("self");
    FrameVisitor(root).body(t.body);
    enter(root);
    block(t.body, root);
  }

 private:
  // Keeps only names whose final load is a context lookup; parameters, aliases and undefined
  // locals are left out. It must run after the frame's visit and merges, since both can still
  // change a load.
  void enter(const Symbols& s) {
    for (const auto& [ident, load] : s.loads)
      if (load.first == LoadKind::Resolve) undeclared.insert(load.second);
  }

  void block(const Body& b, const Symbols& frame) {
    for (const auto& s : b) stmt(*s, frame);
  }

  // Covers macros and call blocks alike. Arguments are declared before the defaults are visited,
  // so in `m(a, b=a)` the read of `a` finds the argument and is not reported.
  void macro_body(const MacroDef& def, const Symbols& frame) {
    Symbols inner(&frame);
    FrameVisitor v(inner);
    for (const auto& a : def.args) inner.declare_parameter(a);
    for (const auto& d : def.defaults) v.expr(*d);
    v.body(def.body);
    // Declared after the visit on purpose: if the body's read of `caller` was entered as a context
    // lookup under l_1_caller, the same identifier now becomes a parameter. This has to precede
    // enter, which would otherwise report it.
    if (def.catch_caller) inner.declare_parameter("caller");
    if (def.catch_kwargs) inner.declare_parameter("kwargs");
    if (def.catch_varargs) inner.declare_parameter("varargs");
    enter(inner);
    block(def.body, inner);
  }

  void stmt(const Stmt& s, const Symbols& frame) {
    switch (s.kind) {
      // An `if` opens no frame. Its names were merged into the current frame already, so only
      // frames nested in its arms are left to find.
      case StmtKind::If: {
        const auto& n = static_cast<const If&>(s);
        block(n.body, frame);
        for (const auto& e : n.elifs) block(e->body, frame);
        block(n.else_, frame);
        break;
      }
      case StmtKind::For: {
        const auto& n = static_cast<const For&>(s);
        // Three sibling frames with the same parent, so none sees the names of the others.
        Symbols loop(&frame), test(&frame), else_(&frame);
        // Depends on uses_loop from the annotation pass. Without it, a `loop` read in a
        // non-recursive body would be reported as a context name.
        if (n.recursive || n.uses_loop) loop.declare_parameter("loop");
        {
          FrameVisitor v(loop);
          v.expr(*n.target, true);
          v.body(n.body);
        }
        // The else frame does not know the loop targets: in `{% for i in y %}...{% else %}{{ i
        // }}{% endfor %}` the last i is read from the context.
        if (!n.else_.empty()) FrameVisitor(else_).body(n.else_);
        // The loop condition sees the targets but not the names set in the body, so it gets a
        // frame of its own.
        if (n.test) {
          FrameVisitor v(test);
          v.expr(*n.target, true);
          v.expr(*n.test);
          enter(test);
        }
        enter(loop);
        block(n.body, loop);
        if (!n.else_.empty()) {
          enter(else_);
          block(n.else_, else_);
        }
        break;
      }
      case StmtKind::Macro: macro_body(*static_cast<const ast::Macro&>(s).def, frame); break;
      case StmtKind::CallBlock: macro_body(*static_cast<const CallBlock&>(s).def, frame); break;
      // The body gets its own frame, so names set in it do not reach the surrounding one.
      case StmtKind::Generation: {
        Symbols inner(&frame);
        FrameVisitor(inner).body(static_cast<const Generation&>(s).body);
        enter(inner);
        block(static_cast<const Generation&>(s).body, inner);
        break;
      }
      case StmtKind::FilterBlock: {
        const auto& n = static_cast<const FilterBlock&>(s);
        Symbols inner(&frame);
        FrameVisitor v(inner);
        v.body(n.body);
        v.expr(*n.filter);
        enter(inner);
        block(n.body, inner);
        break;
      }
      case StmtKind::With: {
        const auto& n = static_cast<const With&>(s);
        Symbols inner(&frame);
        FrameVisitor v(inner);
        // The values were visited in the outer frame, the targets belong to the inner one. In
        // `with x = x` the right-hand x is thus a context lookup unless an outer frame defines it.
        for (const auto& t : n.targets) v.expr(*t);
        v.body(n.body);
        enter(inner);
        block(n.body, inner);
        break;
      }
      // The target was stored in the outer frame by FrameVisitor; here only the body is analysed,
      // and names set in it stay inside.
      case StmtKind::AssignBlock: {
        const auto& n = static_cast<const AssignBlock&>(s);
        Symbols inner(&frame);
        FrameVisitor(inner).body(n.body);
        enter(inner);
        block(n.body, inner);
        break;
      }
      default:
        break;
    }
  }
};

void visit_exprs(const Body& body, const std::function<void(const Expr&)>& fn);

// Calls fn on a node before its children, so an outer filter is seen before the ones inside its
// input.
void visit_expr_tree(const Expr& e, const std::function<void(const Expr&)>& fn) {
  fn(e);
  for_each_child(e, [&](const Expr& c) { visit_expr_tree(c, fn); });
}

// Visits the expressions a statement evaluates, nested bodies included, but not the targets of
// assignments, loops or `with`.
void visit_stmt_exprs(const Stmt& s, const std::function<void(const Expr&)>& fn) {
  auto all = [&](const std::vector<ExprPtr>& v) {
    for (const auto& e : v)
      if (e) visit_expr_tree(*e, fn);
  };
  switch (s.kind) {
    case StmtKind::Output: all(static_cast<const Output&>(s).nodes); break;
    case StmtKind::If: {
      const auto& n = static_cast<const If&>(s);
      visit_expr_tree(*n.test, fn);
      visit_exprs(n.body, fn);
      for (const auto& e : n.elifs) visit_stmt_exprs(*e, fn);
      visit_exprs(n.else_, fn);
      break;
    }
    case StmtKind::For: {
      const auto& n = static_cast<const For&>(s);
      visit_expr_tree(*n.iter, fn);
      if (n.test) visit_expr_tree(*n.test, fn);
      visit_exprs(n.body, fn);
      visit_exprs(n.else_, fn);
      break;
    }
    case StmtKind::Assign: visit_expr_tree(*static_cast<const Assign&>(s).value, fn); break;
    case StmtKind::AssignBlock: {
      const auto& n = static_cast<const AssignBlock&>(s);
      // Passed on as a whole Filter expression, so the filter's own name reaches fn as well as its
      // arguments.
      if (n.filter) visit_expr_tree(*n.filter, fn);
      visit_exprs(n.body, fn);
      break;
    }
    case StmtKind::Macro: {
      const auto& d = *static_cast<const ast::Macro&>(s).def;
      all(d.defaults);
      visit_exprs(d.body, fn);
      break;
    }
    case StmtKind::CallBlock: {
      const auto& n = static_cast<const CallBlock&>(s);
      visit_expr_tree(*n.call, fn);
      all(n.def->defaults);
      visit_exprs(n.def->body, fn);
      break;
    }
    case StmtKind::FilterBlock: {
      const auto& n = static_cast<const FilterBlock&>(s);
      visit_expr_tree(*n.filter, fn);
      visit_exprs(n.body, fn);
      break;
    }
    case StmtKind::With: {
      const auto& n = static_cast<const With&>(s);
      all(n.values);
      visit_exprs(n.body, fn);
      break;
    }
    case StmtKind::Generation: visit_exprs(static_cast<const Generation&>(s).body, fn); break;
    default: break;
  }
}

void visit_exprs(const Body& body, const std::function<void(const Expr&)>& fn) {
  for (const auto& s : body) visit_stmt_exprs(*s, fn);
}

}  // namespace

// Checks the whole tree, including arms that may not be rendered, and throws at the first filter
// or test the environment lacks, with the line of that expression.
void check_names(const ast::Template& tmpl, const Environment::State& env) {
  visit_exprs(tmpl.body, [&](const Expr& e) {
    if (e.kind == ExprKind::Filter) {
      const auto& f = static_cast<const Filter&>(e);
      if (env.filters.find(f.name) == env.filters.end())
        throw TemplateAssertionError("No filter named '" + f.name + "'.", e.line);
    } else if (e.kind == ExprKind::Test) {
      const auto& t = static_cast<const Test&>(e);
      if (env.tests.find(t.name) == env.tests.end()) throw TemplateAssertionError("No test named '" + t.name + "'.", e.line);
    }
  });
}

// Has to run before find_undeclared, which reads uses_loop and the catch flags but does not set
// them; they are false by default.
void annotate_template(ast::Template& tmpl) { annotate_body(tmpl.body); }

std::set<std::string> find_undeclared(const ast::Template& tmpl) {
  Tracker tracker;
  tracker.template_(tmpl);
  // A member of a local object is not moved implicitly on return, so the explicit move avoids
  // copying the set.
  return std::move(tracker.undeclared);
}

}  // namespace zintra_ridizirad::template_engine
