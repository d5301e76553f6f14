#pragma once
// Errors of the template engine, named as Jinja names them so that a caller who knows Jinja knows
// what each one means. Errors of Python's own kinds (TypeError for `1 + 'a'`, ValueError for
// int('x')) are raised as the zintra_core built-in kinds.
#include <cstdint>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::template_engine {

class TemplateError : public virtual zintra_core::Exception {
 public:
  TemplateError() = default;
  explicit TemplateError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(TemplateError, "TemplateError", zintra_core::Exception)
};

// The template text does not parse. `lineno` counts from 1.
class TemplateSyntaxError : public TemplateError {
 public:
  TemplateSyntaxError(std::string message, int lineno)
      : TemplateError(std::move(message)), lineno_(lineno) {}
  int lineno() const noexcept { return lineno_; }
  std::string str() const override { return message() + " (line " + std::to_string(lineno_) + ")"; }
  ZINTRA_ERROR_CLASS_BODY(TemplateSyntaxError, "TemplateSyntaxError", TemplateError)

 private:
  int lineno_ = 0;
};

// The template parses but names something that does not exist (an unknown filter or test).
class TemplateAssertionError : public TemplateSyntaxError {
 public:
  TemplateAssertionError(std::string message, int lineno) : TemplateSyntaxError(std::move(message), lineno) {}
  ZINTRA_ERROR_CLASS_BODY(TemplateAssertionError, "TemplateAssertionError", TemplateSyntaxError)
};

// An undefined value was used ("'x' is undefined").
class UndefinedError : public TemplateError {
 public:
  explicit UndefinedError(std::string message) : TemplateError(std::move(message)) {}
  ZINTRA_ERROR_CLASS_BODY(UndefinedError, "UndefinedError", TemplateError)
};

// The template tried something that the sandbox refuses.
class SecurityError : public TemplateError {
 public:
  explicit SecurityError(std::string message) : TemplateError(std::move(message)) {}
  ZINTRA_ERROR_CLASS_BODY(SecurityError, "SecurityError", TemplateError)
};

// A sandbox limit (output size, loop iterations, text or list size, range length, call depth,
// work) was reached. `limit` is the name of the limit's field in SandboxLimits.
class SandboxLimitError : public SecurityError {
 public:
  SandboxLimitError(std::string limit, std::uint64_t value, std::string what)
      : SecurityError("The template exceeded the sandbox limit " + limit + " (" +
                      std::to_string(value) + "): " + what + "."),
        limit_(std::move(limit)) {}
  const std::string& limit() const noexcept { return limit_; }
  ZINTRA_ERROR_CLASS_BODY(SandboxLimitError, "SandboxLimitError", SecurityError)

 private:
  std::string limit_;
};

// Raised by templates at run time: {{ raise_exception('...') }}, misuse of loop controls.
class TemplateRuntimeError : public TemplateError {
 public:
  explicit TemplateRuntimeError(std::string message) : TemplateError(std::move(message)) {}
  ZINTRA_ERROR_CLASS_BODY(TemplateRuntimeError, "TemplateRuntimeError", TemplateError)
};

}  // namespace zintra_ridizirad::template_engine
