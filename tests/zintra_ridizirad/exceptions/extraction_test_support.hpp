#pragma once
// Synthetic provider errors in the agreed shape, and a look at what a strategy built.
#include <exception>
#include <optional>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace extraction_test {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

inline std::exception_ptr provider_error(const std::string& name, const std::string& message = "boom",
                                         Json attributes = Json::object()) {
  return std::make_exception_ptr(ExternalError(name, message, std::move(attributes)));
}

// A response attribute with a status and headers.
inline Json response(int status, Json headers = Json::object()) {
  return Json{{"status_code", status}, {"headers", std::move(headers)}};
}

// The class name of what an error pointer holds ("" for none).
inline std::string class_of(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::Exception& e) {
    return e.class_name();  // not describe(): that prints invoker errors verbosely
  } catch (...) {
    return "?";
  }
}

inline std::string class_of(const zintra_ridizirad::exceptions::extractor_strategy::BuiltError& built) {
  return built ? built->class_name() : "None";
}

// The invoker error an exception_ptr holds; fails the test otherwise.
inline const zintra_ridizirad::exceptions::BaseInvokerError* invoker_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zintra_ridizirad::exceptions::BaseInvokerError& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace extraction_test
