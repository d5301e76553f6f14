#pragma once
// Python's arithmetic errors, for the numeric code that must fail where a bare floating-point
// operation would return inf or NaN as if it had succeeded (a division by a zero sum).
//
// Beside exceptions.hpp rather than in it: that header is included by every unit of the three
// libraries and their tests, and these two classes are needed by few.
#include <string>
#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::exceptions {

class ArithmeticError : public virtual Exception {
 public:
  ArithmeticError() = default;
  explicit ArithmeticError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(ArithmeticError, "ArithmeticError", Exception)
};

class ZeroDivisionError : public virtual ArithmeticError {
 public:
  ZeroDivisionError() = default;
  explicit ZeroDivisionError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(ZeroDivisionError, "ZeroDivisionError", ArithmeticError)
};

}  // namespace zintra_core::exceptions

namespace zintra_core {
using exceptions::ArithmeticError;
using exceptions::ZeroDivisionError;
}  // namespace zintra_core
