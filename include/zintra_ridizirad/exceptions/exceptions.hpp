#pragma once
// The library's error classes.
//
// Every error the library raises itself is a `BaseRidiziradError`; callers tell failures apart by
// `code()` ("ZINTRA-INF-<NAME>"), never by message text. Two families:
//   - general errors (RidiziradValueError, ...), each also one of Python's built-in kinds so that a
//     handler for `zintra_core::ValueError` keeps catching a library value error;
//   - invoker errors (ProviderRateLimitError, ...) on `BaseInvokerError`, which put the raising
//     invoker's class name in brackets before the message and print a verbose debug dump.
//
// Construction:
//   throw RidiziradValueError("Bad value.");
//   throw RidiziradRuntimeError("Load failed.", {.error = std::current_exception()});
//   throw ProviderRateLimitError({.class_name = "OpenAILMInvoker", .error = caught});
//
// Error classes of other packages are declared with the macros at the end of this file.
//
// This header holds the error classes only; the error translator and the extractor registry are
// separate headers, so including it never pulls them in (see package.hpp).
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::exceptions {

using zintra_core::exceptions::DebugInfo;
using zintra_core::exceptions::RecoveryInfo;

// Names of the three invoker base classes.
inline constexpr std::string_view BASE_INVOKER_CLASS_NAMES[] = {"BaseLMInvoker", "BaseEMInvoker",
                                                                "BaseDMInvoker"};
// The most positional values the deprecated calling form of an invoker error accepts.
inline constexpr int MAX_POSITIONAL_ARGS = 2;
// Code of an invoker error class that defines none and inherits none.
inline constexpr std::string_view UNKNOWN_ERROR_CODE = "ZINTRA-INF-UNKNOWN";

// Options of a general error (Python's keyword-only `debug_info` and `error`).
struct ErrorOptions {
  DebugInfo debug_info = nullptr;  // the caller's entries; null or an object
  std::exception_ptr error;        // the raw error that caused this one
};

// Arguments of an invoker error, all keywords in Python.
struct InvokerErrorArgs {
  std::string message;                    // empty: the class's default message
  std::optional<std::string> class_name;  // nullopt: the current invoker of the task, if any
  DebugInfo debug_info = nullptr;
  std::exception_ptr error;
};

// The deprecated positional calling form of invoker errors: up to two values, the class name
// first, then the message. Logs a deprecation warning on every use.
struct PositionalArgs {
  std::vector<std::optional<std::string>> values;
};

// What the provider said about a failed call, as far as the error it raised tells: read from the
// wrapped provider or transport error (and its causes) when an invoker error is made. Each field
// is unset where the provider's error carries none.
struct ProviderDetails {
  // The HTTP status of the provider's reply; for a gRPC provider (xAI), the HTTP status its gRPC
  // status stands for (UNAVAILABLE: 503, RESOURCE_EXHAUSTED: 429, ...).
  std::optional<int> status_code;
  // The provider's own message ("Rate limit reached for gpt-4o ..."), without the SDK's
  // "Error code: 429 - " framing; secrets blanked, at most 64 KiB.
  std::optional<std::string> provider_message;
  // The id the provider gave the request (x-request-id, request-id, x-amzn-requestid, ...), to
  // quote to its support.
  std::optional<std::string> request_id;
  // The wait the provider asked for (retry-after-ms or retry-after), in whole seconds rounded up.
  std::optional<std::int64_t> retry_after_seconds;
};

// Tag for the constructors that leave initialisation to the most derived class (the virtual
// accessors `code()` and `default_message()` are only final in its constructor).
struct DeferredInit {};
inline constexpr DeferredInit deferred_init{};

#define ZINTRA_ERROR_STR_MODE_MEMBERS(X) X(VERBOSE, "verbose") X(MESSAGE, "message")
ZINTRA_STR_ENUM(ErrorStrMode, ZINTRA_ERROR_STR_MODE_MEMBERS)
#undef ZINTRA_ERROR_STR_MODE_MEMBERS

// Root of every library error; never raised itself.
class BaseRidiziradError : public zintra_core::exceptions::BaseError {
 public:
  ZINTRA_ERROR_CLASS_BODY(BaseRidiziradError, "BaseRidiziradError", zintra_core::exceptions::BaseError)

  // The debug information built from the caller's entries (copied, in their order) and a wrapped
  // error: "class_name" (kept when the caller gave a truthy one), then "error_type",
  // "original_message" and "traceback" of `error`.
  DebugInfo build_debug_info(const std::exception_ptr& error, const DebugInfo& entries) const;
  // The wrapped error's traceback text: the error's causes first, then a stack trace captured
  // now and the closing "ClassName: message" line; nullopt when no stack trace is available.
  static std::optional<std::string> format_traceback(const std::exception_ptr& error);

 protected:
  BaseRidiziradError() = default;
  explicit BaseRidiziradError(DeferredInit) {}
  // Finishes construction; called by the constructor of the most derived class.
  void setup_error(std::optional<std::string> message, ErrorOptions options);
  // build_debug_info for this error's own debug information: the traceback's frames are captured
  // now and named when the debug information is first read.
  DebugInfo record_debug_info(const std::exception_ptr& error, const DebugInfo& entries);
  // The name "class_name" of the debug information falls back to.
  virtual std::string debug_class_name() const { return class_name(); }

 private:
  DebugInfo debug_info_without_traceback(const std::exception_ptr& error, const DebugInfo& entries) const;
};

// Root of the errors raised around a model invocation; never raised itself.
class BaseInvokerError : public BaseRidiziradError {
 public:
  ZINTRA_ERROR_CLASS_BODY(BaseInvokerError, "BaseInvokerError", BaseRidiziradError)

  std::optional<std::string> code() const override { return std::string(UNKNOWN_ERROR_CODE); }
  std::optional<std::string> default_message() const override {
    return "An error occurred during model invocation. Check the request and try again.";
  }

  // The name of the class that raised the error (Python's instance attribute `class_name`; the
  // C++ `class_name()` is the error's own class name). Empty when neither given nor known.
  const std::string& invoker_class_name() const noexcept { return invoker_class_name_; }

  // What the provider said (see ProviderDetails); read from the wrapped error, so an error made
  // without one has none of them.
  std::optional<int> status_code() const noexcept { return provider_details_.status_code; }
  const std::optional<std::string>& provider_message() const noexcept { return provider_details_.provider_message; }
  const std::optional<std::string>& request_id() const noexcept { return provider_details_.request_id; }
  std::optional<std::int64_t> retry_after_seconds() const noexcept { return provider_details_.retry_after_seconds; }
  const ProviderDetails& provider_details() const noexcept { return provider_details_; }
  // For a road that knows the details without a wrapped provider error.
  void set_provider_details(ProviderDetails details) { provider_details_ = std::move(details); }
  // The details a raw provider or transport error carries (the error first, then its causes).
  static ProviderDetails read_provider_details(const std::exception_ptr& error);

  // Python's str(): the verbose dump or the message, as the string mode says. Warns once per
  // process, the first time an invoker error is printed in verbose mode.
  std::string str() const override;
  // str()'s text without the deprecation warning, which belongs to a caller taking the text form.
  std::string description() const override;
  std::string repr() const;
  // The class name, the message and, when there is any, the debug information, one entry a line.
  std::string verbose() const;

  // The string mode: set on one instance, on one class (see the macro's `set_class_str_mode`) or
  // for every invoker error here. Any text other than "verbose" selects the message mode.
  ErrorStrMode str_mode() const;
  void set_str_mode(ErrorStrMode mode) { instance_str_mode_ = static_cast<std::int8_t>(mode); }
  void set_str_mode(std::string_view mode) { instance_str_mode_ = encode_mode(mode); }
  static void set_base_str_mode(ErrorStrMode mode);
  static void set_base_str_mode(std::string_view mode);
  // Whether the one-time verbose warning has been logged (tests only).
  static bool verbose_warned();
  static void reset_verbose_warned_for_testing();

  // Python's `_handle_positional_args`: the resolved (message, class name).
  static std::pair<std::string, std::optional<std::string>> handle_positional_args(
      const PositionalArgs& args, std::string message, std::optional<std::string> class_name);
  // The class name of the invoker active in the current task, or the empty text.
  static std::string infer_class_name();
  static std::string indent_continuation_lines(const DebugInfo& value);

 protected:
  BaseInvokerError() = default;
  explicit BaseInvokerError(DeferredInit) {}
  void setup_invoker_error(InvokerErrorArgs args);
  void setup_invoker_error(const PositionalArgs& positional, InvokerErrorArgs args);
  std::string debug_class_name() const override;

  // Per-class string mode: -1 unset (ask the parent), else an ErrorStrMode.
  virtual std::int8_t class_str_mode() const;
  static std::int8_t encode_mode(std::string_view mode) {
    return mode == "verbose" ? static_cast<std::int8_t>(ErrorStrMode::VERBOSE)
                             : static_cast<std::int8_t>(ErrorStrMode::MESSAGE);
  }
  // Logs the missing-code warning once per class.
  static void warn_missing_code_once(std::string_view class_name, std::string_view code);

 private:
  std::string invoker_class_name_;
  ProviderDetails provider_details_;
  std::int8_t instance_str_mode_ = -1;
};

namespace detail {
// A new {"retryable": true} hint.
RecoveryInfo retryable_hint();
}  // namespace detail

}  // namespace zintra_ridizirad::exceptions

// --- Declaration macros ---------------------------------------------------------------------
// `Code` and `DefaultMessage` are text literals, or std::nullopt to keep the parent's. The
// optional last argument is a built-in kind of zintra_core::exceptions the class also is
// (ValueError, NotImplementedError, ...). The *_BODY forms go inside a class written by hand
// (for classes with members of their own); the others declare the whole class.

// A general error: constructed with an optional message and ErrorOptions.
#define ZINTRA_RIDIZIRAD_GENERAL_ERROR(Name, Parent, Code, DefaultMessage, ...)                     \
  class Name : public Parent __VA_OPT__(, public virtual ::zintra_core::exceptions::__VA_ARGS__) { \
    ZINTRA_RIDIZIRAD_GENERAL_ERROR_BODY(Name, Parent, Code, DefaultMessage __VA_OPT__(, ) __VA_ARGS__) \
  }

#define ZINTRA_RIDIZIRAD_GENERAL_ERROR_BODY(Name, Parent, Code, DefaultMessage, ...)                \
 public:                                                                                           \
  explicit Name(std::optional<std::string> message = std::nullopt,                                \
                ::zintra_ridizirad::exceptions::ErrorOptions options = {})                         \
      : Parent(::zintra_ridizirad::exceptions::deferred_init) {                                    \
    setup_error(std::move(message), std::move(options));                                           \
  }                                                                                                \
  ZINTRA_RIDIZIRAD_ERROR_COMMON_(Name, Parent, Code, DefaultMessage, false __VA_OPT__(, ) __VA_ARGS__)

// An invoker error: constructed with InvokerErrorArgs, or with the deprecated PositionalArgs.
// `Retryable` true gives the class the hint {"retryable": true}. A class whose `Code` is
// std::nullopt keeps its parent's code (or "ZINTRA-INF-UNKNOWN") and logs a warning once.
#define ZINTRA_RIDIZIRAD_INVOKER_ERROR(Name, Parent, Code, DefaultMessage, Retryable, ...)         \
  class Name : public Parent __VA_OPT__(, public virtual ::zintra_core::exceptions::__VA_ARGS__) { \
    ZINTRA_RIDIZIRAD_INVOKER_ERROR_BODY(Name, Parent, Code, DefaultMessage, Retryable __VA_OPT__(, ) __VA_ARGS__) \
  }

#define ZINTRA_RIDIZIRAD_INVOKER_ERROR_BODY(Name, Parent, Code, DefaultMessage, Retryable, ...)    \
 public:                                                                                           \
  explicit Name(::zintra_ridizirad::exceptions::InvokerErrorArgs args = {})                        \
      : Parent(::zintra_ridizirad::exceptions::deferred_init) {                                    \
    check_own_code_();                                                                             \
    setup_invoker_error(std::move(args));                                                          \
  }                                                                                                \
  explicit Name(const ::zintra_ridizirad::exceptions::PositionalArgs& positional,                  \
                ::zintra_ridizirad::exceptions::InvokerErrorArgs args = {})                        \
      : Parent(::zintra_ridizirad::exceptions::deferred_init) {                                    \
    check_own_code_();                                                                             \
    setup_invoker_error(positional, std::move(args));                                              \
  }                                                                                                \
  /* Python's class-level `str_mode` of this class and of its subclasses that set none. */         \
  static void set_class_str_mode(::zintra_ridizirad::exceptions::ErrorStrMode mode) {              \
    str_mode_slot_().store(static_cast<std::int8_t>(mode));                                        \
  }                                                                                                \
  static void reset_class_str_mode() { str_mode_slot_().store(-1); }                               \
                                                                                                   \
 protected:                                                                                        \
  std::int8_t class_str_mode() const override {                                                    \
    std::int8_t own = str_mode_slot_().load();                                                     \
    return own >= 0 ? own : Parent::class_str_mode();                                              \
  }                                                                                                \
                                                                                                   \
 private:                                                                                          \
  static std::atomic<std::int8_t>& str_mode_slot_() {                                              \
    static std::atomic<std::int8_t> slot{-1};                                                      \
    return slot;                                                                                   \
  }                                                                                                \
  void check_own_code_() const {                                                                   \
    if constexpr (!own_code_.has_value()) warn_missing_code_once(#Name, code().value_or(""));      \
  }                                                                                                \
  ZINTRA_RIDIZIRAD_ERROR_COMMON_(Name, Parent, Code, DefaultMessage, Retryable __VA_OPT__(, ) __VA_ARGS__)

#define ZINTRA_RIDIZIRAD_ERROR_COMMON_(Name, Parent, Code, DefaultMessage, Retryable, ...)          \
 protected:                                                                                        \
  explicit Name(::zintra_ridizirad::exceptions::DeferredInit d) : Parent(d) {}                     \
  static constexpr std::optional<std::string_view> own_code_ = Code;                               \
  static constexpr std::optional<std::string_view> own_default_message_ = DefaultMessage;          \
  ::zintra_ridizirad::exceptions::RecoveryInfo class_recovery() const override {                   \
    if constexpr (Retryable) return ::zintra_ridizirad::exceptions::detail::retryable_hint();      \
    return Parent::class_recovery();                                                               \
  }                                                                                                \
                                                                                                   \
 public:                                                                                           \
  std::optional<std::string> code() const override {                                               \
    if constexpr (own_code_.has_value()) return std::string(*own_code_);                           \
    return Parent::code();                                                                         \
  }                                                                                                \
  std::optional<std::string> default_message() const override {                                    \
    if constexpr (own_default_message_.has_value()) return std::string(*own_default_message_);     \
    return Parent::default_message();                                                              \
  }                                                                                                \
  ZINTRA_ERROR_CLASS_BODY(Name, #Name, Parent __VA_OPT__(, ::zintra_core::exceptions::__VA_ARGS__))

namespace zintra_ridizirad::exceptions {

// --- The catalogue ---------------------------------------------------------------------------

ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    APIConnectionError, BaseInvokerError, "ZINTRA-INF-API-CONNECTION",
    "Unable to connect to the provider due to network issues or service downtime. Please try again later.",
    true);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    APITimeoutError, BaseInvokerError, "ZINTRA-INF-API-TIMEOUT",
    "The request to the model provider timed out. Try again or adjust the timeout setting.", true);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    ContextOverflowError, BaseInvokerError, "ZINTRA-INF-CONTEXT-OVERFLOW",
    "The input size is too large. Please reduce the input size and try again.", false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    FileOperationError, BaseInvokerError, "ZINTRA-INF-FILE-OPERATION",
    "File operation failed. Check the file and its status, then try again.", false);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradAttributeError, BaseRidiziradError, "ZINTRA-INF-ATTRIBUTE",
    "A required attribute is not available. Initialize the component before use and retry.",
    AttributeError);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradFileNotFoundError, BaseRidiziradError, "ZINTRA-INF-FILE-NOT-FOUND",
    "The file was not found. Check the file path and retry.", FileNotFoundError);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradNotImplementedError, BaseRidiziradError, "ZINTRA-INF-NOT-IMPLEMENTED",
    "This functionality is not implemented. Override it in a subclass.", NotImplementedError);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradOSError, BaseRidiziradError, "ZINTRA-INF-OS",
    "An operating system or environment error occurred. Check the environment and resources, then retry.",
    OSError);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradRuntimeError, BaseRidiziradError, "ZINTRA-INF-RUNTIME-ERR",
    "The operation failed unexpectedly. Retry, and if it keeps failing, report the issue with the error code.",
    RuntimeError);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradTypeError, BaseRidiziradError, "ZINTRA-INF-TYPE",
    "The value has an unsupported type. Provide a supported type and try again.", TypeError);
ZINTRA_RIDIZIRAD_GENERAL_ERROR(
    RidiziradValueError, BaseRidiziradError, "ZINTRA-INF-VALIDATION",
    "The value or configuration is invalid. Check the provided values and try again.", ValueError);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    InvokerRuntimeError, BaseInvokerError, "ZINTRA-INF-RUNTIME",
    "An unexpected error occurred during model invocation. Please try again or contact support if the problem persists.",
    false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    MissingOutputItemError, BaseInvokerError, "ZINTRA-INF-MISSING-OUTPUT-ITEM",
    "The model output is missing required output item types. Please try again or adjust the requested output types.",
    false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    ModelNotFoundError, BaseInvokerError, "ZINTRA-INF-MODEL-NOT-FOUND",
    "Model not found. Please check your model configuration and try again.", false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    OperationUnsupportedError, BaseInvokerError, "ZINTRA-INF-UNSUPPORTED-OPERATION",
    "Operation is unsupported. Please use a supported operation or provider and try again.", false,
    NotImplementedError);

// Authorisation failed because of the API key.
class ProviderAuthError : public BaseInvokerError {
  ZINTRA_RIDIZIRAD_INVOKER_ERROR_BODY(
      ProviderAuthError, BaseInvokerError, "ZINTRA-INF-AUTH",
      "Authorization failed due to issue with API Key. Check your API key and try again.", false)

 public:
  // The error for an API key that belongs to no valid organization. `Self` may be a subclass.
  template <class Self = ProviderAuthError>
  static Self no_organization(std::optional<std::string> class_name = std::nullopt,
                              DebugInfo debug_info = nullptr, std::exception_ptr error = nullptr) {
    return Self(InvokerErrorArgs{"Ensure the API key belongs to a valid organization.",
                                 std::move(class_name), std::move(debug_info), std::move(error)});
  }
};

ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    ProviderBillingError, BaseInvokerError, "ZINTRA-INF-BILLING",
    "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has been reached. Update the account billing details and try again.",
    false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    ProviderConflictError, BaseInvokerError, "ZINTRA-INF-CONFLICT",
    "The request could not be completed due to a conflict with the current state of the resource. Please refresh the resource state and try again.",
    false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(ProviderInternalError, BaseInvokerError, "ZINTRA-INF-PROVIDER-INTERNAL",
                               "Internal server error from the model provider. Please try again later.",
                               true);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    ProviderInvalidArgsError, BaseInvokerError, "ZINTRA-INF-INVALID-ARGS",
    "Invalid model parameters format or structure. Check your request and try again.", false);
ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    ProviderOverloadedError, BaseInvokerError, "ZINTRA-INF-OVERLOADED",
    "The model provider engine is currently overloaded. Please try again later.", true);
// A rate limit or a throughput quota was hit; it clears by itself.
class ProviderRateLimitError : public BaseInvokerError {
  ZINTRA_RIDIZIRAD_INVOKER_ERROR_BODY(ProviderRateLimitError, BaseInvokerError, "ZINTRA-INF-RATE-LIMIT",
                                      "The request was rate limited. Please try again later.", true)

 public:
  // The error for an account whose quota or billing is exhausted; still a rate-limit error with
  // the class's code and hint. `Self` may be a subclass.
  template <class Self = ProviderRateLimitError>
  static Self insufficient_quota(std::optional<std::string> class_name = std::nullopt,
                                 DebugInfo debug_info = nullptr, std::exception_ptr error = nullptr) {
    return Self(InvokerErrorArgs{"The account has insufficient quota. Check your plan and billing details.",
                                 std::move(class_name), std::move(debug_info), std::move(error)});
  }
};

ZINTRA_RIDIZIRAD_INVOKER_ERROR(
    SkillOperationError, BaseInvokerError, "ZINTRA-INF-SKILL-OPERATION",
    "Skill operation failed. Please check the skill and operation status and try again.", false);

}  // namespace zintra_ridizirad::exceptions
