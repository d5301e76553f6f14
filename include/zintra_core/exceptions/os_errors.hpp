#pragma once
// The OSError kinds of child processes and pipes, apart from exceptions.hpp so that the headers
// that need them stay the only ones that see them.
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::exceptions {

#define ZINTRA_OS_ERROR(Name, Base)                                      \
  class Name : public virtual Base {                                     \
   public:                                                               \
    Name() = default;                                                    \
    explicit Name(std::string message) { set_message(std::move(message)); } \
    ZINTRA_ERROR_CLASS_BODY(Name, #Name, Base)                           \
  };

ZINTRA_OS_ERROR(BrokenPipeError, ConnectionError)
ZINTRA_OS_ERROR(ConnectionResetError, ConnectionError)
ZINTRA_OS_ERROR(ProcessLookupError, OSError)

#undef ZINTRA_OS_ERROR

}  // namespace zintra_core::exceptions

namespace zintra_core {
using exceptions::BrokenPipeError;
using exceptions::ConnectionResetError;
using exceptions::ProcessLookupError;
}  // namespace zintra_core
