#pragma once
// Error classes of the core layer.
//
// Every error of the project derives (virtually) from `Exception`, the single std::exception root.
// Python's built-in kinds (ValueError, TypeError, ...) are classes of their own that derive
// virtually from `Exception`, so a library error that is also a value error is caught as either
// one, and `catch (const std::exception&)` is never ambiguous.
//
// Cancellation (`CancelledError`) deliberately derives from std::exception only: a
// `catch (const Exception&)` of ordinary errors never swallows it.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_core::exceptions {

using DebugInfo = Json;     // mapping with text keys, for developer diagnostics
using RecoveryInfo = Json;  // mapping with text keys; key "retryable" marks a transient failure

// The single root. Holds the message, the Python-style class name and an optional wrapped cause.
//
// Every text an error keeps (its message, a BaseError's debug information, an ExternalError's
// attributes and qualified name, a ValidationError's details) has each known secret blanked as
// it is set (zintra_core/text/known_secrets.hpp), then is made valid UTF-8 (text/utf8_valid.hpp):
// a server echoing a key cannot put it into an error, nor one sending a PNG make its dump throw.
class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string message);
  ~Exception() override = default;

  // The virtual members are defined in exceptions.cpp (so is the vtable): a unit that includes
  // this header compiles no copy, throw or exception_ptr of any error class it does not raise.
  const char* what() const noexcept override;
  // Python's str(error).
  virtual std::string str() const;
  // The same text for the library's own descriptions of the error (logs, spans, wrapping errors):
  // str() without the side effects that belong to a caller taking the text form.
  virtual std::string description() const;
  const std::string& message() const noexcept { return message_; }
  // The Python-style class name ("ValueError", "ProviderRateLimitError", "openai.RateLimitError").
  virtual std::string class_name() const;
  // Whether this error is an instance of the named class (the class itself or one of its bases),
  // as Python's isinstance would answer for the class of that name.
  virtual bool is_instance(std::string_view name) const;
  // Throws a copy of this error with its dynamic type kept (no slicing).
  [[noreturn]] virtual void raise() const;
  virtual std::exception_ptr to_exception_ptr() const;

  // The error this one was raised from (Python's __cause__), if any.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }
  void set_message(std::string message);

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// Declares the class-name machinery of an error class. `Name` is the C++ class, `PyName` the
// Python-style name, and the variadic arguments are its direct error bases.
#define ZINTRA_ERROR_CLASS_BODY(Name, PyName, ...)                                          \
 public:                                                                                    \
  std::string class_name() const override { return PyName; }                               \
  bool is_instance(std::string_view name) const override {                                  \
    return name == PyName || ::zintra_core::exceptions::detail::any_instance<__VA_ARGS__>(   \
                                 *this, name);                                              \
  }                                                                                         \
  [[noreturn]] void raise() const override { throw *this; }                                 \
  std::exception_ptr to_exception_ptr() const override { return std::make_exception_ptr(*this); }

// The same members declared only, for a class whose unit defines them with
// ZINTRA_ERROR_CLASS_DEFINE: the library's widely included errors, so that a program compiles
// their copies, throws and exception_ptrs only where it raises one.
#define ZINTRA_ERROR_CLASS_DECLARE()                                 \
 public:                                                             \
  std::string class_name() const override;                           \
  bool is_instance(std::string_view name) const override;            \
  [[noreturn]] void raise() const override;                          \
  std::exception_ptr to_exception_ptr() const override;

#define ZINTRA_ERROR_CLASS_DEFINE(Name, PyName, ...)                                              \
  std::string Name::class_name() const { return PyName; }                                         \
  bool Name::is_instance(std::string_view name) const {                                           \
    return name == PyName || ::zintra_core::exceptions::detail::any_instance<__VA_ARGS__>(*this, name); \
  }                                                                                               \
  void Name::raise() const { throw *this; }                                                       \
  std::exception_ptr Name::to_exception_ptr() const { return std::make_exception_ptr(*this); }

namespace detail {
template <class... Bases, class Self>
bool any_instance(const Self& self, std::string_view name) {
  return (... || static_cast<const Bases&>(self).Bases::is_instance(name));
}
}  // namespace detail

// Python's built-in kinds that callers must be able to catch, each with its base: declared here,
// their members defined from the same list in exceptions.cpp.
#define ZINTRA_BUILTIN_ERRORS(X)             \
  X(ValueError, Exception)             \
  X(TypeError, Exception)              \
  X(LookupError, Exception)            \
  X(KeyError, LookupError)             \
  X(IndexError, LookupError)           \
  X(AttributeError, Exception)         \
  X(OSError, Exception)                \
  X(FileNotFoundError, OSError)        \
  X(RuntimeError, Exception)           \
  X(NotImplementedError, RuntimeError) \
  X(TimeoutError, OSError)             \
  X(ConnectionError, OSError)          \
  X(UnicodeError, ValueError)          \
  X(ImportError, Exception)            \
  X(EOFError, Exception)

// Their constructors are defined in exceptions.cpp too: inline, each class's construction of its
// virtual base would be compiled in every unit that includes this header.
#define ZINTRA_BUILTIN_ERROR(Name, Base)   \
  class Name : public virtual Base {       \
   public:                                 \
    Name();                                \
    explicit Name(std::string message);    \
    ZINTRA_ERROR_CLASS_DECLARE()           \
  };
ZINTRA_BUILTIN_ERRORS(ZINTRA_BUILTIN_ERROR)
#undef ZINTRA_BUILTIN_ERROR

// Raised where a task is cancelled (Asio's operation_aborted is mapped to it). Not an
// `Exception`: ordinary error handlers must let it through.
class CancelledError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancelledError"; }
};

// True when `error` is a cancellation: a CancelledError or an Asio/Beast operation_aborted.
bool is_cancellation(const std::exception_ptr& error) noexcept;
// Rethrows `error` when it is a cancellation; use in every handler that catches ordinary errors
// through `catch (...)` or `catch (const std::exception&)`.
void rethrow_if_cancelled(const std::exception_ptr& error);

// A group of errors raised together (Python's ExceptionGroup).
class ErrorGroup : public virtual Exception {
 public:
  ErrorGroup(std::string message, std::vector<std::exception_ptr> errors);
  const std::vector<std::exception_ptr>& errors() const noexcept { return errors_; }
  ZINTRA_ERROR_CLASS_DECLARE()

 private:
  std::vector<std::exception_ptr> errors_;
};

namespace detail {
// The debug information of a BaseError, with at most one entry whose text is made only when the
// information is first read. Copies of the error share that text, made once; reading from several
// threads is safe.
class DeferredDebugInfo {
 public:
  DeferredDebugInfo();
  DeferredDebugInfo(const DeferredDebugInfo& other);
  DeferredDebugInfo& operator=(const DeferredDebugInfo& other);
  ~DeferredDebugInfo();

  void set(DebugInfo info);
  // A second deferred entry replaces the first.
  void defer(std::string key, std::function<std::string()> make);
  const DebugInfo& get() const noexcept;
  DebugInfo& get_mutable() noexcept;

 private:
  struct Pending;
  // Writes the deferred text into this copy's information, or drops the entry when making the
  // text failed.
  void resolve() const noexcept;

  mutable DebugInfo info_;  // an empty object from the constructors
  std::shared_ptr<Pending> pending_;
  mutable bool resolved_ = true;  // guarded by the pending entry's mutex
};
}  // namespace detail

// The base error of the makers' libraries. `code`, `default_message` and `recovery` are class
// attributes in Python: here they are virtual accessors that each class overrides.
class BaseError : public virtual Exception {
 public:
  BaseError();
  // Overloads rather than a default argument: a default JSON value would make every unit that
  // includes this header compile Json's destruction.
  explicit BaseError(std::optional<std::string> message);
  explicit BaseError(std::optional<std::string> message, DebugInfo debug_info);
  // Out of line, like the accessors below that copy JSON: a unit that includes this header (every
  // unit that throws, since each class's raise() copies itself) instantiates none of Json's copy.
  BaseError(const BaseError& other);
  BaseError(BaseError&& other);
  BaseError& operator=(const BaseError& other);
  ~BaseError() noexcept override;

  virtual std::optional<std::string> code() const { return std::nullopt; }
  virtual std::optional<std::string> default_message() const { return std::nullopt; }
  // The recovery hint: null means no hint; a mapping with "retryable" marks a transient failure.
  // Classes declare theirs by overriding `class_recovery`; an instance's hint can be replaced.
  RecoveryInfo recovery() const;
  void set_recovery(RecoveryInfo hint);

  const DebugInfo& debug_info() const noexcept { return debug_info_.get(); }
  DebugInfo& mutable_debug_info() noexcept { return debug_info_.get_mutable(); }

  // Whether the recovery hint says the failure may be retried.
  bool retryable() const;

  ZINTRA_ERROR_CLASS_DECLARE()

 protected:
  // Sets message (or the class's default message when none) and debug info; called by the
  // constructors of derived classes once their virtual accessors are usable.
  void init(std::optional<std::string> message, DebugInfo debug_info);

  virtual RecoveryInfo class_recovery() const;  // null

  // Gives the debug-information entry `key` its text only when the debug information is first
  // read, for a text that is costly to make and seldom read (a symbolised stack trace). An entry
  // already present (a null placeholder) keeps its place; otherwise the text is appended. When
  // `make` fails, the entry is removed.
  void defer_debug_entry(std::string key, std::function<std::string()> make);

 private:
  detail::DeferredDebugInfo debug_info_;
  // The instance's own recovery hint when `has_recovery_override_` (a flag rather than an optional
  // JSON value, whose class would be laid out in every unit that includes this header).
  RecoveryInfo recovery_override_;
  bool has_recovery_override_ = false;
};

// An error that stands for an exception of a provider client library or of the transport, in one
// shape: a stable Python-style qualified name ("openai.RateLimitError", "httpx.ReadTimeout"), the
// qualified names of its bases (so that isinstance checks on base classes work), JSON attributes
// (a missing key means the attribute is absent, null means None) and optional named methods.
class ExternalError : public virtual Exception {
 public:
  using Method = std::function<Json()>;

  ExternalError(std::string qualified_name, std::string message);
  ExternalError(std::string qualified_name, std::string message, Json attributes,
                std::vector<std::string> bases = {});
  ExternalError(const ExternalError& other);
  ExternalError(ExternalError&& other) noexcept;
  ExternalError& operator=(const ExternalError& other);
  ~ExternalError() noexcept override;

  const std::string& qualified_name() const noexcept { return qualified_name_; }
  // The unqualified class name ("RateLimitError").
  std::string class_name() const override;
  // Matches the qualified or unqualified name of the class or one of its bases.
  bool is_instance(std::string_view name) const override;
  const std::vector<std::string>& bases() const noexcept { return bases_; }

  const Json& attributes() const noexcept { return attributes_; }
  // Made free of known secrets and valid UTF-8 when the error is made; a writer of a text built
  // from outside data does both (`blank_known_secrets`, `make_valid_utf8`) or sets it before.
  Json& mutable_attributes() noexcept { return attributes_; }
  bool has_attribute(std::string_view name) const;
  // The attribute's value; null when absent.
  Json attribute(std::string_view name) const;
  // A dotted path into the attributes ("response.status_code"); nullopt when any step is absent.
  std::optional<Json> attribute_path(std::string_view dotted) const;

  void add_method(std::string name, Method method);
  bool has_method(std::string_view name) const;
  Json call_method(std::string_view name) const;  // AttributeError when absent

  [[noreturn]] void raise() const override;
  std::exception_ptr to_exception_ptr() const override;

 private:
  std::string qualified_name_;
  std::vector<std::string> bases_;
  Json attributes_;
  std::vector<std::pair<std::string, Method>> methods_;
};

// Python-style description of any caught error: class name and message.
struct ErrorDescription {
  std::string class_name;
  std::string message;
};
ErrorDescription describe(const std::exception_ptr& error);

// Wraps an unknown C++ exception (std::bad_alloc, std::out_of_range, ...) for places that need a
// class name: the name of a foreign std::exception is "Exception".
std::string class_name_of(const std::exception_ptr& error);

// The frames of the stack at one moment. Capturing records the return addresses only, which is
// cheap; the frames' names are looked up when the text is asked for, since loading the symbols
// is slow (about half a second the first time in a process).
class StackTrace {
 public:
  StackTrace() = default;
  // The caller's stack, leaving out the caller's `skip` innermost frames.
  static StackTrace capture(std::size_t skip = 0);
  bool empty() const noexcept { return frames_.empty(); }
  // One numbered line a frame, as current_stacktrace writes it.
  std::string to_string() const;

 private:
  std::vector<const void*> frames_;
};

// A captured stack trace rendered as text, standing in for a Python traceback.
std::string current_stacktrace(std::size_t skip = 0);

}  // namespace zintra_core::exceptions

namespace zintra_core {
using exceptions::AttributeError;
using exceptions::BaseError;
using exceptions::CancelledError;
using exceptions::ConnectionError;
using exceptions::ErrorGroup;
using exceptions::Exception;
using exceptions::ExternalError;
using exceptions::FileNotFoundError;
using exceptions::ImportError;
using exceptions::IndexError;
using exceptions::KeyError;
using exceptions::LookupError;
using exceptions::NotImplementedError;
using exceptions::OSError;
using exceptions::RuntimeError;
using exceptions::TimeoutError;
using exceptions::TypeError;
using exceptions::ValueError;
}  // namespace zintra_core
