#pragma once
// Python's text of an OSError raised for a file: "[Errno 21] Is a directory: 'output/output.wav'".
#include <string>
#include <string_view>

namespace zintra_core::text {

// "[Errno N] strerror(N): 'filename'" (the file name through pyfmt::repr), or without the file
// part when `filename` is empty.
std::string os_error_text(int error, std::string_view filename = {});

}  // namespace zintra_core::text
