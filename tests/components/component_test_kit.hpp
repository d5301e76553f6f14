#pragma once
// Helpers of the programs that link a part of the library only (tests/components/).
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_component_tests {

// The ImportError text of `call`, or "no error".
inline std::string import_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const zintra_core::ImportError& e) {
    return e.what();
  }
  return "no error";
}

// The shared libraries of `names` (file-name prefixes such as "libvips") that this process has
// loaded, from its memory map.
inline std::set<std::string> loaded_libraries(const std::vector<std::string_view>& names) {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (auto name : names)
      if (file.starts_with(name)) found.insert(file);
  }
  return found;
}

}  // namespace zintra_component_tests
