/*
 * Supplies what the operation classes share: an empty default set of supported methods and the
 * wording of two errors, one for an unsupported operation and one for a failed call.
 */
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::lm_invoker::operations {

const MethodSet& SupportedMethodsMixin::supported_methods() const {
  // Static because the caller receives a reference; a local set would be gone on return.
  static const MethodSet none;
  return none;
}

exceptions::OperationUnsupportedError operation_unsupported_error(const std::string& invoker_class_name,
                                                                  std::string_view operation) {
  std::string message = zintra_core::pyfmt::repr(invoker_class_name);
  message += " does not support `";
  message += operation;
  message += "`. Use a provider that supports it and retry.";
  return exceptions::OperationUnsupportedError(
      exceptions::InvokerErrorArgs{.message = std::move(message), .class_name = invoker_class_name});
}

std::string wrapped_failure_message(std::string_view label) {
  // The label comes without parentheses, which are added here: "skill.create" gives "Failed to
  // execute `skill.create()`."
  std::string message = "Failed to execute `";
  message += label;
  message += "()`. Retry, and if it keeps failing, report the issue with the error code.";
  return message;
}

}  // namespace zintra_ridizirad::lm_invoker::operations
