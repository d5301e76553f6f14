#include "zintra_core/schema/component.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::schema {
namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// "ns::inner::Name<ns::T>" -> "Name": Python's __name__ has neither module nor parameters.
std::string unqualified(std::string name) {
  if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace

std::string Component::component_name() const { return unqualified(demangle(typeid(*this).name())); }

Logger Component::logger() const { return LoggerManager().get_logger(component_name()); }

Task<std::any> Component::run(Kwargs kwargs) { co_return co_await main(std::move(kwargs)); }

Task<std::any> Component::main(Kwargs) {
  throw NotImplementedError("Component '" + component_name() + "' has no main entry");
  co_return std::any{};
}

void Component::raise_bad_result(const std::string& component, const char* expected) {
  throw TypeError("The main entry of component '" + component + "' did not return a value of type " +
                  demangle(expected));
}

}  // namespace zintra_core::schema
