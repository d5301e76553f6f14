#pragma once
// Random identifiers.
#include <string>

namespace zintra_core::utils {

// A random UUID (version 4, variant 1) in its canonical text form: 36 characters, lower-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-", as Python's str(uuid.uuid4()).
// The bytes come from the system's cryptographic generator; safe to call from any thread.
std::string uuid4();

}  // namespace zintra_core::utils
