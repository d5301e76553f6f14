#pragma once
// The base of every extraction strategy: turns one raw error of a provider client layer or of the
// transport into a typed invoker error, or answers that it does not know the error.
//
// A strategy tries four stages in a fixed order, each an extractor hook and a table:
//   1. response detail  - the provider's own error code or type        (response_detail_mapping)
//   2. message pattern  - the first pattern matching the error's text   (message_pattern_mapping)
//   3. status code      - the HTTP status the error carries             (status_code_mapping)
//   4. exception name   - the error's qualified class name              (exception_mapping)
// The first stage whose value is in its table builds the error; a hook that throws an ordinary
// error only skips its stage. A retryable error built on status 429 or 503 then receives the
// provider's retry-after hint (`recovery()["retry_after_seconds"]`, read by the core retry loop).
//
// Raw errors are read the way the provider layers write them (zintra_clients/errors/
// provider_errors.hpp): an `ExternalError` with a qualified name, JSON attributes (a missing key is
// an absent attribute, null is None) and, rarely, named methods. Other errors have no attributes.
//
// Table lookups follow Python's dict equality: numbers match numbers of equal value (429 matches
// 429.0), text matches text, and a value of any other type (a list, a mapping) matches nothing.
//
// Provider strategies derive from `BaseExtractionStrategy`, return their own tables from the four
// table accessors and override at most `extract_response_detail`, `extract_headers`,
// `extract_status_code` and `extract_retry_after`. They hold no state; one instance serves
// concurrent calls.
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

using zintra_core::Json;

// The stages; a member's value is also the debug-information key of the value its stage found.
#define ZINTRA_ERROR_RESOLVER_TYPE_MEMBERS(X)  \
  X(RESPONSE_DETAIL, "response_detail")        \
  X(MESSAGE_PATTERN, "message")                \
  X(STATUS_CODE, "status_code")                \
  X(EXCEPTION_NAME, "exception_name")
ZINTRA_STR_ENUM(ErrorResolverType, ZINTRA_ERROR_RESOLVER_TYPE_MEMBERS)
#undef ZINTRA_ERROR_RESOLVER_TYPE_MEMBERS

// HTTP statuses outside the standard set.
struct ExtendedHTTPStatus {
  static constexpr int SERVICE_OVERLOADED = 529;
};

// A built error. Strategies build invoker errors and return them by pointer, so the dynamic type
// is kept; `->raise()` or `->to_exception_ptr()` throw or carry it without slicing.
using BuiltError = std::shared_ptr<BaseInvokerError>;

// A raw error as the strategies read it: its qualified class name, its text and its attributes.
class RawError {
 public:
  explicit RawError(std::exception_ptr error);

  const std::exception_ptr& ptr() const noexcept { return error_; }
  // The error as an ExternalError (provider and transport errors), else null.
  const zintra_core::ExternalError* external() const noexcept { return external_; }
  // The error as one of the project's errors, else null (a foreign std::exception).
  const zintra_core::Exception* exception() const noexcept { return exception_; }

  // Python's str(error).
  const std::string& str() const noexcept { return text_; }
  // "module.ClassName": an ExternalError's qualified name; "builtins.<Kind>" for the core kinds
  // and foreign exceptions ("builtins.Exception"); "zintra_ridizirad.exceptions.exceptions.<Name>"
  // for the library's errors.
  const std::string& qualified_name() const noexcept { return qualified_name_; }

  bool has_attribute(std::string_view name) const;
  // getattr(error, name, None): the attribute's value, null when absent.
  Json getattr(std::string_view name) const;
  // The attribute, nullopt when absent (null is a present None).
  std::optional<Json> attribute(std::string_view name) const;
  // error.name(): throws AttributeError when the error has no such method.
  Json call_method(std::string_view name) const;

 private:
  std::exception_ptr error_;
  const zintra_core::ExternalError* external_ = nullptr;
  const zintra_core::Exception* exception_ = nullptr;
  std::string text_;
  std::string qualified_name_;
};

// getattr(value, name, None) on an attribute value that stands for an object (a JSON mapping):
// the member, null when `value` is no mapping or lacks it.
Json member(const Json& value, std::string_view name);
// Python's dict equality between a table key and a looked-up value.
bool python_key_equal(const Json& key, const Json& value);

// What a table maps to: an error class, or a function building one. Called with the invoker class
// name, the raw error and the debug information.
class ErrorFactory {
 public:
  using Fn = std::function<BuiltError(const std::string& class_name, std::exception_ptr error,
                                      DebugInfo debug_info)>;
  ErrorFactory() = default;
  ErrorFactory(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  // The factory of an invoker error class, named after it.
  template <class E>
  static ErrorFactory of() {
    static const std::string name = E().class_name();
    return ErrorFactory(name, [](const std::string& class_name, std::exception_ptr error,
                                             DebugInfo debug_info) -> BuiltError {
      return std::make_shared<E>(InvokerErrorArgs{.message = "",
                                                  .class_name = class_name,
                                                  .debug_info = std::move(debug_info),
                                                  .error = std::move(error)});
    });
  }

  // The error class's name, or "Class.factory" for a class-method factory.
  const std::string& name() const noexcept { return name_; }
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  BuiltError operator()(const std::string& class_name, std::exception_ptr error, DebugInfo debug_info) const {
    return fn_(class_name, std::move(error), std::move(debug_info));
  }

 private:
  std::string name_;
  Fn fn_;
};

// Shorthand for the factory of an error class.
template <class E>
ErrorFactory error_class() {
  return ErrorFactory::of<E>();
}

// An ordered table from key (text or integer) to factory, with Python dict semantics: setting an
// existing key replaces its value in place, a new key is appended, and lookups use
// `python_key_equal`.
class ErrorTable {
 public:
  using Entry = std::pair<Json, ErrorFactory>;
  ErrorTable() = default;
  ErrorTable(std::initializer_list<Entry> entries);

  void set(Json key, ErrorFactory factory);
  // A copy overlaid with `other`'s entries (dict | other).
  ErrorTable merged(const ErrorTable& other) const;
  // The factory for `value`, or null when no key equals it.
  const ErrorFactory* find(const Json& value) const;
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The default status table (order kept): 404, 400, 401, 402, 403, 429, 500, 503, 422, 529.
// Tables are reached through functions so they exist before any other table is built from them.
const ErrorTable& HTTP_STATUS_TO_EXCEPTION_MAP();
// The statuses on which a retry-after hint is recorded: 429 and 503.
inline constexpr int RETRY_AFTER_STATUS_CODES[] = {429, 503};

class BaseExtractionStrategy;

// One stage: its type, its extractor and its table.
struct ResolutionStage {
  ErrorResolverType resolver_type;
  std::function<Json(const RawError&)> extractor;
  const ErrorTable* mapping = nullptr;
};

// Declares the class name of a strategy class (used by the extractor factory's name rules).
#define ZINTRA_EXTRACTION_STRATEGY(Name) \
 public:                                 \
  static constexpr std::string_view NAME = #Name; \
  std::string class_name() const override { return #Name; }

class BaseExtractionStrategy {
 public:
  static constexpr std::string_view NAME = "BaseExtractionStrategy";
  virtual ~BaseExtractionStrategy() = default;
  virtual std::string class_name() const { return std::string(NAME); }

  // The class-level tables; subclasses return their own.
  virtual const ErrorTable& response_detail_mapping() const;
  virtual const ErrorTable& message_pattern_mapping() const;
  virtual const ErrorTable& status_code_mapping() const;
  virtual const ErrorTable& exception_mapping() const;
  // Builds the error when no stage resolves; null (the default) leaves the error unresolved.
  virtual const ErrorFactory* default_error_factory() const { return nullptr; }

  // The built error, or null when this strategy does not recognise `error`. Errors raised while
  // building (a factory that throws) pass out; cancellation always passes out.
  BuiltError parse(const std::exception_ptr& error, const std::string& class_name) const;
  BuiltError parse(const RawError& error, const std::string& class_name) const;

  // --- hooks (public so that tests and composed strategies can call them) ---
  virtual BuiltError run_resolution_stages(const RawError& error, const std::string& class_name) const;
  virtual std::vector<ResolutionStage> get_resolution_stages() const;
  // The first pattern of `message_pattern_mapping` matching the start of the message (case
  // ignored, "." not crossing a line break), as text; null when none matches or matching fails.
  virtual Json match_message_pattern(const RawError& error) const;
  virtual Json extract_response_detail(const RawError& error) const;
  virtual std::string extract_message(const RawError& error) const;
  virtual Json extract_status_code(const RawError& error) const;
  // A mapping of header name to value; the base gives an empty one.
  virtual Json extract_headers(const RawError& error) const;
  virtual std::string extract_exception_name(const RawError& error) const;
  // The whole seconds the provider asked to wait, for apply_retry_after; the base reads them from
  // `extract_headers`. May throw: apply_retry_after then records nothing.
  virtual std::optional<std::int64_t> extract_retry_after(const RawError& error) const;
  // `extras` holds the stage's value under the resolver type's value.
  virtual BuiltError map_error(const RawError& error, const std::string& class_name,
                               ErrorResolverType resolver_type, const ErrorTable& mapping,
                               const Json& extras) const;
  virtual BuiltError build_error(const ErrorFactory& factory, const RawError& error,
                                 const std::string& class_name, DebugInfo debug_info) const;
  virtual void apply_retry_after(BaseInvokerError& built, const RawError& error) const;
};

// Matches `pattern` at the start of `text` as the message stage does (Python's re.match with
// IGNORECASE); compiled patterns are cached. Throws ValueError for an invalid pattern.
bool pattern_matches(const std::string& pattern, std::string_view text);

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
