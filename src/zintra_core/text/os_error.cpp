/*
 * Formats an errno value as Python prints an OSError, adding the quoted filename only when one is
 * given.
 */
#include "zintra_core/text/os_error.hpp"

#include <cstring>

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_core::text {

std::string os_error_text(int error, std::string_view filename) {
  std::string out = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
  if (!filename.empty()) out += ": " + pyfmt::repr(filename);
  return out;
}

}  // namespace zintra_core::text
