#pragma once
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ast.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"

namespace zintra_ridizirad::template_engine {

// Lexes and parses a template with the delimiters and whitespace rules of `options`.
std::shared_ptr<ast::Template> parse_template(std::string_view source, const EnvironmentOptions& options);

// Checks the delimiters and the newline sequence the way Jinja's lexer would accept them.
void validate_options(const EnvironmentOptions& options);

// Marks what the runtime needs to know ahead: loops that read `loop`, macros that read `caller`,
// `varargs` or `kwargs`.
void annotate_template(ast::Template& tmpl);

// Refuses filters and tests that the environment lacks, as Jinja does when it compiles.
void check_names(const ast::Template& tmpl, const Environment::State& env);

// Jinja's meta.find_undeclared_variables, globals not yet removed.
std::set<std::string> find_undeclared(const ast::Template& tmpl);

}  // namespace zintra_ridizirad::template_engine
