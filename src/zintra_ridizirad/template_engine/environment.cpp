/*
 * Implements the environment that holds options, filters, tests and globals, and the templates
 * compiled against it. Source text is parsed into a tree, its names are checked against the
 * environment's State, and the tree is paired with that State in a Template. Each render then runs
 * a new Interpreter over the stored tree. Since the State is passed on by shared pointer, it can
 * outlive the Environment that created it.
 */
#include "zintra_ridizirad/template_engine/environment.hpp"

#include <algorithm>

#include "interpreter.hpp"
#include "parser.hpp"

namespace zintra_ridizirad::template_engine {

Environment::Environment(EnvironmentOptions options) : state_(std::make_shared<State>()) {
  // Validation has to come before the move on the next line, which leaves options in a moved-from
  // state.
  validate_options(options);
  state_->options = std::move(options);
  install_defaults(*state_);
}

const EnvironmentOptions& Environment::options() const { return state_->options; }

Template Environment::from_string(std::string_view source) const {
  auto tree = parse_template(source, state_->options);
  check_names(*tree, *state_);
  return Template(state_, std::move(tree));
}

// Drops the tree and does not run check_names, so unlike from_string it does not compare names
// with the registered State.
void Environment::parse(std::string_view source) const { parse_template(source, state_->options); }

std::set<std::string> Environment::undeclared_variables(std::string_view source) const {
  auto tree = parse_template(source, state_->options);
  check_names(*tree, *state_);
  std::set<std::string> names = find_undeclared(*tree);
  // Globals are supplied by the environment, so they are taken out: if the tree yields {a, b} and
  // b is a global, the result is {a}.
  for (const auto& kv : state_->globals) names.erase(kv.first);
  return names;
}

std::vector<std::string> Environment::filter_names() const { return state_->filter_order; }

bool Environment::has_filter(std::string_view name) const { return state_->filters.find(name) != state_->filters.end(); }

void Environment::set_filter(std::string name, FilterFn fn) {
  // The order list gets a name only on first registration, so replacing a filter keeps its place
  // and adds no duplicate. This must run before the next line, which moves name away.
  if (!has_filter(name)) state_->filter_order.push_back(name);
  state_->filters[std::move(name)] = std::move(fn);
}

void Environment::remove_filter(std::string_view name) {
  auto it = state_->filters.find(name);
  if (it == state_->filters.end()) return;
  state_->filters.erase(it);
  auto& order = state_->filter_order;
  // filters and filter_order must hold the same names, so the name is erased from both; an unknown
  // name has already returned above.
  order.erase(std::remove(order.begin(), order.end(), name), order.end());
}

std::vector<std::string> Environment::test_names() const { return state_->test_order; }

void Environment::set_test(std::string name, TestFn fn) {
  if (state_->tests.find(name) == state_->tests.end()) state_->test_order.push_back(name);
  state_->tests[std::move(name)] = std::move(fn);
}

std::vector<std::string> Environment::global_names() const {
  std::vector<std::string> names;
  for (const auto& kv : state_->globals) names.push_back(kv.first);
  return names;
}

bool Environment::has_global(std::string_view name) const {
  return std::any_of(state_->globals.begin(), state_->globals.end(), [&](const auto& kv) { return kv.first == name; });
}

void Environment::set_global(std::string name, Value value) {
  // Globals are kept as a list searched from the front. Overwriting in place keeps names unique
  // and their order stable: setting a, b, then a again leaves a, b.
  for (auto& kv : state_->globals)
    if (kv.first == name) {
      kv.second = std::move(value);
      return;
    }
  state_->globals.emplace_back(std::move(name), std::move(value));
}

void Environment::clear_globals() { state_->globals.clear(); }

std::string Template::render(const zintra_core::Json& context) const {
  std::vector<std::pair<std::string, Value>> vars;
  // A context that is not a JSON object, such as null or an array, adds no variables, and the
  // template still renders.
  if (context.is_object()) {
    vars.reserve(context.size());
    for (const auto& [k, v] : context.items()) vars.emplace_back(k, Value::from_json(v));
  }
  Interpreter interp(*env_, vars, true);
  return interp.render(*tree_);
}

std::string Template::render(const std::vector<std::pair<std::string, Value>>& context) const {
  Interpreter interp(*env_, context);
  return interp.render(*tree_);
}

std::set<std::string> Template::undeclared_variables() const {
  std::set<std::string> names = find_undeclared(*tree_);
  for (const auto& kv : env_->globals) names.erase(kv.first);
  return names;
}

std::string python_str_format(std::string_view format_string,
                              const std::vector<std::pair<std::string, Value>>& keywords) {
  // Static, so the default environment is built once, on the first call, and reused by later ones.
  static const Environment env;
  static const std::vector<std::pair<std::string, Value>> no_context;
  Interpreter interp(*env.state(), no_context);
  CallArgs args;
  // Only keywords are filled in; the positional arguments stay empty.
  args.keyword = keywords;
  return ops::str_format(interp, format_string, args, true);
}

}  // namespace zintra_ridizirad::template_engine
