#pragma once
// Syntax tree of a parsed template. Nodes are plain structs with a kind tag; the interpreter and
// the analysis switch on the tag. Nodes are immutable after parsing, so one tree serves any
// number of concurrent renders.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_ridizirad/template_engine/value.hpp"

namespace zintra_ridizirad::template_engine::ast {

enum class ExprKind {
  Const,
  Name,
  Getattr,
  Getitem,
  Slice,
  Call,
  Filter,
  Test,
  BinOp,
  Concat,
  And,
  Or,
  Not,
  Neg,
  Pos,
  Compare,
  CondExpr,
  List,
  Tuple,
  Dict,
  NSRef,
};

enum class BinOpKind { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
enum class NameCtx { Load, Store, Param };

struct Expr {
  ExprKind kind;
  int line = 0;
  explicit Expr(ExprKind k, int l) : kind(k), line(l) {}
  virtual ~Expr() = default;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Const : Expr {
  Value value;
  Const(Value v, int l) : Expr(ExprKind::Const, l), value(std::move(v)) {}
};

struct Name : Expr {
  std::string name;
  NameCtx ctx;
  Name(std::string n, NameCtx c, int l) : Expr(ExprKind::Name, l), name(std::move(n)), ctx(c) {}
};

struct Getattr : Expr {
  ExprPtr node;
  std::string attr;
  Value attr_value;  // the attribute name as a text value, built once
  Getattr(ExprPtr n, std::string a, int l)
      : Expr(ExprKind::Getattr, l), node(std::move(n)), attr(a), attr_value(std::move(a)) {}
};

struct Getitem : Expr {
  ExprPtr node;
  ExprPtr arg;
  Getitem(ExprPtr n, ExprPtr a, int l) : Expr(ExprKind::Getitem, l), node(std::move(n)), arg(std::move(a)) {}
};

struct Slice : Expr {
  ExprPtr start, stop, step;
  explicit Slice(int l) : Expr(ExprKind::Slice, l) {}
};

struct Keyword {
  std::string key;
  ExprPtr value;
};

struct CallArgsNode {
  std::vector<ExprPtr> args;
  std::vector<Keyword> kwargs;
  ExprPtr dyn_args;
  ExprPtr dyn_kwargs;
};

struct Call : Expr {
  ExprPtr node;
  CallArgsNode call;
  Call(ExprPtr n, int l) : Expr(ExprKind::Call, l), node(std::move(n)) {}
};

// A filter application; `node` is null in filter blocks and block sets (the body is the input).
struct Filter : Expr {
  ExprPtr node;
  std::string name;
  CallArgsNode call;
  Filter(ExprPtr n, std::string nm, int l) : Expr(ExprKind::Filter, l), node(std::move(n)), name(std::move(nm)) {}
};

struct Test : Expr {
  ExprPtr node;
  std::string name;
  CallArgsNode call;
  Test(ExprPtr n, std::string nm, int l) : Expr(ExprKind::Test, l), node(std::move(n)), name(std::move(nm)) {}
};

struct BinOp : Expr {
  BinOpKind op;
  ExprPtr left, right;
  BinOp(BinOpKind o, ExprPtr a, ExprPtr b, int l)
      : Expr(ExprKind::BinOp, l), op(o), left(std::move(a)), right(std::move(b)) {}
};

struct Concat : Expr {
  std::vector<ExprPtr> nodes;
  explicit Concat(int l) : Expr(ExprKind::Concat, l) {}
};

struct Logical : Expr {  // And / Or
  ExprPtr left, right;
  Logical(ExprKind k, ExprPtr a, ExprPtr b, int l) : Expr(k, l), left(std::move(a)), right(std::move(b)) {}
};

struct Unary : Expr {  // Not / Neg / Pos
  ExprPtr node;
  Unary(ExprKind k, ExprPtr n, int l) : Expr(k, l), node(std::move(n)) {}
};

struct Operand {
  CmpOp op;
  ExprPtr expr;
};

struct Compare : Expr {
  ExprPtr expr;
  std::vector<Operand> ops;
  Compare(ExprPtr e, int l) : Expr(ExprKind::Compare, l), expr(std::move(e)) {}
};

struct CondExpr : Expr {
  ExprPtr test, expr1, expr2;  // expr2 may be null
  explicit CondExpr(int l) : Expr(ExprKind::CondExpr, l) {}
};

struct Sequence : Expr {  // List / Tuple
  std::vector<ExprPtr> items;
  NameCtx ctx = NameCtx::Load;
  Sequence(ExprKind k, int l) : Expr(k, l) {}
};

struct DictLit : Expr {
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
  explicit DictLit(int l) : Expr(ExprKind::Dict, l) {}
};

struct NSRef : Expr {
  std::string name;
  std::string attr;
  NSRef(std::string n, std::string a, int l) : Expr(ExprKind::NSRef, l), name(std::move(n)), attr(std::move(a)) {}
};

// --- statements -------------------------------------------------------------------------------

enum class StmtKind { Output, If, For, Assign, AssignBlock, Macro, CallBlock, FilterBlock, With, Break, Continue, Generation };

struct Stmt {
  StmtKind kind;
  int line = 0;
  Stmt(StmtKind k, int l) : kind(k), line(l) {}
  virtual ~Stmt() = default;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

// Template data (Const text) and expressions to print, in order.
struct Output : Stmt {
  std::vector<ExprPtr> nodes;
  explicit Output(int l) : Stmt(StmtKind::Output, l) {}
};

struct If : Stmt {
  ExprPtr test;
  Body body;
  std::vector<std::unique_ptr<If>> elifs;
  Body else_;
  explicit If(int l) : Stmt(StmtKind::If, l) {}
};

struct For : Stmt {
  ExprPtr target, iter, test;
  Body body, else_;
  bool recursive = false;
  bool uses_loop = false;  // the body reads `loop`
  explicit For(int l) : Stmt(StmtKind::For, l) {}
};

struct Assign : Stmt {
  ExprPtr target, value;
  explicit Assign(int l) : Stmt(StmtKind::Assign, l) {}
};

struct AssignBlock : Stmt {
  ExprPtr target;
  std::unique_ptr<Filter> filter;  // may be null
  Body body;
  explicit AssignBlock(int l) : Stmt(StmtKind::AssignBlock, l) {}
};

// Macro definitions and call blocks share the signature and the body.
struct MacroDef {
  std::string name;
  std::vector<std::string> args;
  std::vector<ExprPtr> defaults;  // for the last defaults.size() args
  Body body;
  bool catch_caller = false, catch_varargs = false, catch_kwargs = false;
};

struct Macro : Stmt {
  std::shared_ptr<MacroDef> def;
  explicit Macro(int l) : Stmt(StmtKind::Macro, l) {}
};

struct CallBlock : Stmt {
  std::shared_ptr<MacroDef> def;  // the caller's signature and body
  std::unique_ptr<Call> call;
  explicit CallBlock(int l) : Stmt(StmtKind::CallBlock, l) {}
};

struct FilterBlock : Stmt {
  std::unique_ptr<Filter> filter;
  Body body;
  explicit FilterBlock(int l) : Stmt(StmtKind::FilterBlock, l) {}
};

struct With : Stmt {
  std::vector<ExprPtr> targets, values;
  Body body;
  explicit With(int l) : Stmt(StmtKind::With, l) {}
};

struct LoopControl : Stmt {
  LoopControl(StmtKind k, int l) : Stmt(k, l) {}
};

struct Generation : Stmt {
  Body body;
  explicit Generation(int l) : Stmt(StmtKind::Generation, l) {}
};

struct Template {
  Body body;
};

}  // namespace zintra_ridizirad::template_engine::ast
