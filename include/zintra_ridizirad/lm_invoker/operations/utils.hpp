#pragma once
// What every operation namespace of an LM invoker (batch, data store, file, prompt, skill) shares:
// the declaration of the operations a namespace supports, the default refusal of an operation a
// provider does not implement, and the wrapping that turns a provider operation's unexpected
// failure into the namespace's own error class.
//
// A namespace class keeps its public operations non-virtual; each forwards to a private virtual
// `do_<operation>` that a provider subclass overrides. In the namespaces that wrap (file, skill,
// skill version) the public operation runs the override through `run_wrapped_operation`, so every
// override is wrapped with the operation's label, and a subclass that overrides nothing gets the
// default refusal unwrapped:
//
//   Task<UploadedAttachment> FileOperations::upload(std::shared_ptr<Attachment> file) {
//     auto run = run_wrapped_operation<FileOperationError, UploadedAttachment>(
//         invoker_class_name(), class_name(), "file.upload", [&] { return do_upload(std::move(file)); });
//     co_return co_await std::move(run);
//   }
//
// The base's default `do_<operation>` throws `detail::DefaultOperation`; being private, it can only
// run as the override that dispatch picked, never from a provider's override, so the marker
// always means "not overridden".
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::operations {

// A set of operation names.
using MethodSet = std::set<std::string, std::less<>>;

// The base of every operation namespace class.
class SupportedMethodsMixin {
 public:
  virtual ~SupportedMethodsMixin() = default;

  // The operations this namespace implements, for callers' membership tests before they call
  // one; the library never consults it to allow or refuse a call. Each concrete class returns its
  // complete set (sets along the hierarchy are never merged); a class that declares none reports
  // its nearest ancestor's, and the root's is empty. An override may compute the set per
  // instance.
  virtual const MethodSet& supported_methods() const;

  // The namespace class's name, as its errors name it ("FileOperations",
  // "AnthropicFileOperations"). Every namespace class declares its own.
  virtual std::string class_name() const = 0;
};

// The refusal of an operation the invoker's provider does not support: OperationUnsupportedError
// naming the invoker's class, with the message "'<Class>' does not support `<operation>`. Use a
// provider that supports it and retry.". `operation` is written as callers see it: "file.upload()",
// or "skill.version" for a property.
exceptions::OperationUnsupportedError operation_unsupported_error(const std::string& invoker_class_name,
                                                                  std::string_view operation);

// The message a wrapped operation's unexpected failure gets: "Failed to execute `<label>()`.
// Retry, and if it keeps failing, report the issue with the error code."
std::string wrapped_failure_message(std::string_view label);

namespace detail {

// Thrown by the default operation of a wrapping namespace; its public operation turns it into the
// default refusal, unwrapped.
struct DefaultOperation {};

// `caught` as `ErrorClass`: the same error when it already is one; else a new one naming
// `namespace_class_name`, with the wrapper message, `caught` recorded and as its cause.
template <class ErrorClass>
[[noreturn]] void raise_wrapped(const std::exception_ptr& caught, const std::string& namespace_class_name,
                                std::string_view label) {
  try {
    std::rethrow_exception(caught);
  } catch (const ErrorClass&) {
    throw;
  } catch (...) {
  }
  ErrorClass error(exceptions::InvokerErrorArgs{
      .message = wrapped_failure_message(label), .class_name = namespace_class_name, .error = caught});
  error.set_cause(caught);
  throw error;
}

}  // namespace detail

// Runs the public operation `label` ("file.upload") of a wrapping namespace: awaits `call()` (a
// callable returning Task<T>, called once, inside the wrapping) and returns its value. A failure
// of the namespace's `ErrorClass` passes as the same object; a cancellation passes untouched; any
// other failure becomes `ErrorClass` naming the namespace class (see detail::raise_wrapped). A
// default operation that nothing overrides gives the default refusal naming the invoker's class,
// unwrapped. `label` must outlive the run (a literal).
template <class ErrorClass, class T, class Call>
zintra_core::Task<T> run_wrapped_operation(std::string invoker_class_name, std::string namespace_class_name,
                                           std::string_view label, Call call) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      auto task = call();
      co_await std::move(task);
      co_return;
    } else {
      auto task = call();
      co_return co_await std::move(task);
    }
  } catch (const detail::DefaultOperation&) {
    throw operation_unsupported_error(invoker_class_name, std::string(label) + "()");
  } catch (...) {
    failure = std::current_exception();
  }
  if (zintra_core::exceptions::is_cancellation(failure)) std::rethrow_exception(failure);
  detail::raise_wrapped<ErrorClass>(failure, namespace_class_name, label);
}

}  // namespace zintra_ridizirad::lm_invoker::operations
