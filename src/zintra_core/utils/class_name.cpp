/*
 * Gets a readable class name from run-time type information by demangling it and cutting off
 * template arguments and scopes.
 */
#include "zintra_core/utils/class_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zintra_core::utils {

std::string demangle(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string unqualified_class_name(const std::type_info& type) {
  std::string name = demangle(type.name());
  // Template arguments go first because they may hold scopes: "a::Box<b::Item>" must become "Box",
  // not "Item>".
  if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace zintra_core::utils
