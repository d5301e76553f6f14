#pragma once
// Class names as Python prints them: `type(obj).__name__` has neither module nor parameters.
#include <string>
#include <typeinfo>

namespace zintra_core::utils {

// The demangled C++ name of a mangled type name ("ns::inner::Name<ns::T>"); the mangled text when
// it cannot be demangled.
std::string demangle(const char* mangled);

// The unqualified name of a type, without template arguments: "ns::inner::Name<ns::T>" is "Name".
// Pass `typeid(*this)` for an object's dynamic class.
std::string unqualified_class_name(const std::type_info& type);

}  // namespace zintra_core::utils
